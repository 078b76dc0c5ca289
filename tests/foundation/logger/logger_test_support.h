#pragma once
// Shared pieces of the logger tests: a destination that records what it gets, a fresh logger state
// for each test and a temporary installation root for the whole test binary.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support/environment.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_log_destination.h"
#include "ts_include/ts_logger_config.h"
#include "ts_include/ts_paths.h"

namespace logger_test {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

// The logger configuration file the defaults give.
inline const char* const default_config_file =
    "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
    "log_level Info\n"
    "#Maximum size of log file in Mb\n"
    "log_file_max_size 1\n"
    "#Number of stored log file rotations, log file itself is not included\n"
    "log_file_max_rotate 10\n"
    "#Indicates if local logging is required: true, false\n"
    "log_locally true\n"
    "#Where logs are delivered: Local, LocalSysLog, RemoteSysLog, RemoteServer\n"
    "type Local\n"
    "#Remote syslog server host name or IP.\n"
    "syslog_host \n"
    "#Remote syslog server port.\n"
    "syslog_port 0\n"
    "#Type of connection to remote syslog server: TCP, UDP\n"
    "syslog_connection_type TCP\n";

// A temporary installation root with its etc and log directories, removed at the end (VODUVUVA_ROOT
// is left as it is).
struct TempRoot {
  TempRoot() {
    for (const char* sub : {"etc", "log"}) fs::create_directories(directory / sub);
  }
  test_support::TempDir directory{"ts_logger_test"};
  const std::string path = directory.path();
};

// The order in which the recording destinations of one test were written to.
inline std::vector<std::string>& journal() {
  static std::vector<std::string> names;
  return names;
}
inline std::mutex& journal_mutex() {
  static std::mutex mutex;
  return mutex;
}

// What one recording destination received.
struct Sink {
  explicit Sink(std::string sink_name = "") : name(std::move(sink_name)) {}

  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  std::string joined() const {
    std::string all;
    for (const auto& text : texts()) all += text;
    return all;
  }
  // Waits for the n-th text; false when it has not come within a generous safety limit.
  bool wait_for(std::size_t n) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return received.size() >= n; });
  }
  // While blocked, a write waits inside the destination (the line stays in flight).
  void block() {
    std::lock_guard<std::mutex> lock(mutex);
    blocked = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      blocked = false;
    }
    changed.notify_all();
  }
  bool wait_entered() const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered > 0; });
  }

  void record(const std::string& text) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      ++entered;
      changed.notify_all();
      changed.wait(lock, [&] { return !blocked; });
      received.push_back(text);
    }
    changed.notify_all();
    std::lock_guard<std::mutex> lock(journal_mutex());
    journal().push_back(name);
  }

  std::string name;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> received;
  bool blocked = false;
  int entered = 0;
  int flushes = 0;
};

// A destination of any kind code that records its texts in a Sink.
class RecordingLogger : public TsDestination::TsLogger {
 public:
  RecordingLogger(std::uint8_t kind, std::shared_ptr<Sink> sink) : TsLogger(kind), sink_(std::move(sink)) {}

 protected:
  int write_log_impl(const ts_unistring_t& text) override {
    sink_->record(text);
    return 0;
  }
  void flush_impl() override {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    ++sink_->flushes;
  }

 private:
  std::shared_ptr<Sink> sink_;
};

inline std::unique_ptr<TsDestination::TsLogger> recorder(std::uint8_t kind,
                                                         const std::shared_ptr<Sink>& sink) {
  return std::make_unique<RecordingLogger>(kind, sink);
}

// Puts the settings of the process-wide logger other than its destinations and mask back to their
// start-up state.
inline void reset_logger() {
  enable_logging();
  TsLogStream::set_program_name("");
  TsDestination::set_log_file_max_size_bytes(1048576);
  TsDestination::set_log_file_max_rotate_count(10);
  TsDestination::set_server_log_target("");
  TsDestination::drop_syslog_logger();
  TsDestination::drop_remote_syslog_logger();
  std::lock_guard<std::mutex> lock(journal_mutex());
  journal().clear();
}

// Every logger test runs with a fresh state under a temporary root of its own: no destination and the
// start-up level mask, and the logger's state as it was when the test ends. The first line of this
// process loads the configuration once; the redirect lets that happen before the test, not inside it.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_variable_.emplace(ts_paths::root_variable, root);
    fresh_state_.emplace(TsLoggerList(), std::map<int, TsLoggerList>(), TsLogLvl::InfoMask);
    reset_logger();
  }
  void TearDown() override {
    reset_logger();
    fresh_state_.reset();
    root_variable_.reset();
  }

  std::optional<test_support::EnvOverride> root_variable_;
  std::optional<TsLogRedirect> fresh_state_;

  TempRoot temp_root;
  const std::string root = temp_root.path;
};

}  // namespace logger_test
