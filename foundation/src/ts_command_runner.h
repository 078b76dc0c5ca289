#pragma once
// The shell-command loop shared by the common command runners (internal to the foundation).
#include <functional>
#include <string>

namespace ts_command_runner {

// What happened to one command.
struct Outcome {
  bool started = false;  // the shell was started
  int status = 0;        // the exit code as the runners report it (see exit_code)
};

// The exit code of a wait status (CommandPipe::wait): the command's own code when it exited, 128 + the
// signal number when a signal ended it (as the shell reports such a command), -1 when the wait failed.
int exit_code(int status);

// Starts full_command through the shell for reading and hands each read of at most 1023 characters (the
// text before its first zero byte) to on_read until the end of the stream. Exceptions of on_read pass to
// the caller after the pipe is closed.
Outcome run(const std::string& full_command, const std::function<void(const char*)>& on_read);

}  // namespace ts_command_runner
