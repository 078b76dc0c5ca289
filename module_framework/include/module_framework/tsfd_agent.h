#pragma once
// What the framework relies on of the transfer and deduplication agent tsfd: where it is, the lines it
// prints that the module passes on or reads, the switches of its command lines and its exit codes.
#include <string>

#include "module_framework/module_exit_codes.h"
#include "ts_include/ts_paths.h"

namespace tsfd_agent {

// The agent's executable (<root>/bin/tsfd).
inline std::string executable_path() {
  return ts_paths::tsfd_path();
}

// A backup or restore run prints this prefix followed by the agent's process id in decimal; the module
// passes the line on and forwards the stop and continue signals to that process.
inline constexpr const char* pid_line_prefix = "TSFD PID: ";

// Progress lines, passed on to the client daemon as they are.
inline constexpr const char* packed_prefix = "Packed: ";
inline constexpr const char* unpacked_prefix = "Unpacked: ";
inline constexpr const char* transferred_prefix = "Transferred: ";

// Whether a line of the agent's output is one of its progress lines.
inline bool is_progress_line(const std::string& line) {
  for (const char* prefix : {packed_prefix, unpacked_prefix, transferred_prefix}) {
    const std::string text(prefix);
    if (line.compare(0, text.size(), text) == 0) return true;
  }
  return false;
}

// Switches of the command lines the framework builds.
inline constexpr const char* add_switch = "--add";        // append a batch to the archive being made
inline constexpr const char* list_switch = "-l";          // list a new archive
inline constexpr const char* verbose_switch = "-v 1";     // with -l: the listing and the base backup
inline constexpr const char* verify_switch = "--verify";  // check a file against a signature
inline constexpr const char* public_key_switch = "--public-key";

// Exit codes of a backup or restore run; any other value is a failure.
inline constexpr int exit_success = 0;
inline constexpr int exit_error = 1;
inline constexpr int exit_restore_failure = 2;  // a restore failure, reported by the module as 22
inline constexpr int exit_defect = 100;         // done with a defect, reported by the module as 100

// The module's own exit code for a restore the agent ended with exit_restore_failure.
inline constexpr int module_exit_restore_failure = module_exit::agent_restore_failed;

// An append, a base backup, a listing and a verification succeed only with exit_success.

}  // namespace tsfd_agent
