// TEMPORARY: members of the framework whose units are not in the tree yet. Each one only reports that it
// is missing (false, a failure code, or std::logic_error), so that nothing built on them can pass for a
// success. Delete each definition here when its real one lands.
#include <stdexcept>
#include <string>

#include "module_framework/resource_lock.h"
#include "module_framework/signal_handler_guard.h"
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

// ---- Resource lock (the empty lock only: binding a pair is not available) ----
resource_file_lock::resource_file_lock() = default;
resource_file_lock::~resource_file_lock() = default;

// ---- Signal guard (never constructed until init exists) ----
SignalHandlerGuard::~SignalHandlerGuard() = default;

// ---- Hooks with a base behaviour that belongs to later units ----
std::string TsModuleUniversal::signature_file_name() { throw_missing("TsModuleUniversal::signature_file_name"); }

int TsModuleUniversal::define_restore_directory() {
  report_missing("TsModuleUniversal::define_restore_directory");
  return 1;
}

bool TsModuleUniversal::on_terminate() {
  report_missing("TsModuleUniversal::on_terminate");
  return true;
}

bool TsModuleUniversal::delete_from_client_defined_storage(const std::vector<std::pair<int, std::string>>&) {
  report_missing("TsModuleUniversal::delete_from_client_defined_storage");
  return false;
}

bool TsModuleUniversal::verify_in_client_defined_storage() {
  report_missing("TsModuleUniversal::verify_in_client_defined_storage");
  return false;
}

bool TsModuleUniversal::parse_esign_json(const std::string&, std::string&, std::string&, std::string&) {
  report_missing("TsModuleUniversal::parse_esign_json");
  return false;
}

void TsModuleUniversal::close_restore(bool) { throw_missing("TsModuleUniversal::close_restore"); }

std::string TsModuleUniversal::tsfd_command_prefix() { throw_missing("TsModuleUniversal::tsfd_command_prefix"); }

// ---- Services the base hooks call ----
bool TsModuleUniversal::make_restore(const bool&) {
  report_missing("TsModuleUniversal::make_restore");
  return false;
}
