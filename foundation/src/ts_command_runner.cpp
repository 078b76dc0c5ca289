#include "ts_command_runner.h"

#include <sys/wait.h>

#include <cstdio>

namespace ts_command_runner {

int exit_code(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status / 256;
}

Outcome run(const std::string& full_command, const std::function<void(const char*)>& on_read) {
  Outcome outcome;
  FILE* pipe = popen(full_command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  outcome.started = true;
  try {
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) on_read(buffer);
  } catch (...) {
    pclose(pipe);
    throw;
  }
  outcome.status = exit_code(pclose(pipe));
  return outcome;
}

}  // namespace ts_command_runner
