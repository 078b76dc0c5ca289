#pragma once
// The log line. A line is one statement:
//   TsLog(TsLogLvl::Info) << "text " << value << std::endl;
// The handle makes the line when its level is enabled, values are streamed into it, and the line is
// dispatched to its destinations when the handle dies at the end of the statement.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ts_include/ts_log_destination.h"

namespace TsLogLvl {
enum Level {
  Error = 0x1,
  Warning = 0x2,
  Info = 0x4,
  Debug = 0x8,
  Debug1 = 0x10,
  Debug2 = 0x20,
  Debug3 = 0x40,
  Debug4 = 0x80,
  FuncBase = 0x100,
  FuncDetail = 0x200,
  FuncCycle = 0x400,
  FuncAny = 0x800,
  Measure = 0x10000,
  SqlReq = 0x20000,
  ErrorMask = 0x1,
  WarningMask = 0x3,
  InfoMask = 0x7,
  DebugMask = 0xF,
  Debug1Mask = 0x1F,
  Debug2Mask = 0x3F,
  Debug3Mask = 0x7F,
  Debug4Mask = 0xFF,
  FuncAll = 0xF00,
};
}  // namespace TsLogLvl

// Names of levels and masks.
std::string log_level_to_string(int value);
bool log_level_from_string(const std::string& name, int& value);
// A single level gives its cumulative mask; a mask or any other value stays as it is.
int log_level_to_mask(int value);
int first_log_level();
int end_log_level();
int& next_log_level(int& value);
int log_level_or_end(int value);
int log_mask_by_index(unsigned long n);

using TsLoggerList = std::vector<std::shared_ptr<TsDestination::TsLogger>>;

// Stops the process with a message naming the condition when it does not hold (also in release builds).
#define TS_LOG_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ts_log_assert_failed(#condition, __FILE__, __LINE__))
[[noreturn]] void ts_log_assert_failed(const char* condition, const char* file, int line);

class TsLogStream {
 public:
  class LogsQueueHandlerController;
  struct LogRecord;

  explicit TsLogStream(int level);
  // A line with its own destinations and a dispatch mode: 0 all destinations, 1 the most specific only.
  template <typename... Loggers>
  TsLogStream(int level, int mode, Loggers&&... loggers) : level_(level), mode_(mode) {
    (add_extra_logger(std::unique_ptr<TsDestination::TsLogger>(std::forward<Loggers>(loggers))), ...);
    write_prefix();
  }
  TsLogStream(const TsLogStream&) = delete;
  TsLogStream& operator=(const TsLogStream&) = delete;
  ~TsLogStream();

  // Writes a value into the line; a std::string is written as its characters up to the first NUL.
  template <typename T>
  TsLogStream& operator<<(T&& value) {
    if constexpr (std::is_same_v<std::decay_t<T>, std::string>) {
      text_ << value.c_str();
    } else {
      text_ << std::forward<T>(value);
    }
    return *this;
  }
  TsLogStream& operator<<(std::ostream& (*manipulator)(std::ostream&));

  // The synchronous dispatch of the finished line.
  void write_sync();
  // Hands the finished line to the queue of the asynchronous writer.
  void write_async();

  // The whole text of the line so far, prefix included.
  std::string str() const { return text_.str(); }
  int level() const { return level_; }

  static int set_program_name(std::string name);

  // Replaces the whole default destination list.
  template <typename... Loggers>
  static void set_default_loggers(Loggers&&... loggers) {
    TsLoggerList list;
    (list.emplace_back(std::unique_ptr<TsDestination::TsLogger>(std::forward<Loggers>(loggers))), ...);
    replace_default_loggers(std::move(list));
  }

  // Replaces the destinations of one level or mask key (never appends to them).
  template <typename LLevel, typename... Loggers>
  static void set_log_level_logger(LLevel level, Loggers&&... loggers) {
    TsLoggerList list;
    (list.emplace_back(std::unique_ptr<TsDestination::TsLogger>(std::forward<Loggers>(loggers))), ...);
    replace_level_loggers(static_cast<int>(level), std::move(list));
  }

