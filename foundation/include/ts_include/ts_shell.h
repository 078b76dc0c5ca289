#pragma once
// Shell commands and child processes: the common command runner, signals, ending processes and the
// childless descendants of a process, the login name, password input without echo, shell escaping and
// the hardware platform. The process functions report on standard output and standard error.
#include <termios.h>

#include <string>

namespace ts_utils_common {

// Runs command + " 2>&1" through the shell and appends what it printed to output (ts_command_runner.h).
// Returns the command's exit code, 128 + the signal number when a signal ended it, 1 when it could not be
// started or the supervisor of the process refused it, and -1 when the pipe could not be closed, when the
// reading was stopped before the end of the output or on an internal error.
int execute_command(std::string command, std::string& output);

// Sends a signal to an existing process; true when delivered or when pid is 0 (nothing is sent).
bool send_signal(int pid, int signal);
// SIGTERM, then, when the process is still there, SIGKILL one second later.
bool terminate_process(const int& pid);
// Ends the childless descendants of pid depth first (pid itself when it has no children). A listing of
// the children that fails ends nothing, and the caller's own process is never ended.
void kill_childs(int pid);

// Login name of the effective user, empty when unknown.
std::string get_loginname();

void disable_terminal_echo(int fd, termios* saved);
int restore_terminal(int fd, const termios* saved);
// One character from standard input without echo or line buffering, or EOF.
int read_key();
// Reads one line from standard input without echo.
int read_password(std::string& password);

// Manufacturer and product lines of the system's firmware tables.
bool get_hw_platform(std::string& output);

}  // namespace ts_utils_common

namespace voduvuva_common {

// Puts a backslash before every shell-special character of text.
void shell_escape(std::string& text);

}  // namespace voduvuva_common
