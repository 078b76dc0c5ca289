/*
 * Runs prepared command lines and turns their outcome into a status, a bool or a parsed JSON
 * array. Each runner first asks the line to check itself, and a refused line never reaches
 * system_commands. read_json_array builds on run_or_log and parses the output only after the
 * command ended with 0.
 */
#include "os_commands.h"

#include "module_framework/json_checks.h"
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

bool run_or_log(const char* signature, const char* program, const agent_command::CommandLine& line,
                std::string& output) {
  // The check is made here and not through run_checked, whose -1 would also bring the two lines of
  // log_failure for a command that never ran.
  if (!line.check(signature, program)) return false;
  if (system_commands::run(line.text(), output) == 0) return true;
  log_failure(signature, line.text(), output);
  return false;
}

bool read_json_array(const char* signature, const char* program, const agent_command::CommandLine& line,
                     const std::string& key, boost::json::value& reply, const boost::json::array*& array) {
  array = nullptr;
  std::string output;
  if (!run_or_log(signature, program, line, output)) return false;
  if (!json_checks::parse_object(signature, output, reply)) return false;
  for (const auto& member : reply.get_object()) {
    if (member.key() != key) continue;
    if (!member.value().is_array()) {
      TsLog(TsLogLvl::Error) << signature << ": json value is not an array" << std::endl;
      return false;
    }
    // The pointer leads into reply, so it holds only while the caller keeps reply alive and
    // unchanged.
    array = &member.value().get_array();
    return true;
  }
  // An absent key is a success with a null array, so callers must test the pointer as well as the
  // result.
  return true;
}

}  // namespace os_commands
