#pragma once
// The bounded queue of finished lines that the writer thread of the asynchronous logger empties.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "ts_include/ts_log.h"

class LogsQueue {
 public:
  // overflow_policy 0 drops the oldest record to make room, 1 drops the new record.
  LogsQueue(std::size_t capacity, std::uint8_t overflow_policy);
  LogsQueue(const LogsQueue&) = delete;
  LogsQueue& operator=(const LogsQueue&) = delete;
  ~LogsQueue();

  void push(TsLogStream::LogRecord&& record);
  // Waits at most `timeout_ms` when the queue is empty, then moves everything queued into `out`.
  void take_all(std::deque<TsLogStream::LogRecord>& out, long timeout_ms);
  void wake_all();
  std::size_t size() const;

 private:
  std::deque<TsLogStream::LogRecord> records_;
  std::uint8_t overflow_policy_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
};

// The process's queue: capacity 10000, the oldest record dropped on overflow.
LogsQueue& logs_queue();
