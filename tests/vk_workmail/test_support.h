#pragma once
// Helpers shared by the WorkMail test binaries: a temporary installation root and a capture of the log.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ts_include/ts_log.h"
#include "ts_include/ts_log_destination.h"
#include "ts_include/ts_paths.h"

namespace test_support {

// A fresh directory that is removed with the object.
class TempDir {
 public:
  TempDir() : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vkwm-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(path_);
  }
  ~TempDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const boost::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  boost::filesystem::path path_;
};

// Points VODUVUVA_ROOT at a temporary root with its etc, log and var directories for the whole test
// binary, and lets the logger load its configuration there before any test looks at the log.
class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<TempDir>();
    for (const char* sub : {"etc", "log", "var", "var/tasks", "bin"}) {
      boost::filesystem::create_directories(root_->path() / sub);
    }
    setenv(ts_paths::root_variable, root_->str().c_str(), 1);
    TsLog(TsLogLvl::Debug4) << "test root " << root_->str() << std::endl;
  }
  void TearDown() override { root_.reset(); }
  static std::string root() { return ts_paths::root(); }

 private:
  std::unique_ptr<TempDir> root_;
};

// A log destination that keeps every line in memory.
class MemoryLogger : public TsDestination::TsLogger {
 public:
  MemoryLogger() : TsLogger(TsDestination::Server) {}
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 protected:
  int write_log_impl(const ts_unistring_t& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(text);
    return 0;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// While it lives, every log line goes to memory only (no destination of any level stays attached).
class LogCapture {
 public:
  LogCapture() : memory_(std::make_shared<MemoryLogger>()), redirect_(memory_, TsLogLvl::DebugMask) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return memory_->lines(); }
  // The whole log, lines joined.
  std::string text() const {
    std::string all;
    for (const auto& line : lines()) all += line;
    return all;
  }
  bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }
  // Lines of the given level name ("Error", "Warning", "Info") that contain the piece.
  int count(const std::string& level, const std::string& piece) const {
    int n = 0;
    for (const auto& line : lines()) {
      if (line.find("] " + level + ": ") != std::string::npos && line.find(piece) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::shared_ptr<MemoryLogger> memory_;
  TsLogRedirect redirect_;
};

}  // namespace test_support
