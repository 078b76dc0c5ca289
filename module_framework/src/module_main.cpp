/*
 * Names and routes a module program's logs, and turns the module's start and run into one int exit
 * code.
 */
#include "module_framework/module_main.h"

#include <boost/filesystem/path.hpp>
#include <string>

#include "module_framework/module_exit_codes.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"

namespace module_main {

void set_up_logging(int argc, char** argv) {
  // A path such as /usr/bin/tool gives "tool", so the log file is tool.log in the log directory;
  // without argv[0] the name is empty and the file is ".log".
  const std::string program_name =
      argc > 0 && argv[0] != nullptr ? boost::filesystem::path(argv[0]).filename().string() : std::string();
  TsLogStream::set_program_name(program_name);
  TsLogStream::set_default_loggers(TsDestination::make_logger<TsDestination::FileLogger>(
      ts_paths::log_dir() + "/" + program_name + ".log"));
  TsLogStream::set_log_level_logger(TsLogLvl::Error,
                                    TsDestination::make_logger<TsDestination::StderrLogger>());
  TsLogStream::set_log_level_logger(TsLogLvl::Info,
                                    TsDestination::make_logger<TsDestination::StdoutLogger>());
}

int run(TsModuleUniversal& module, int argc, char** argv) {
  // When init() refuses the arguments, module.run() is not called and the caller gets
  // wrong_combination instead of a run result.
  if (!module.init(argc, argv)) {
    TsLog(TsLogLvl::Error) << "int main(int, char**)"
                           << ": wrong combination of options" << std::endl;
    return module_exit::wrong_combination;
  }
  return static_cast<int>(module.run());
}

}  // namespace module_main
