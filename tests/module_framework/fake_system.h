#pragma once
// A stand-in for the system programs of the block-device snapshots and the remote host: it records every
// command line that reaches system_commands and answers it from a table of command beginnings; lines
// that begin with one of the pass-through beginnings run for real.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module_framework/system_commands.h"
#include "ts_include/ts_shell.h"

class FakeSystem {
 public:
  struct Answer {
    std::string prefix;
    int status;
    std::string output;
  };

  explicit FakeSystem(const std::string& mounts_file = "/nonexistent/mounts")
      : override_([this](const std::string& command, std::string& output) { return run(command, output); },
                  mounts_file,
                  [this](const std::string& path) {
                    opened.push_back(path);
                    return open_error;
                  }) {}

  // Answers commands that begin with prefix; a later answer for the same beginning wins.
  void answer(const std::string& prefix, int status, const std::string& output = std::string()) {
    answers.insert(answers.begin(), Answer{prefix, status, output});
  }
  void pass_through(const std::string& prefix) { real_prefixes.push_back(prefix); }

  // Tried before the table: true when it answered the command (status and output set).
  std::function<bool(const std::string& command, int& status, std::string& output)> handler;

  std::vector<std::string> commands;
  std::vector<std::string> opened;
  int open_error = 0;

 private:
  int run(const std::string& command, std::string& output) {
    commands.push_back(command);
    int status = 0;
    if (handler && handler(command, status, output)) return status;
    for (const auto& prefix : real_prefixes)
      if (command.compare(0, prefix.size(), prefix) == 0)
        return ts_utils_common::execute_command(command, output);
    for (const auto& entry : answers) {
      if (command.compare(0, entry.prefix.size(), entry.prefix) == 0) {
        output += entry.output;
        return entry.status;
      }
    }
    output += "unexpected command";
    return 127;
  }

  std::vector<Answer> answers;
  std::vector<std::string> real_prefixes;
  system_commands::ScopedOverride override_;
};
