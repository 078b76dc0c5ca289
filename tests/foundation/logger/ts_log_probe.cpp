// A small program that sets the logger up as a module's entry does and writes a few lines, for the
// tests that need a fresh process (the first line of a process loads the logger configuration).
//   ts_log_probe startup   lines of four levels with the entry's set-up
//   ts_log_probe report    one line, then "REPORT mask=... size=... rotate=... defaults=..." on stdout
#include <iostream>
#include <string>

#include "ts_include/ts_log.h"
#include "ts_include/ts_log_destination.h"
#include "ts_include/ts_paths.h"

namespace {

void entry_setup(const std::string& name) {
  TsLogStream::set_program_name(name);
  TsLogStream::set_default_loggers(
      TsDestination::make_logger<TsDestination::FileLogger>(ts_paths::log_dir() + "/" + name + ".log"));
  TsLogStream::set_log_level_logger(TsLogLvl::Error,
                                    TsDestination::make_logger<TsDestination::StderrLogger>());
  TsLogStream::set_log_level_logger(TsLogLvl::Info,
                                    TsDestination::make_logger<TsDestination::StdoutLogger>());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "startup") {
    entry_setup("ts_log_probe");
    TsLog(TsLogLvl::Error) << "error line" << std::endl;
    TsLog(TsLogLvl::Info) << "info line" << std::endl;
    TsLog(TsLogLvl::Warning) << "warning line" << std::endl;
    TsLog(TsLogLvl::Debug) << "debug line" << std::endl;
    return 0;
  }
  if (scenario == "report") {
    TsLogStream::set_default_loggers(
        TsDestination::make_logger<TsDestination::FileLogger>(ts_paths::log_dir() + "/ts_log_probe.log"));
    TsLog(TsLogLvl::Info) << "first line" << std::endl;
    std::cout << "REPORT mask=0x" << std::hex << ts_log_state::log_level_mask() << std::dec
              << " size=" << TsDestination::log_file_max_size()
              << " rotate=" << TsDestination::log_file_max_rotate() << " defaults=";
    for (const auto& logger : ts_log_state::default_loggers()) std::cout << int(logger->type()) << ";";
    std::cout << std::endl;
    return 0;
  }
  std::cerr << "unknown scenario" << std::endl;
  return 2;
}
