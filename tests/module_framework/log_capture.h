#pragma once
// Collects the log lines written while a LogCapture lives (it becomes the only destination), so that
// tests can look at the texts without the time and level prefix.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ts_include/ts_log.h"

class LogCapture {
 public:
  struct Line {
    std::string level;  // "Error", "Warning", "Info", "Debug", ...
    std::string text;   // the text after "Level: ", without the line end
  };

  // mask: the levels to keep (Debug included by default so that Debug lines can be checked too).
  explicit LogCapture(int mask = TsLogLvl::DebugMask);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // The texts of the lines of one level, in order.
  std::vector<std::string> texts(const std::string& level) const;
  // Every captured line with its level, one per line ("Error: text"), for failure messages.
  std::string all() const;
  // Whether any captured line holds needle.
  bool contains(const std::string& needle) const;
  void clear();

 private:
  TsLogRedirect redirect_;
};
