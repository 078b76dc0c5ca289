#pragma once
// A fixture with a small recording agent installed at the agent's path under the test root, and a test
// module set up for a backup of a list file (temporary directory, archive "arch", media server "ms",
// task "T9", resource "res", record "rec").
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

#include "test_module.h"
#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_shell.h"

namespace recording_agent {

namespace fs = boost::filesystem;

using test_support::read_file;

inline std::string escaped(std::string text) {
  voduvuva_common::shell_escape(text);
  return text;
}

inline bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Whether the agent's recorded arguments (one a line) hold this one as a whole argument; a path may
// hold the same letters (a temporary directory's random name, for one).
inline bool has_argument(const std::string& arguments, const std::string& argument) {
  return contains("\n" + arguments, "\n" + argument + "\n");
}

// A recording agent: writes its arguments (one per line) and its file-creation mask, prints its
// process-id line, answers a listing with a line without its end, and exits with $TEST_TSFD_EXIT.
inline constexpr const char* agent_script = R"(#!/bin/sh
printf '%s\n' "$@" > "$VODUVUVA_ROOT/var/agent_args"
umask > "$VODUVUVA_ROOT/var/agent_umask"
if [ "$1" = "-l" ]; then printf 'f 3 x'; exit "${TEST_TSFD_EXIT:-0}"; fi
echo "TSFD PID: $$"
exit "${TEST_TSFD_EXIT:-0}"
)";

class RecordingAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ts_paths::bin_dir());
    fs::create_directories(ts_paths::var_dir());
    std::ofstream(ts_paths::tsfd_path()) << agent_script;
    fs::permissions(ts_paths::tsfd_path(), fs::perms::owner_all);
    fs::remove(args_file(), ignored_);
    agent_exit_.unset();

    list_ = tmp_.string() + "/arch.tsfd.list";
    std::ofstream(list_) << "TSFD file list:\n";
    module_.options_.tmp_operation_directory = tmp_.string();
    module_.options_.archive_name = "arch";
    module_.options_.media_server = "ms";
    module_.options_.task_id = "T9";
    module_.options_.resource = "res";
    module_.options_.resource_list_file = list_;
    module_.options_.record_id = "rec";
  }
  static std::string args_file() { return ts_paths::var_dir() + "/agent_args"; }
  // The command line the runner logged, or the empty text when no agent ran.
  static std::string logged_command(const test_support::LogCapture& log,
                                    const std::string& marker = ":tsfd command: ") {
    for (const auto& text : log.texts("Info")) {
      const auto at = text.find(marker);
      if (at != std::string::npos) return text.substr(at + marker.size());
    }
    return std::string();
  }
  std::string secret() const { return ts_paths::tasks_dir() + "//task_secret_T9"; }
  std::string meta() const { return tmp_.string() + "/arch.snap_dir/arch.meta"; }
  std::string agent() const { return ts_paths::tsfd_path(); }
  std::string key_files() const {
    return ts_paths::master_key_path() + "," + ts_paths::secret_key_pem_path();
  }

  // The exit code of the agent, as the test sets it.
  test_support::EnvOverride agent_exit_{"TEST_TSFD_EXIT"};
  TestModule module_;
  test_support::TempDir tmp_dir_{"recording-agent"};
  const fs::path tmp_{tmp_dir_.path()};
  std::string list_;
  boost::system::error_code ignored_;
};

}  // namespace recording_agent
