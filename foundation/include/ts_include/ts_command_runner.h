#pragma once
// Running a command line through the shell and reading what it prints: the one loop behind every runner
// of child processes of the project (execute_command of ts_shell.h, execute_os_command and chattr_wrapper
// of ts_task_log.h, a module's agent runner). The output is read as it comes, with poll and read, so that
// the reading can stop before the end of the output.
//
// A program that ends its child processes when it is told to stop installs a supervisor: every child
// that starts here is admitted by it first, and it is told when the child has been waited for. The
// supervisor may refuse a start (nothing is started then), and it names a descriptor at which the
// reading stops once it becomes readable: when the program has ended its children, whatever still holds
// the output open is no child of the program (a process that left the program's tree and took the
// descriptor with it), and the reading would otherwise wait for that process to end.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "ts_include/ts_status.h"

namespace ts_command_runner {

class Supervisor {
 public:
  struct Admission {
    bool admitted = true;
    const char* refusal = "";  // why the start is refused
    int read_stop = -1;        // the reading stops once this descriptor is readable; -1: it never stops
  };
  // Asked on the thread that starts a child, just before the start. An admitted child is started while
  // `hold` still holds what the supervisor locked (the runner lets it go once the shell has started), so
  // that whatever the supervisor does when it next takes that lock finds the child running.
  virtual Admission admit(std::unique_lock<std::mutex>& hold) = 0;
  // Told on the same thread once a child that it admitted has been waited for (or failed to start).
  virtual void finished() = 0;

 protected:
  ~Supervisor() = default;
};

// Installs the supervisor of the process, which must live as long as it is installed (none by default),
// and returns the one it replaces.
Supervisor* set_supervisor(Supervisor* supervisor);

// How a run ended, said once by its status, with the command line as the status's path:
// - OK: the output was read to its end;
// - at Step::start, Code::refused with the supervisor's reason: the supervisor refused the start, and
//   nothing ran;
// - at Step::start, the system's error of the start: the shell could not be started;
// - at Step::read, Code::stopped: the reading stopped at the supervisor's descriptor before the end of
//   the output.
struct Outcome {
  ts_status::Status status;
  int wait_status = -1;  // the shell's wait status once it was started, -1 when the wait failed

  // Whether the shell ran, its output read to the end or not.
  bool started() const { return status.ok() || status.failed_at(ts_status::Step::read); }
  // Whether the supervisor refused the start.
  bool refused() const { return status.code() == ts_status::Code::refused; }
  // Whether the reading stopped before the end of the output.
  bool stopped() const { return status.code() == ts_status::Code::stopped; }
};

// Starts full_command through the shell for reading and hands every piece of output to on_data as it is
// read, until the end of the output or until the reading stops; then waits for the shell. A read that a
// signal interrupts is repeated. A failed poll or read throws std::runtime_error, and an exception of
// on_data passes to the caller, each once the shell has been waited for.
Outcome run_reading(const std::string& full_command,
                    const std::function<void(const char* data, std::size_t size)>& on_data);

// The same, handing the output on as fgets reads it: up to a line end or 1023 characters at a time,
// each piece without what follows its first zero byte.
Outcome run(const std::string& full_command, const std::function<void(const char* text)>& on_read);

// The exit code of a wait status: the command's own code when it exited, 128 + the signal number when a
// signal ended it (as the shell reports such a command), -1 when the wait failed.
int exit_code(int status);

// The exit code of a run as the command runners of the shell report it: 1 when nothing ran (the start
// refused or failed), -1 when the reading was stopped, else the exit code of the wait status.
int exit_code(const Outcome& outcome);

}  // namespace ts_command_runner
