/*
 * Gives the program one replaceable access point for running shell commands, locating the mount
 * table and probing whether a file opens. The free functions read a shared static Access, and a
 * ScopedOverride swaps its parts for as long as it lives.
 */
#include "module_framework/system_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ts_include/ts_resources.h"
#include "ts_include/ts_shell.h"

namespace system_commands {

namespace {

struct Access {
  Runner runner = [](const std::string& command, std::string& output) {
    return ts_utils_common::execute_command(command, output);
  };
  std::string mounts = "/proc/mounts";
  Opener opener = [](const std::string& path) {
    const ts_resources::UniqueFd descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Returns 0 or the errno of the failed open; the descriptor is closed on return.
    return descriptor.valid() ? 0 : errno;
  };
};

Access& access() {
  static Access instance;
  return instance;
}

}  // namespace

int run(const std::string& command, std::string& output) {
  return access().runner(command, output);
}

std::string mounts_file() {
  return access().mounts;
}

int open_for_reading(const std::string& path) {
  return access().opener(path);
}

// An empty argument keeps the current part. Nested overrides must end in reverse order, since each
// restores what it found.
ScopedOverride::ScopedOverride(Runner runner, std::string mounts, Opener opener)
    : saved_runner_(access().runner), saved_mounts_(access().mounts), saved_opener_(access().opener) {
  if (runner) access().runner = std::move(runner);
  if (!mounts.empty()) access().mounts = std::move(mounts);
  if (opener) access().opener = std::move(opener);
}

ScopedOverride::~ScopedOverride() {
  access().runner = std::move(saved_runner_);
  access().mounts = std::move(saved_mounts_);
  access().opener = std::move(saved_opener_);
}

}  // namespace system_commands
