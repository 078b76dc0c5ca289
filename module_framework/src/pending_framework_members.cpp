// TEMPORARY: members of the framework whose units are not in the tree yet. Each one only reports that it
// is missing (false, a failure code, or std::logic_error), so that nothing built on them can pass for a
// success. Delete each definition here when its real one lands.
#include <stdexcept>
#include <string>

#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_log.h"

namespace {

void report_missing(const char* member) {
  TsLog(TsLogLvl::Error) << member << ": not available in this build" << std::endl;
}

[[noreturn]] void throw_missing(const char* member) {
  throw std::logic_error(std::string(member) + ": not available in this build");
}

}  // namespace

// ---- Hooks with a base behaviour that belongs to later units ----
std::string TsModuleUniversal::tsfd_command_prefix() {
  throw_missing("TsModuleUniversal::tsfd_command_prefix");
}

// ---- Services the base hooks call ----
bool TsModuleUniversal::make_restore(const bool&) {
  report_missing("TsModuleUniversal::make_restore");
  return false;
}
