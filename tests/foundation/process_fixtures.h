#pragma once
// Child processes for the tests of the process functions: shell scripts whose standard output the test
// reads, so that it can wait for the line that says a script is ready.
#include <signal.h>

#include <string>

#include "test_support/child.h"

namespace foundation_test {

// /bin/sh -c script with its standard output on a pipe of the test.
class ShellChild : public test_support::Child {
 public:
  explicit ShellChild(const std::string& script) : Child(shell(script), output_to_test()) {}

 private:
  static test_support::ChildOptions output_to_test() {
    test_support::ChildOptions options;
    options.output_pipe = true;
    return options;
  }
};

// The next line a child prints, without its line feed; empty at the end of its output.
inline std::string next_line(test_support::Child& child) {
  std::string line;
  child.read_line(line);
  return line;
}

// A process id that was in use a moment ago and is free now.
inline int ended_pid() {
  ShellChild child("exit 0");
  child.wait();
  return child.pid();
}

// Whether pid names a process (a zombie included).
inline bool process_exists(int pid) {
  return kill(pid, 0) == 0;
}

}  // namespace foundation_test
