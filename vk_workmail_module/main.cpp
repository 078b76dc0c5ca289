// Entry of the VK WorkMail backup module.
#include "module_framework/module_main.h"
#include "ts_include/ts_paths.h"
#include "vk_workmail_module/malloc_tuning.h"
#include "vk_workmail_module/module.h"

int main(int argc, char** argv) {
  // Before any thread starts (see malloc_tuning.h).
  vk_workmail_module::tune_malloc();

  TsModuleOptions options;
  options.supports_incremental = true;
  options.supports_deduplication = true;
  options.supports_autonomous = true;
  options.one_source_at_a_time = true;
  options.supports_archiving = false;
  options.restriction_list_file = ts_paths::etc_dir() + "/voduvuva_restriction.list.vk_workmail";
  return run_module<TsModuleVkWorkmail>(argc, argv, options);
}
