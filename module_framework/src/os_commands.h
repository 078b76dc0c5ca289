#pragma once
// Running the system programs of the block-device snapshots and the remote host (internal to the
// framework library): a command line built with agent_command::CommandLine runs through
// system_commands only when no value refused it.
#include <boost/json/value.hpp>
#include <string>

#include "agent_command.h"

namespace os_commands {

// The status of the line, or -1 without running anything when the line was refused (the refusal is
// logged as signature + ": " + program + " command refused: " + the reason).
int run_checked(const char* signature, const char* program, const agent_command::CommandLine& line,
                std::string& output);

// The two Error lines of a failed command: signature + ": command: " + command, then its output.
void log_failure(const char* signature, const std::string& command, const std::string& output);

// Runs the line: true when it ended with 0; otherwise false after the refusal or the two lines of
// log_failure.
bool run_or_log(const char* signature, const char* program, const agent_command::CommandLine& line,
                std::string& output);

// Runs the line and reads what it printed as a non-empty JSON object into reply; array points to the
// member named key, or is null when the object has none. False after the Error lines of a failed
// command, of output that is no such object, or of a member key that is no array.
bool read_json_array(const char* signature, const char* program, const agent_command::CommandLine& line,
                     const std::string& key, boost::json::value& reply, const boost::json::array*& array);

}  // namespace os_commands
