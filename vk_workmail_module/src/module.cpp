// Construction of the module and the hooks whose answer is fixed for VK WorkMail.
#include "vk_workmail_module/module.h"

TsModuleVkWorkmail::TsModuleVkWorkmail(const TsModuleOptions& options) : TsModuleUniversal(options) {}

TsModuleVkWorkmail::~TsModuleVkWorkmail() {
  grpc_client.reset();
  context.reset();
}

void TsModuleVkWorkmail::print_module_usage() {}

bool TsModuleVkWorkmail::resource_exists() {
  return true;
}

bool TsModuleVkWorkmail::before_deployment() {
  return true;
}

void TsModuleVkWorkmail::show_backup_options() {}

void TsModuleVkWorkmail::remove_archived_resource() {}
