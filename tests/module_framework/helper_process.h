#pragma once
// The test helper program as a child process: its standard input and output are pipes of the test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& arguments) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<std::string> words = arguments;
    words.insert(words.begin(), MODULE_FRAMEWORK_HELPER);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, MODULE_FRAMEWORK_HELPER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    to_child_ = input[1];
    from_child_ = ::fdopen(output[0], "r");
  }
  ~HelperProcess() {
    close_input();
    if (from_child_ != nullptr) std::fclose(from_child_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line the helper printed, without its line end; false at the end of its output.
  bool read_line(std::string& line) {
    line.clear();
    if (from_child_ == nullptr) return false;
    for (int c = std::fgetc(from_child_); c != EOF; c = std::fgetc(from_child_)) {
      if (c == '\n') return true;
      line += static_cast<char>(c);
    }
    return !line.empty();
  }
  // Reads lines until one equals expected (or begins with it, when prefix); false at the end of output.
  bool read_until(const std::string& expected, bool prefix, std::vector<std::string>* seen = nullptr) {
    std::string line;
    while (read_line(line)) {
      if (seen != nullptr) seen->push_back(line);
      if (prefix ? line.compare(0, expected.size(), expected) == 0 : line == expected) {
        last_line_ = line;
        return true;
      }
    }
    return false;
  }
  const std::string& last_line() const { return last_line_; }

  // Writes one line to the helper's standard input; false when it cannot.
  bool write_line(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t count = ::write(to_child_, text.data() + done, text.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      done += static_cast<std::size_t>(count);
    }
    return true;
  }
  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }
  // The raw wait status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::FILE* from_child_ = nullptr;
  bool waited_ = false;
  std::string last_line_;
};
