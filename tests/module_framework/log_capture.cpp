/*
 * Keeps raw log lines in one process-wide buffer and splits them into level and text only when
 * they are read. The constructor first makes a CaptureLogger the log destination and then empties
 * the buffer. lines() works on the buffer under captured_mutex, and the other readers build on
 * lines(). As the buffer is shared, creating a second LogCapture also drops what the first one had
 * collected.
 */
#include "log_capture.h"

#include <utility>

namespace {

std::mutex captured_mutex;
std::vector<std::string> captured;

class CaptureLogger : public TsDestination::TsLogger {
 public:
  CaptureLogger() : TsLogger(TsDestination::Server) {}

 protected:
  int write_log_impl(const ts_unistring_t& text) override {
    std::lock_guard<std::mutex> lock(captured_mutex);
    captured.push_back(text);
    return 0;
  }
};

LogCapture::Line split_line(const std::string& raw) {
  // "[date time] name[pid] Level: text\n"; the program name part is absent when no name is set.
  // Only the line end of the statement goes; a line feed inside the text stays.
  std::string line = raw;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  const std::size_t end_of_time = line.find("] ");
  std::size_t position = end_of_time == std::string::npos ? 0 : end_of_time + 2;
  // In "[d t] app[7] Error: a: b" the first ": " after the time ends the level, so the text is "a:
  // b"; "app[7] Error" is then cut at its last blank to "Error".
  const std::size_t colon = line.find(": ", position);
  // Such a line gets an empty level and keeps its time prefix in the text.
  if (colon == std::string::npos) return {"", line};
  std::string level = line.substr(position, colon - position);
  const std::size_t blank = level.rfind(' ');
  if (blank != std::string::npos) level = level.substr(blank + 1);
  return {level, line.substr(colon + 2)};
}

}  // namespace

LogCapture::LogCapture(int mask) : redirect_(std::make_shared<CaptureLogger>(), mask) { clear(); }

LogCapture::~LogCapture() = default;

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(captured_mutex);
  std::vector<Line> result;
  for (const auto& raw : captured) result.push_back(split_line(raw));
  return result;
}

std::vector<std::string> LogCapture::texts(const std::string& level) const {
  std::vector<std::string> result;
  // lines() locks captured_mutex itself; holding it here as well would deadlock, as the mutex is
  // not recursive.
  for (const auto& line : lines())
    if (line.level == level) result.push_back(line.text);
  return result;
}

std::string LogCapture::all() const {
  std::string result;
  for (const auto& line : lines()) result += line.level + ": " + line.text + "\n";
  return result;
}

bool LogCapture::contains(const std::string& needle) const {
  for (const auto& line : lines())
    if (line.text.find(needle) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(captured_mutex);
  captured.clear();
}
