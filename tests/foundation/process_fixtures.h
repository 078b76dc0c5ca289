#pragma once
// Child processes for the tests of the process functions: shell scripts started with a pipe on their
// standard output, so that a test can wait for the line that says a script is ready.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace foundation_test {

class ShellChild {
 public:
  // Starts /bin/sh -c script with its standard output on a pipe.
  explicit ShellChild(const std::string& script) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~ShellChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ShellChild(const ShellChild&) = delete;
  ShellChild& operator=(const ShellChild&) = delete;

  int pid() const { return pid_; }
  // The next line the script prints, without its line feed; empty at the end of its output.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Waits for the script to end and returns its wait status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  bool reaped_ = false;
};

// A process id that was in use a moment ago and is free now.
inline int ended_pid() {
  ShellChild child("exit 0");
  child.wait();
  return child.pid();
}

// Whether pid names a process (a zombie included).
inline bool process_exists(int pid) { return kill(pid, 0) == 0; }

}  // namespace foundation_test
