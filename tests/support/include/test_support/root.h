#pragma once
// The installation root of the tests in a temporary directory. Defined here in full, so that the toolkit
// itself links nothing of the foundation: a test binary that needs the root links it anyway.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "test_support/environment.h"
#include "test_support/files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"

namespace test_support {

// VODUVUVA_ROOT at a new temporary directory with etc, log, keys, var/tasks and bin, for the lifetime of
// the object.
class TempRoot {
 public:
  TempRoot() : directory_("voduvuva-root"), variable_(ts_paths::root_variable) {
    for (const char* sub : {"etc", "log", "keys", "var/tasks", "bin"})
      std::filesystem::create_directories(directory_ / sub);
    variable_.set(directory_.path());
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return directory_.path(); }
  std::string operator/(const std::string& name) const { return directory_ / name; }

 private:
  TempDir directory_;
  EnvOverride variable_;
};

// A TempRoot for the whole test binary; the logger has loaded its configuration there before the first
// test, so that no test sees that first load.
class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>();
    TsLog::init_logger_config();
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<TempRoot> root_;
};

}  // namespace test_support
