// The resource lock of a module run: the lock object is pointed at the operation's key (the program's
// file name and the resource, or the record id for a restore and an apply) and taken without waiting.
// And the lock of a restore directory beside it, keyed by the directory.
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/interprocess/sync/lock_options.hpp>
#include <exception>
#include <string>

#include "module_framework/module_operations.h"
#include "module_framework/resource_lock_guard.h"
#include "module_framework/termination.h"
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
  register_lock_file_for_termination(resource_locker.lock_path().string());
  TsLog(TsLogLvl::Debug) << "resource " << quote(key) << " locked." << std::endl;
  return true;
}

bool TsModuleUniversal::lock_restore_directory(restore_directory_lock& lock) {
  const std::string module = boost::filesystem::path(options_.module_name).filename().string();
  std::string directory;
  try {
    // The directory itself, whatever path names it; a record id is one path component, never a path.
    directory = boost::filesystem::canonical(options_.tmp_operation_directory).string();
    resource_file_lock fresh(module, "restore directory " + directory);
    lock.file.swap(fresh);
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << "restore directory " << quote(options_.tmp_operation_directory)
                           << " locking failed (" << error.what() << ")!" << std::endl;
    remove_tmp_directory = false;
    return false;
  }
  if (!lock.file.try_lock()) {
    TsLog(TsLogLvl::Error) << "restore directory " << quote(directory)
                           << " is busy by another process! This restore ends without changing it"
                           << std::endl;
    // The directory is the other run's: neither this run's end nor a termination removes it.
    remove_tmp_directory = false;
    return false;
  }
  resource_lock_guard taken(lock.file, boost::interprocess::accept_ownership);
  lock.guard.swap(taken);
  register_lock_file_for_termination(lock.file.lock_path().string());
  // Only now is the directory this run's to remove at a termination.
  remove_restore_directory_at_termination();
  TsLog(TsLogLvl::Debug) << "restore directory " << quote(directory) << " locked." << std::endl;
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
