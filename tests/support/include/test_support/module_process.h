#pragma once
// Runs a program of the end-to-end tests as a child process in a process group of its own, with the
// environment of this process plus `extra`, and keeps what it printed and how it ended.
#include <map>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/files.h"

namespace e2e {

using RunResult = test_support::ChildResult;
using test_support::read_file;

// A run that goes on while the test looks at it; killed, with its process group, if it is still running
// when the object goes. The group of its own has its parent (this test) in another group of the same
// session: otherwise, when the test runs in an orphaned process group (as under a runner without a
// terminal), the kernel discards a stop signal forwarded to the agent.
class Process : public test_support::Child {
 public:
  // An empty working directory: that of this process.
  // The variables of this process whose names begin with one of `left_out` are not passed on.
  Process(const std::string& program, const std::vector<std::string>& arguments,
          const std::map<std::string, std::string>& extra, const std::string& working_directory = "",
          const std::vector<std::string>& left_out = {})
      : Child(command(program, arguments), options(extra, working_directory, left_out)) {}

 private:
  static std::vector<std::string> command(const std::string& program,
                                          const std::vector<std::string>& arguments) {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
  }
  static test_support::ChildOptions options(const std::map<std::string, std::string>& extra,
                                            const std::string& working_directory,
                                            const std::vector<std::string>& left_out) {
    test_support::ChildOptions result;
    result.environment = extra;
    result.left_out = left_out;
    result.working_directory = working_directory;
    result.own_process_group = true;
    return result;
  }
};

// Starts the program and waits for it.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& extra,
                             const std::string& working_directory = "") {
  return Process(program, arguments, extra, working_directory).wait();
}

}  // namespace e2e
