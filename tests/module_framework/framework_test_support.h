#pragma once
// Shared pieces of the tests of the work files, task files, snapshots, lock, signals and configuration
// upgrade: a module whose remaining members are reachable, a fresh directory per test, and small file and
// command helpers.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "temp_dir_test.h"
#include "test_module.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_shell.h"

class FwTestModule : public TestModule {
 public:
  explicit FwTestModule(const TsModuleOptions& options = TsModuleOptions()) : TestModule(options) {}

  // The storage types the module claims to support.
  std::set<int> supported_storage_types;
  bool is_client_defined_storage_supported(int storage_type) override {
    return supported_storage_types.count(storage_type) != 0;
  }

  using TsModuleUniversal::restore_directory;
};

using test_support::read_file;
using test_support::write_file;

// Runs a shell command; its exit status, the joined output in *output when given.
inline int run_command(const std::string& command, std::string* output = nullptr) {
  std::string text;
  const int status = ts_utils_common::execute_command(command, text);
  if (output != nullptr) *output = text;
  return status;
}

inline std::string shell_quoted(const std::string& text) {
  std::string word = text;
  voduvuva_common::shell_escape(word);
  return word;
}

// Changes the working directory for its lifetime.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const boost::filesystem::path& directory)
      : saved_(boost::filesystem::current_path()) {
    boost::filesystem::current_path(directory);
  }
  ~WorkingDirectory() { boost::filesystem::current_path(saved_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  boost::filesystem::path saved_;
};

// A fresh directory per test (dir_), and the installation root's task directory made ready.
class FrameworkTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    boost::filesystem::create_directories(ts_paths::tasks_dir());
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
};
