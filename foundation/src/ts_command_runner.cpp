#include "ts_command_runner.h"

#include <sys/wait.h>

#include <cstdio>

#include "ts_include/ts_resources.h"

namespace ts_command_runner {

int exit_code(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status / 256;
}

Outcome run(const std::string& full_command, const std::function<void(const char*)>& on_read) {
  Outcome outcome;
  ts_resources::CommandPipe pipe(full_command, "r");
  if (!pipe.is_open()) return outcome;
  outcome.started = true;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) on_read(buffer);
  outcome.status = exit_code(pipe.wait());
  return outcome;
}

}  // namespace ts_command_runner
