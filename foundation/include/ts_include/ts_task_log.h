#pragma once
// Task logs: each task of the backup system has the log file <log dir>/task_<id>.log besides the
// program's log. A task-log line goes to the usual destinations of its level and to that file.
// Here also the runners and process functions that report into it, immutable files and file signing.
#include <cstdint>
#include <string>

namespace voduvuva_common {

// Path of the task log of a task id (a plain decimal number).
std::string task_log_path(std::uint64_t task_id);

// Runs command + " 2>&1" through the shell, logs the command and each non-empty line it prints at Info
// (task-log lines when task_id is not 0; nothing but a start failure when quiet) and appends the output.
// Returns the exit code, 128 + the signal number when a signal ended it, 1 when it could not be
// started or the supervisor of the process refused it, and -1 when the pipe could not be closed, when the
// reading was stopped before the end of the output (ts_command_runner.h) or on an internal error.
int execute_os_command(std::uint64_t task_id, std::string command, std::string& output, bool quiet);
int execute_os_command(std::string command, std::string& output);
int execute_os_command(std::string command, std::string& output, bool quiet);
int execute_os_command(std::uint64_t task_id, std::string command, std::string& output);

// Task-log twins of the process functions: send_signal reports into the task log; terminate_process only
// asks with SIGTERM and waits up to about three seconds for the process to go.
bool send_signal(std::uint32_t task_id, int pid, int signal);
bool terminate_process(const std::uint32_t& task_id, const int& pid);

// Sets (mute) or clears (unmute) the immutable attribute of a stored file of a pool of type 1, 4 or 5;
// other pool types need nothing and give true.
bool mute_file(std::string path, std::uint32_t task_id, int pool_type);
bool unmute_file(std::string path, std::uint32_t task_id, int pool_type);
// Runs chattr with attributes ("+..." or "-...") on path through the common runner
// (ts_command_runner.h): 0 when it printed nothing, else 1, also when the start was refused or the
// reading stopped before the end of its output.
int chattr_wrapper(const std::string& path, const std::string& attributes);

// Signs file into signature_file with the system's private key and the given digest. 0 on success, else
// the exit code of the signing run (1 when a value is refused).
int create_digital_signature(const std::string& digest, const std::string& file,
                             const std::string& signature_file, const std::string& task_id);

}  // namespace voduvuva_common
