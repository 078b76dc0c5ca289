// Entry of the VK WorkMail backup module.
#include <malloc.h>

#include <boost/filesystem/path.hpp>

#include "module_framework/module_exit_codes.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"
#include "vk_workmail_module/module.h"

int main(int argc, char** argv) {
  const std::string program_name =
      argc > 0 && argv[0] != nullptr ? boost::filesystem::path(argv[0]).filename().string() : std::string();

  TsLogStream::set_program_name(program_name);
  TsLogStream::set_default_loggers(
      TsDestination::make_logger<TsDestination::FileLogger>(ts_paths::log_dir() + "/" + program_name + ".log"));
  TsLogStream::set_log_level_logger(TsLogLvl::Error, TsDestination::make_logger<TsDestination::StderrLogger>());
  TsLogStream::set_log_level_logger(TsLogLvl::Info, TsDestination::make_logger<TsDestination::StdoutLogger>());

  // One malloc arena for every thread, set before any thread starts. gRPC receives a letter on
  // whichever thread polls the connection at the time, and the worker that writes the letter frees it:
  // with an arena per thread, the memory a burst of received letters left free in one arena served no
  // later burst in another and stayed resident, so that the peak grew with the length of the run.
  // An allocator that does not take the setting (a sanitizer's) only keeps its own ways.
  if (mallopt(M_ARENA_MAX, 1) != 1) {
    TsLog(TsLogLvl::Debug) << "int main(int, char**)"
                           << ": the allocator keeps its own number of arenas" << std::endl;
  }

  TsModuleOptions options;
  options.supports_incremental = true;
  options.supports_deduplication = true;
  options.supports_autonomous = true;
  options.one_source_at_a_time = true;
  options.supports_archiving = false;
  options.restriction_list_file = ts_paths::etc_dir() + "/voduvuva_restriction.list.vk_workmail";

  TsModuleVkWorkmail module(options);
  if (!module.init(argc, argv)) {
    TsLog(TsLogLvl::Error) << "int main(int, char**)" << ": wrong combination of options" << std::endl;
    return module_exit::wrong_combination;
  }
  return static_cast<int>(module.run());
}
