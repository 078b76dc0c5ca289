#include "os_commands.h"

#include "module_framework/system_commands.h"
#include "ts_include/ts_log.h"

namespace os_commands {

int run_checked(const char* signature, const char* program, const agent_command::CommandLine& line,
                std::string& output) {
  if (!line.check(signature, program)) return -1;
  return system_commands::run(line.text(), output);
}

void log_failure(const char* signature, const std::string& command, const std::string& output) {
  TsLog(TsLogLvl::Error) << signature << ": command: " << command << std::endl;
  TsLog(TsLogLvl::Error) << output << std::endl;
}

}  // namespace os_commands
