// Construction of the module and the hooks whose answer is fixed for VK WorkMail.
#include "vk_workmail_module/module.h"

#include "ts_include/ts_log.h"

namespace {

// Hooks whose work is not part of this build say so, and fail, instead of pretending to succeed.
constexpr const char* not_available = ": this operation is not available in this build of the module";

}  // namespace

TsModuleVkWorkmail::TsModuleVkWorkmail(const TsModuleOptions& options) : TsModuleUniversal(options) {}

TsModuleVkWorkmail::~TsModuleVkWorkmail() {
  grpc_client.reset();
  context.reset();
}

void TsModuleVkWorkmail::print_module_usage() {}

bool TsModuleVkWorkmail::resource_exists() { return true; }

bool TsModuleVkWorkmail::before_restore() {
  TsLog(TsLogLvl::Error) << "virtual bool TsModuleVkWorkmail::before_restore()" << not_available << std::endl;
  return false;
}

bool TsModuleVkWorkmail::after_restore() { return true; }

bool TsModuleVkWorkmail::before_deployment() { return true; }

bool TsModuleVkWorkmail::deployment(const bool& /*replica*/) {
  TsLog(TsLogLvl::Error) << "virtual bool TsModuleVkWorkmail::deployment(const bool&)" << not_available
                         << std::endl;
  return false;
}

void TsModuleVkWorkmail::show_backup_options() {}

void TsModuleVkWorkmail::remove_archived_resource() {}
