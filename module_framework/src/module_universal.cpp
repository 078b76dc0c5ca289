// Construction of the module base class and the base behaviour of its simple hooks.
#include "module_framework/ts_module_universal.h"

std::vector<std::string> tsfd_agent_setting_names() {
  return {"worker_parallelism", "network_parallelism", "enable_multithreading", "enable_flexible_dedup",
          "memory_threshold",   "deny_memory_exceed",  "deduplication",         "restore_corrupted_blocks"};
}

TsModuleUniversal::TsModuleUniversal(const TsModuleOptions& options) : options_(options) {
  // A call made during construction runs this class's own version even if a module overrides it,
  // so a module has to change the list after this point.
  init_agent_setting_names();
}

TsModuleUniversal::~TsModuleUniversal() {
  // The default signal dispositions come back before any other member (the lock file among them) goes.
  signal_guard.reset();
}

void TsModuleUniversal::set_defect_flag(bool value) {
  defect_flag = value;
}

void TsModuleUniversal::init_agent_setting_names() {
  agent_setting_names = tsfd_agent_setting_names();
}

bool TsModuleUniversal::is_client_defined_storage_supported(int) {
  return false;
}

void TsModuleUniversal::print_restore_options() {}

void TsModuleUniversal::print_backup_parameters() {}

void TsModuleUniversal::after_param_string_parsed() {}

// The result of make_restore is passed on unchanged; the argument true is all that this hook adds.
bool TsModuleUniversal::apply_replica() {
  return make_restore(true);
}

// Only this one operation code gives true; any other value, an unknown one included, gives false.
bool TsModuleUniversal::is_esign_needed(int operation) {
  return operation == ModuleOperation::verify_in_client_defined_storage;
}

bool TsModuleUniversal::is_config_variable_optional(const std::string&) {
  return false;
}

// The name is ignored and the old value comes back as it was, so migrating changes nothing unless
// a module overrides this.
std::string TsModuleUniversal::migrate_config_value(const std::string&, const std::string& old_value) {
  return old_value;
}

std::string TsModuleUniversal::default_config_value(const std::string&, bool) {
  return std::string();
}

bool TsModuleUniversal::is_restore_supported() {
  return true;
}
