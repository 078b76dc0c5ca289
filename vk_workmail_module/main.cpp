// Entry of the VK WorkMail backup module.
#include <malloc.h>

#include "module_framework/module_main.h"
#include "ts_include/ts_paths.h"
#include "vk_workmail_module/module.h"

int main(int argc, char** argv) {
  // One malloc arena for every thread, set before any thread starts. gRPC receives a letter on
  // whichever thread polls the connection at the time, and the worker that writes the letter frees it:
  // with an arena per thread, the memory a burst of received letters left free in one arena served no
  // later burst in another and stayed resident, so that the peak grew with the length of the run.
  // It is a tuning hint only: an allocator that does not take it (a sanitizer's) keeps its own ways,
  // and nothing else depends on it.
  static_cast<void>(mallopt(M_ARENA_MAX, 1));

  TsModuleOptions options;
  options.supports_incremental = true;
  options.supports_deduplication = true;
  options.supports_autonomous = true;
  options.one_source_at_a_time = true;
  options.supports_archiving = false;
  options.restriction_list_file = ts_paths::etc_dir() + "/voduvuva_restriction.list.vk_workmail";
  return run_module<TsModuleVkWorkmail>(argc, argv, options);
}
