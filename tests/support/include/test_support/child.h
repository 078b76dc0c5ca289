#pragma once
// A program of the tests run as a child process with a time limit: the test can write lines to its
// standard input, read its standard output line by line or look at what it printed so far, and wait for
// its end. A child still running when the limit passes, or when the object goes, is killed; at the limit
// the test fails with a message.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/files.h"

namespace test_support {

struct ChildOptions {
  // Set in the child's environment, over the variables of this process.
  std::map<std::string, std::string> environment;
  // The variables of this process whose names begin with one of these are left out.
  std::vector<std::string> left_out;
  // Empty: the working directory of this process.
  std::string working_directory;
  // The child leads a process group of its own (killed as a whole when it has to be killed).
  bool own_process_group = false;
  // Standard input: a pipe of the test (write_line, close_input), else /dev/null.
  bool input_pipe = false;
  // Standard output: a pipe that the test reads (read_line), else a file.
  bool output_pipe = false;
  // Standard error: joined to standard output, else a file.
  bool error_to_output = false;
  std::chrono::seconds time_limit{120};
};

struct ChildResult {
  int status = -1;     // the wait status, -1 when there is none
  int exit_code = -1;  // the exit code, 128 + the signal number after a signal, -1 past the time limit
  int signal = 0;      // the signal that ended it, 0 for none
  bool timed_out = false;
  std::string out;  // everything it printed on standard output (and standard error when joined)
  std::string err;
};

class Child {
 public:
  // argv[0] is the program: a path, or a name looked up on PATH. Throws std::runtime_error when it cannot
  // be started.
  explicit Child(std::vector<std::string> argv, ChildOptions options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // /bin/sh -c script.
  static std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

  pid_t pid() const { return pid_; }

  // The next line of standard output without its line end (an unterminated last line counts); false at
  // the end of the output or at the time limit.
  bool read_line(std::string& line);
  // Reads lines until one equals expected (or begins with it, when prefix), each line read going into
  // seen when given; false at the end of the output. The line found stays in last_line().
  bool read_until(const std::string& expected, bool prefix, std::vector<std::string>* seen = nullptr);
  const std::string& last_line() const { return last_line_; }

  // Writes one line to standard input; false when it cannot.
  bool write_line(const std::string& line);
  void close_input();

  // What the child printed on standard output (or standard error) so far.
  std::string out();
  std::string err() const;

  // Sends a signal to the child; false when it cannot be sent.
  bool signal(int number) const;
  // Waits for the end of the child, within the time limit.
  ChildResult wait();

 private:
  bool past_limit() const { return std::chrono::steady_clock::now() >= deadline_; }
  int milliseconds_left() const;
  // Reads what standard output has now, waiting up to wait_ms for something; false at its end.
  bool read_output(int wait_ms);
  void kill_now();

  ChildOptions options_;
  std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<TempDir> files_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int input_ = -1;
  int output_ = -1;
  int process_fd_ = -1;
  std::string output_text_;
  std::size_t line_start_ = 0;
  std::string last_line_;
};

// Whether the condition holds within a minute; it is looked at every few milliseconds, for what another
// thread or process brings about.
bool eventually(const std::function<bool()>& condition);

}  // namespace test_support
