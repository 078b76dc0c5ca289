// The resource lock of a module run: the lock object is pointed at the operation's key (the program's
// file name and the resource, or the record id for a restore and an apply) and taken without waiting.
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/interprocess/sync/lock_options.hpp>
#include <exception>
#include <string>

#include "module_framework/module_operations.h"
#include "module_framework/resource_lock_guard.h"
#include "module_framework/signal_handling.h"
#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"

bool TsModuleUniversal::lock_resource(resource_lock_guard& holder) {
  std::string key = options_.resource;
  if (ModuleOperation::is_restore_operation(options_.operation)) key = options_.record_id;
  {
    // A lock the holder owned before is given back before the lock object changes.
    resource_lock_guard earlier;
    holder.swap(earlier);
  }
  if (!reassign_resource_locker(key)) return false;
  if (!resource_locker.try_lock()) {
    TsLog(TsLogLvl::Error) << "resource " << quote(key) << " is busy by another process!" << std::endl;
    return false;
  }
  resource_lock_guard taken(resource_locker, boost::interprocess::accept_ownership);
  holder.swap(taken);
  remove_lock_file_at_termination(resource_locker.lock_path().string());
  TsLog(TsLogLvl::Debug) << "resource " << quote(key) << " locked." << std::endl;
  return true;
}

bool TsModuleUniversal::reassign_resource_locker(const std::string& resource) {
  const std::string module = boost::filesystem::path(options_.module_name).filename().string();
  const std::string& old_module = resource_locker.module();
  const std::string& old_resource = resource_locker.resource();
  if (!old_module.empty() && !old_resource.empty() && old_module != module && old_resource != resource) {
    TsLog(TsLogLvl::Warning)
        << boost::format(
               "lock resource changes for [ module, resource ] pair { %1%, %2% } -> { %3%, %4% }!") %
               quote(old_module) % quote(old_resource) % quote(module) % quote(resource)
        << std::endl;
  }
  try {
    resource_file_lock fresh(module, resource);
    resource_locker.swap(fresh);
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << "bool TsModuleUniversal::reassign_resource_locker(const string&)"
                           << ": "
                           << boost::format("%1% resource locking failed (%2%)!") % quote(resource) %
                                  error.what()
                           << std::endl;
    return false;
  }
  return true;
}
