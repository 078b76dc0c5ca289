/*
 * Hands finished log lines from the threads that produce them to a background thread that writes
 * them. write_async turns a line into a record and pushes it on a bounded queue, and
 * logs_queue_handler takes the whole queue at once and passes each record to its destinations.
 * Constructing the controller starts the thread and then switches the line writer to the queue;
 * destroying it undoes this in the opposite order. The atomic flag asyncLoggingEnabled keeps the
 * handler's loops running.
 */
#include "ts_include/ts_log_queue.h"

#include <chrono>

#include "ts_log_internal.h"

namespace {

std::atomic<bool> asyncLoggingEnabled{false};

void logs_queue_handler(TsLogStream::LogsQueueHandlerController* /*controller*/) {
  while (asyncLoggingEnabled.load()) {
    std::deque<TsLogStream::LogRecord> batch;
    // Waits outside the logger mutex, so an idle handler does not hold up a change of
    // destinations.
    logs_queue().take_all(batch, 300);
    // Held for the whole batch, because the two lists below are references that a rebuild under
    // the same mutex would change.
    std::lock_guard<std::recursive_mutex> lock(ts_log_state::logger_mutex());
    const TsLoggerList& defaults = ts_log_state::default_loggers();
    const auto& levels = ts_log_state::level_loggers();
    // The flag is tested before each record, so a stop discards the rest of the batch.
    while (asyncLoggingEnabled.load() && !batch.empty()) {
      TsLogStream::LogRecord record = std::move(batch.front());
      batch.pop_front();
      const std::string text = record.text.str();
      // Keys are level masks: for level 4 and keys 1 and 6, key 1 is skipped and key 6 matches, as
      // 6 & 4 is not 0.
      auto first = levels.begin();
      while (first != levels.end() && (first->first & record.level) == 0) ++first;
      ts_log_detail::write_to_loggers(text, record.level, record.extra_loggers, record.colored);
      // These destinations belong to this record alone, so they are flushed now; the shared ones
      // are flushed once per batch.
      ts_log_detail::flush_loggers(record.extra_loggers);
      ts_log_detail::write_to_loggers(text, record.level, defaults, record.colored);
      for (auto it = first; it != levels.end(); ++it) {
        if ((it->first & record.level) != 0 && !it->second.empty()) {
          ts_log_detail::write_to_loggers(text, record.level, it->second, record.colored);
        }
      }
    }
    ts_log_detail::flush_loggers(defaults);
    for (const auto& entry : levels) ts_log_detail::flush_loggers(entry.second);
  }
}

}  // namespace

LogsQueue& logs_queue() {
  // Never deleted, so threads that still log during static destruction find a live queue.
  static LogsQueue* instance = new LogsQueue(10000, 0);
  return *instance;
}

LogsQueue::LogsQueue(std::size_t capacity, std::uint8_t overflow_policy)
    : overflow_policy_(overflow_policy), capacity_(capacity) {}

LogsQueue::~LogsQueue() {
  wake_all();
}

void LogsQueue::push(TsLogStream::LogRecord&& record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool take = true;
    if (records_.size() >= capacity_) {
      // With capacity 3 and a, b, c queued, pushing d leaves a, b, c under policy 1 and b, c, d
      // under any other.
      if (overflow_policy_ == 1) {
        take = false;
      } else if (!records_.empty()) {
        records_.pop_front();
      } else {
        take = false;  // a queue of capacity 0 holds nothing
      }
    }
    if (take) records_.push_back(std::move(record));
  }
  condition_.notify_one();
}

void LogsQueue::take_all(std::deque<TsLogStream::LogRecord>& out, long timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A single wait without a loop: a timeout or an early wake returns an empty batch, which callers
  // must accept.
  if (records_.empty()) condition_.wait_for(lock, std::chrono::milliseconds(timeout_ms));
  // The swap keeps the lock short, but whatever out held goes into the queue, so callers pass an
  // empty deque.
  records_.swap(out);
}

void LogsQueue::wake_all() {
  condition_.notify_all();
}

std::size_t LogsQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

TsLogStream::LogRecord::LogRecord(int record_level, const std::string& line_text, bool record_colored,
                                  TsLoggerList&& loggers)
    : level(record_level), text(line_text), colored(record_colored), extra_loggers(std::move(loggers)) {}

TsLogStream::LogRecord::LogRecord(LogRecord&& other) noexcept
    : level(other.level), colored(other.colored), extra_loggers(std::move(other.extra_loggers)) {
  text.swap(other.text);
}

TsLogStream::LogRecord& TsLogStream::LogRecord::operator=(LogRecord&& other) noexcept {
  level = other.level;
  colored = other.colored;
  text.swap(other.text);
  extra_loggers = std::move(other.extra_loggers);
  return *this;
}

void TsLogStream::write_async() {
  if (!ts_log_state::logging_enabled()) return;
  logs_queue().push(LogRecord(level_, text_.str(), colored_, std::move(extra_loggers_)));
}

TsLogStream::LogsQueueHandlerController::LogsQueueHandlerController() {
  TS_LOG_ASSERT(!asyncLoggingEnabled);
  // Set before the thread starts, or its loop could end at once.
  asyncLoggingEnabled.store(true);
  handler_ = std::thread(logs_queue_handler, this);
  ts_log_detail::set_async_writer_index(1);
}

TsLogStream::LogsQueueHandlerController::~LogsQueueHandlerController() {
  // New lines go back to the synchronous writer before the handler is stopped.
  ts_log_detail::set_async_writer_index(0);
  asyncLoggingEnabled.store(false);
  logs_queue().wake_all();
  if (handler_.joinable()) handler_.join();
  std::deque<LogRecord> dropped;  // lines still queued are never written
  // The shared queue outlives the controller, so it is emptied here to keep old lines from a later
  // handler.
  logs_queue().take_all(dropped, 0);
}

bool TsLogStream::LogsQueueHandlerController::isAsyncLoggingEnabled() {
  return asyncLoggingEnabled.load();
}
