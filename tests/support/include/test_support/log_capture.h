#pragma once
// A capture of the log lines written while it lives: through the logger's redirect, they go to memory
// only, and the destinations and the level mask come back at the end. Defined here in full, so that the
// toolkit itself links nothing of the foundation: a test binary that captures the log links it anyway.
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ts_include/ts_log.h"
#include "ts_include/ts_log_destination.h"

namespace test_support {

// The messages of a log text, one per line, as "Level: text" (time, program name and colours left out).
inline std::vector<std::string> log_messages(const std::string& text);

class LogCapture {
 public:
  struct Line {
    std::string level;  // "Error", "Warning", "Info", "Debug", ...
    std::string text;   // the text after "Level: ", without the line end
  };

  // mask: the levels to keep (Debug included by default, so that Debug lines can be checked too).
  // kind: the kind of destination the capture stands for. A TsDestination::File gets the lines as a log
  // file does (Error, Warning and Debug lines trimmed and coloured); the default, the lines as made.
  explicit LogCapture(int mask = TsLogLvl::DebugMask, std::uint8_t kind = TsDestination::Server);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured lines as the destination got them, time and level prefix included.
  std::vector<std::string> raw_lines() const;
  // The whole log, lines joined.
  std::string text() const;
  // The lines without their colours.
  std::vector<Line> lines() const;
  // The texts of the lines of one level, in order.
  std::vector<std::string> texts(const std::string& level) const;
  // log_messages of the captured text (a line feed inside a text starts a line of its own).
  std::vector<std::string> messages() const;
  // Every captured line with its level, one per line ("Error: text"), for failure messages.
  std::string all() const;
  // Whether any captured line (its prefix and line end included) holds needle.
  bool contains(const std::string& needle) const;
  // Lines of the given level that hold piece (in the same sense).
  int count(const std::string& level, const std::string& piece) const;
  void clear();

 private:
  class Memory;
  std::shared_ptr<Memory> memory_;
  TsLogRedirect redirect_;
};

// ---- implementation ----------------------------------------------------------------------------------

// The destination that keeps every line in memory.
class LogCapture::Memory : public TsDestination::TsLogger {
 public:
  explicit Memory(std::uint8_t kind) : TsLogger(kind) {}

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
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

namespace log_capture_detail {

// The text without the colour sequences that a terminal or a log file gets ("\x1B[...m").
inline std::string without_colours(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1B') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

// "[date time] name[pid] Level: text\n"; the program name part is absent when no name is set. Only the
// line end of the statement goes; a line feed inside the text stays.
inline LogCapture::Line split_line(const std::string& raw) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  const std::size_t end_of_time = line.find("] ");
  const std::size_t position = end_of_time == std::string::npos ? 0 : end_of_time + 2;
  const std::size_t colon = line.find(": ", position);
  if (colon == std::string::npos) return {"", line};
  std::string level = line.substr(position, colon - position);
  const std::size_t blank = level.rfind(' ');
  if (blank != std::string::npos) level = level.substr(blank + 1);
  return {level, line.substr(colon + 2)};
}

}  // namespace log_capture_detail

inline std::vector<std::string> log_messages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream lines(log_capture_detail::without_colours(text));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t end_of_time = line.find("] ");
    messages.push_back(end_of_time == std::string::npos ? line : line.substr(end_of_time + 2));
  }
  return messages;
}

inline LogCapture::LogCapture(int mask, std::uint8_t kind)
    : memory_(std::make_shared<Memory>(kind)), redirect_(memory_, mask) {}

inline LogCapture::~LogCapture() = default;

inline std::vector<std::string> LogCapture::raw_lines() const {
  return memory_->lines();
}

inline std::string LogCapture::text() const {
  std::string all;
  for (const auto& line : raw_lines()) all += line;
  return all;
}

inline std::vector<LogCapture::Line> LogCapture::lines() const {
  std::vector<Line> result;
  for (const auto& raw : raw_lines())
    result.push_back(log_capture_detail::split_line(log_capture_detail::without_colours(raw)));
  return result;
}

inline std::vector<std::string> LogCapture::texts(const std::string& level) const {
  std::vector<std::string> result;
  for (const auto& line : lines())
    if (line.level == level) result.push_back(line.text);
  return result;
}

inline std::vector<std::string> LogCapture::messages() const {
  return log_messages(text());
}

inline std::string LogCapture::all() const {
  std::string result;
  for (const auto& line : lines()) result += line.level + ": " + line.text + "\n";
  return result;
}

inline bool LogCapture::contains(const std::string& needle) const {
  for (const auto& raw : raw_lines())
    if (log_capture_detail::without_colours(raw).find(needle) != std::string::npos) return true;
  return false;
}

inline int LogCapture::count(const std::string& level, const std::string& piece) const {
  int n = 0;
  for (const auto& raw : raw_lines()) {
    const std::string line = log_capture_detail::without_colours(raw);
    if (log_capture_detail::split_line(line).level == level && line.find(piece) != std::string::npos) ++n;
  }
  return n;
}

inline void LogCapture::clear() {
  memory_->clear();
}

}  // namespace test_support
