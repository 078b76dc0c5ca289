#pragma once
// Running the system programs of the block-device snapshots and the remote host (internal to the
// framework library): a command line built with agent_command::CommandLine runs through
// system_commands only when no value refused it.
#include <string>

#include "agent_command.h"

namespace os_commands {

// The status of the line, or -1 without running anything when the line was refused (the refusal is
// logged as signature + ": " + program + " command refused: " + the reason).
int run_checked(const char* signature, const char* program, const agent_command::CommandLine& line,
                std::string& output);

// The two Error lines of a failed command: signature + ": command: " + command, then its output.
void log_failure(const char* signature, const std::string& command, const std::string& output);

}  // namespace os_commands