 private:
  void write_prefix();
  void add_extra_logger(std::unique_ptr<TsDestination::TsLogger> logger) {
    if (logger) extra_loggers_.emplace_back(std::move(logger));
  }
  static void replace_default_loggers(TsLoggerList list);
  static void replace_level_loggers(int level, TsLoggerList list);

  std::stringstream text_{std::ios::in | std::ios::out};
  int level_;
  TsLoggerList extra_loggers_;
  int mode_ = 0;
  bool colored_ = true;
};

// Switches every line to queued dispatch on a writer thread of its own while it exists.
class TsLogStream::LogsQueueHandlerController {
 public:
  LogsQueueHandlerController();
  LogsQueueHandlerController(const LogsQueueHandlerController&) = delete;
  LogsQueueHandlerController& operator=(const LogsQueueHandlerController&) = delete;
  virtual ~LogsQueueHandlerController();
  static bool isAsyncLoggingEnabled();

 private:
  std::thread handler_;
};

// The queued form of a finished line.
struct TsLogStream::LogRecord {
  LogRecord(int record_level, const std::string& line_text, bool record_colored, TsLoggerList&& loggers);
  LogRecord(LogRecord&& other) noexcept;
  LogRecord& operator=(LogRecord&& other) noexcept;
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  int level;
  std::stringstream text;
  bool colored;
  TsLoggerList extra_loggers;
};

class TsLog {
 public:
  explicit TsLog(int level);
  // A line with its own destinations: TsLog(level, mode, make_logger<FileLogger>(path)).
  template <typename... Loggers>
  TsLog(int level, int mode, std::unique_ptr<TsDestination::TsLogger> first, Loggers&&... rest) {
    if (config_pending()) init_logger_config();
    if (is_enabled(level)) {
      stream_ = std::make_unique<TsLogStream>(level, mode, std::move(first), std::forward<Loggers>(rest)...);
    }
  }
  TsLog(const TsLog&) = delete;
  TsLog& operator=(const TsLog&) = delete;
  ~TsLog();

  static bool is_enabled(int level);
  // Loads the logger configuration file, once per process.
  static void init_logger_config();

  template <typename T>
  TsLog& operator<<(T&& value) {
    if (stream_) *stream_ << std::forward<T>(value);
    return *this;
  }
  TsLog& operator<<(std::ostream& (*manipulator)(std::ostream&));

 private:
  static bool config_pending();
  std::unique_ptr<TsLogStream> stream_;
};

// Puts other destinations and another level mask in place of the process-wide ones for its lifetime, and
// the previous ones back when it ends: the way to see every line a unit writes. Like every change of the
// destinations it is made and ended while no queued writer runs. The logger configuration is loaded
// first, so that its first load cannot replace the redirected destinations.
class TsLogRedirect {
 public:
  // Every line of the levels in mask goes to destination only.
  TsLogRedirect(std::shared_ptr<TsDestination::TsLogger> destination, int mask);
  // The default destinations, the destinations of each level and the mask as given.
  TsLogRedirect(TsLoggerList defaults, std::map<int, TsLoggerList> levels, int mask);
  ~TsLogRedirect();
  TsLogRedirect(const TsLogRedirect&) = delete;
  TsLogRedirect& operator=(const TsLogRedirect&) = delete;

 private:
  TsLoggerList saved_defaults_;
  std::map<int, TsLoggerList> saved_levels_;
  int saved_mask_;
};

// Switch dispatch off and on (lines dispatched meanwhile are dropped).
void disable_logging();
void enable_logging();

// Read access to the process-wide logger state, and the few changes other units make to it.
namespace ts_log_state {
int log_level_mask();
void set_log_level_mask(int mask);
bool logging_enabled();
bool logger_config_pending();
int lines_in_flight();
std::string program_name();
std::recursive_mutex& logger_mutex();
// The lists are read without a lock by the dispatch; they change through TsLogStream and TsLogRedirect.
const TsLoggerList& default_loggers();
const std::map<int, TsLoggerList>& level_loggers();
}  // namespace ts_log_state
