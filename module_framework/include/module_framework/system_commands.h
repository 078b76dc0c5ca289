#pragma once
// The system programs and system files that the block-device snapshots and the backup through a remote
// host use are reached through one place, so that a test can stand in for block devices, LVM, dattobd
// and other hosts: it sees the exact command lines and answers them.
#include <functional>
#include <string>

namespace system_commands {

// Runs a command line as ts_utils_common::execute_command does (" 2>&1" appended, output appended to
// output) and returns its exit status.
using Runner = std::function<int(const std::string& command, std::string& output)>;
// Opens a file for reading and closes it again: 0, or the error number of the failed open.
using Opener = std::function<int(const std::string& path)>;

// The command through the runner in force (ts_utils_common::execute_command by default).
int run(const std::string& command, std::string& output);
// The file that lists the mounted file systems ("/proc/mounts" by default).
std::string mounts_file();
// Whether path opens for reading, through the opener in force: 0 or the error number.
int open_for_reading(const std::string& path);

// Replaces the runner, the mounts file and the opener while it lives; an empty runner or opener, or an
// empty file name, keeps the one in force. Not for use from several threads.
class ScopedOverride {
 public:
  explicit ScopedOverride(Runner runner, std::string mounts = std::string(), Opener opener = Opener());
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Runner saved_runner_;
  std::string saved_mounts_;
  Opener saved_opener_;
};

}  // namespace system_commands
