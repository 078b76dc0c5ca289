/*
 * Builds log lines and hands them to the destinations held in a process-wide state. TsLog settles
 * a pending configuration, tests the level and only then makes a TsLogStream, which writes the
 * prefix when constructed, gathers the text and sends the line when destroyed, through write_async
 * if the async writer index is 1 and through write_sync otherwise. A level passes if it shares a
 * bit with the mask, and the same bit test matches it to the keys of the level lists. The replace
 * functions and TsLogRedirect swap the logger lists under logger_mutex and require asynchronous
 * logging to be off.
 */
#include "ts_include/ts_log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "ts_include/ts_log_destination.h"
#include "ts_log_internal.h"
#include "ts_text_trim.h"

namespace {

// Process-wide state of the logger. Made on first use and never destroyed, so that lines written
// during static initialisation or destruction of other units still find it.
struct LoggerState {
  std::atomic<int> log_level_mask{TsLogLvl::InfoMask};
  std::atomic<bool> logging_enabled{true};
  // True until the first take_config_pending; either this or apply_pending makes the next TsLog
  // call init_logger_config.
  std::atomic<bool> logger_config_pending{true};
  std::atomic<bool> apply_pending{false};
  std::recursive_mutex logger_mutex;
  TsLoggerList default_loggers;
  // Keys are tested as bit masks, so one list can serve several levels.
  std::map<int, TsLoggerList> level_loggers;
  std::string program_name;
  std::atomic<int> lines_in_flight{0};
  std::atomic<std::uint8_t> async_writer_index{0};
};

LoggerState& state() {
  static LoggerState* instance = new LoggerState;
  return *instance;
}

// Together with level_masks this must match level_name_list in order and number, since
// log_level_names pairs values and words by position.
constexpr int single_levels[] = {
    TsLogLvl::Error,     TsLogLvl::Warning, TsLogLvl::Info,    TsLogLvl::Debug,    TsLogLvl::Debug1,
    TsLogLvl::Debug2,    TsLogLvl::Debug3,  TsLogLvl::Debug4,  TsLogLvl::FuncBase, TsLogLvl::FuncDetail,
    TsLogLvl::FuncCycle, TsLogLvl::FuncAny, TsLogLvl::Measure, TsLogLvl::SqlReq};
// log_level_to_mask takes the first mask that shares a bit with a level, so the order matters
// here.
constexpr int level_masks[] = {TsLogLvl::ErrorMask,  TsLogLvl::WarningMask, TsLogLvl::InfoMask,
                               TsLogLvl::DebugMask,  TsLogLvl::Debug1Mask,  TsLogLvl::Debug2Mask,
                               TsLogLvl::Debug3Mask, TsLogLvl::Debug4Mask,  TsLogLvl::FuncAll};

const char* const level_name_list =
    "Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4, FuncBase, FuncDetail, FuncCycle, FuncAny, "
    "Measure, SqlReq, ErrorMask, WarningMask, InfoMask, DebugMask, Debug1Mask, Debug2Mask, Debug3Mask, "
    "Debug4Mask, FuncAll";

const std::map<int, std::string>& log_level_names() {
  static const std::map<int, std::string>* names = [] {
    auto* result = new std::map<int, std::string>;
    std::vector<int> values(std::begin(single_levels), std::end(single_levels));
    values.insert(values.end(), std::begin(level_masks), std::end(level_masks));
    std::istringstream words(level_name_list);
    std::string word;
    for (int value : values) {
      if (!(words >> word)) break;
      word.erase(std::remove(word.begin(), word.end(), ','), word.end());
      result->emplace(value, word);  // a value already present keeps its first name
    }
    return result;
  }();
  return *names;
}

const char* const color_reset = "\033[0m";

const char* level_color(int level) {
  switch (level) {
    case TsLogLvl::Error:
      return "\033[1;31m";
    case TsLogLvl::Warning:
      return "\033[1;33m";
    case TsLogLvl::Debug:
      return "\033[1;97m";
    default:
      return nullptr;
  }
}

bool is_colored_kind(std::uint8_t kind) {
  return kind == TsDestination::Stdout || kind == TsDestination::Stderr || kind == TsDestination::File;
}

std::string colorize(const std::string& text, const char* color) {
  const std::string trimmed = ts_text::trim(text);
  std::string result(color);
  // The colour is closed before each line break and opened again after it, so a text of two lines
  // becomes two separately coloured ones.
  for (char c : trimmed) {
    if (c == '\n') {
      result += color_reset;
      result += '\n';
      result += color;
    } else {
      result += c;
    }
  }
  result += color_reset;
  result += '\n';
  return result;
}

// Counts a line in flight for as long as it lives.
class InFlight {
 public:
  InFlight() { state().lines_in_flight.fetch_add(1); }
  ~InFlight() { state().lines_in_flight.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

[[noreturn]] void ts_log_assert_failed(const char* condition, const char* file, int line) {
  // Goes straight to stderr, independent of the loggers, and is flushed because abort need not
  // flush streams.
  std::fprintf(stderr, "%s:%d: Assertion '%s' failed.\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

namespace ts_log_detail {

void write_to_loggers(const std::string& text, int level, const TsLoggerList& loggers, bool colored) {
  const char* color = colored ? level_color(level) : nullptr;
  std::string colored_text;
  for (const auto& logger : loggers) {
    if (!logger) continue;
    if (color != nullptr && is_colored_kind(logger->type())) {
      // Made at the first destination that needs it and reused for the rest; a colorize result is
      // never empty, so it is made once.
      if (colored_text.empty()) colored_text = colorize(text, color);
      logger->write_log(colored_text);
    } else {
      logger->write_log(text);
    }
  }
}

void flush_loggers(const TsLoggerList& loggers) {
  for (const auto& logger : loggers) {
    if (logger) logger->flush_log();
  }
}

void set_async_writer_index(std::uint8_t index) {
  state().async_writer_index.store(index);
}

bool take_config_pending() {
  // The exchange gives true to one caller only, even when several threads ask at once.
  return state().logger_config_pending.exchange(false);
}

bool apply_pending() {
  return state().apply_pending.load();
}
void set_apply_pending(bool pending) {
  state().apply_pending.store(pending);
}

}  // namespace ts_log_detail

// ---- level functions -------------------------------------------------------------------------------

std::string log_level_to_string(int value) {
  const auto& names = log_level_names();
  auto it = names.find(value);
  return it == names.end() ? std::string("Unknown") : it->second;
}

bool log_level_from_string(const std::string& name, int& value) {
  for (const auto& [key, text] : log_level_names()) {
    if (text == name) {
      value = key;
      return true;
    }
  }
  return false;
}

int log_level_to_mask(int value) {
  // A value that is not a single level, such as a combination of several, comes back as it is.
  if (std::find(std::begin(single_levels), std::end(single_levels), value) == std::end(single_levels)) {
    return value;
  }
  for (int mask : level_masks) {
    if ((mask & value) != 0) return mask;
  }
  return value;
}

int first_log_level() {
  const auto& names = log_level_names();
  return names.empty() ? 0 : names.begin()->first;
}

int end_log_level() {
  const auto& names = log_level_names();
  return names.empty() ? 1 : names.rbegin()->first + 1;
}

int& next_log_level(int& value) {
  const auto& names = log_level_names();
  auto it = names.find(value);
  // An unlisted value comes back unchanged, so a loop must start from a listed one;
  // log_level_or_end turns others into the end. After the last listed value the result is that
  // value plus 1, which equals end_log_level.
  if (it == names.end()) return value;
  auto next = std::next(it);
  value = next == names.end() ? value + 1 : next->first;
  return value;
}

int log_level_or_end(int value) {
  const auto& names = log_level_names();
  return names.count(value) != 0 ? value : end_log_level();
}

int log_mask_by_index(unsigned long n) {
  // Counted from 1: 1 gives ErrorMask, 9 gives FuncAll, and 0 or 10 gives 0.
  if (n < 1 || n > std::size(level_masks)) return 0;
  return level_masks[n - 1];
}

// ---- logging on and off, state access ---------------------------------------------------------------

void disable_logging() {
  state().logging_enabled.store(false);
}
void enable_logging() {
  state().logging_enabled.store(true);
}

namespace ts_log_state {
int log_level_mask() {
  return state().log_level_mask.load();
}
void set_log_level_mask(int mask) {
  state().log_level_mask.store(mask);
}
bool logging_enabled() {
  return state().logging_enabled.load();
}
bool logger_config_pending() {
  return state().logger_config_pending.load();
}
int lines_in_flight() {
  return state().lines_in_flight.load();
}
std::string program_name() {
  return state().program_name;
}
std::recursive_mutex& logger_mutex() {
  return state().logger_mutex;
}
// The live list, not a copy: while the caller holds logger_mutex, the replace functions and
// redirects of other threads cannot swap it.
const TsLoggerList& default_loggers() {
  return state().default_loggers;
}
const std::map<int, TsLoggerList>& level_loggers() {
  return state().level_loggers;
}
}  // namespace ts_log_state

TsLoggerList& ts_log_detail::default_loggers() {
  return state().default_loggers;
}

// ---- TsLogRedirect ---------------------------------------------------------------------------------

TsLogRedirect::TsLogRedirect(std::shared_ptr<TsDestination::TsLogger> destination, int mask)
    : TsLogRedirect(TsLoggerList{std::move(destination)}, {}, mask) {}

TsLogRedirect::TsLogRedirect(TsLoggerList defaults, std::map<int, TsLoggerList> levels, int mask) {
  // Called before anything is saved, so that the destructor restores the state this call leaves,
  // not the one before it.
  TsLog::init_logger_config();
  TS_LOG_ASSERT(!TsLogStream::LogsQueueHandlerController::isAsyncLoggingEnabled());
  std::lock_guard<std::recursive_mutex> lock(state().logger_mutex);
  // Nested redirects must end in reverse order, since each one restores what it found.
  saved_defaults_ = std::exchange(state().default_loggers, std::move(defaults));
  saved_levels_ = std::exchange(state().level_loggers, std::move(levels));
  saved_mask_ = state().log_level_mask.exchange(mask);
}

TsLogRedirect::~TsLogRedirect() {
  TS_LOG_ASSERT(!TsLogStream::LogsQueueHandlerController::isAsyncLoggingEnabled());
  std::lock_guard<std::recursive_mutex> lock(state().logger_mutex);
  state().default_loggers = std::move(saved_defaults_);
  state().level_loggers = std::move(saved_levels_);
  state().log_level_mask.store(saved_mask_);
}

// ---- TsLogStream -----------------------------------------------------------------------------------

TsLogStream::TsLogStream(int level) : level_(level) {
  write_prefix();
}

TsLogStream::~TsLogStream() {
  try {
    if (state().async_writer_index.load() == 1) {
      write_async();
    } else {
      write_sync();
    }
  } catch (...) {
    // Logging never throws to its caller.
  }
}

void TsLogStream::write_prefix() {
  // The time is that of construction, not of the write. A line starts like [time] name[123] Info:
  // with the name and process id left out while no program name is set.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  // strftime gives the text std::put_time gives in the "C" locale, without a stream's facets.
  char time_text[64];
  const std::size_t length = std::strftime(time_text, sizeof time_text, "%Y-%m-%d %X", &local);
  text_ << '[';
  text_.write(time_text, static_cast<std::streamsize>(length));
  text_ << "] ";
  const std::string& name = state().program_name;
  if (!name.empty()) text_ << name << '[' << ::getpid() << "] ";
  text_ << log_level_to_string(level_) << ": ";
}

TsLogStream& TsLogStream::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
  manipulator(text_);
  return *this;
}

void TsLogStream::write_sync() {
  LoggerState& s = state();
  InFlight in_flight;
  // Tested again although TsLog did so, since logging or the mask may have changed while the line
  // was built.
  if (!s.logging_enabled.load()) return;
  if ((level_ & s.log_level_mask.load()) == 0) return;

  // The first key that shares a bit with the level decides; an empty list counts as no match.
  bool unmatched = true;
  for (const auto& [key, list] : s.level_loggers) {
    if ((key & level_) != 0) {
      unmatched = list.empty();
      break;
    }
  }
  // With no destination at all the line falls back to standard output, through extra_loggers_,
  // which both modes below serve.
  if (extra_loggers_.empty() && s.default_loggers.empty() && unmatched) {
    extra_loggers_.push_back(TsDestination::make_logger<TsDestination::StdoutLogger>());
  }

  const std::string line = text_.str();
  auto write_matching = [&] {
    for (const auto& [key, list] : s.level_loggers) {
      if ((key & level_) != 0 && !list.empty()) ts_log_detail::write_to_loggers(line, level_, list, colored_);
    }
  };
  // Mode 0 writes to the default, matching level and extra loggers together, so a logger in two of
  // these groups gets the line twice.
  if (mode_ == 0) {
    ts_log_detail::write_to_loggers(line, level_, s.default_loggers, colored_);
    write_matching();
    ts_log_detail::write_to_loggers(line, level_, extra_loggers_, colored_);
  } else if (mode_ == 1) {
    // Mode 1 picks one group: the extra loggers if there are any, else the matching level lists,
    // else the defaults.
    if (!extra_loggers_.empty()) {
      ts_log_detail::write_to_loggers(line, level_, extra_loggers_, colored_);
    } else if (unmatched) {
      ts_log_detail::write_to_loggers(line, level_, s.default_loggers, colored_);
    } else {
      write_matching();
    }
  }

  // The loggers of all groups are flushed, also those that did not get this line.
  ts_log_detail::flush_loggers(extra_loggers_);
  ts_log_detail::flush_loggers(s.default_loggers);
  for (const auto& entry : s.level_loggers) ts_log_detail::flush_loggers(entry.second);
}

int TsLogStream::set_program_name(std::string name) {
  // Must precede the move below, after which name can no longer be relied on to hold its text.
  TsDestination::set_remote_syslog_prefix(name);
  state().program_name = std::move(name);
  return 0;
}

void TsLogStream::replace_default_loggers(TsLoggerList list) {
  TS_LOG_ASSERT(!LogsQueueHandlerController::isAsyncLoggingEnabled());
  std::lock_guard<std::recursive_mutex> lock(state().logger_mutex);
  state().default_loggers = std::move(list);
}

void TsLogStream::replace_level_loggers(int level, TsLoggerList list) {
  TS_LOG_ASSERT(!LogsQueueHandlerController::isAsyncLoggingEnabled());
  std::lock_guard<std::recursive_mutex> lock(state().logger_mutex);
  // level is a key in the sense of write_sync, a mask that may cover several levels; an empty list
  // counts there as no match.
  state().level_loggers[level] = std::move(list);
}

// ---- TsLog -----------------------------------------------------------------------------------------

bool TsLog::config_pending() {
  return state().logger_config_pending.load() || state().apply_pending.load();
}

TsLog::TsLog(int level) {
  // Comes before the level test, so that the test sees any change of the mask made by this call.
  if (config_pending()) init_logger_config();
  // Without a stream no prefix is built and manipulators are ignored.
  if (is_enabled(level)) stream_ = std::make_unique<TsLogStream>(level);
}

// Destroying stream_ is what sends the line, so a temporary TsLog writes at the end of its
// statement.
TsLog::~TsLog() = default;

bool TsLog::is_enabled(int level) {
  return (level & state().log_level_mask.load()) != 0 && state().logging_enabled.load();
}

TsLog& TsLog::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
  if (stream_) *stream_ << manipulator;
  return *this;
}
