#pragma once
// A fixed number of worker threads working off one first-in-first-out task queue. The first task that
// ends with an exception stops the pool: tasks still queued are dropped and has_failed() tells it.
// One owner thread constructs the pool, queues tasks, waits, asks has_failed() and destroys it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vk_workmail {

class ThreadPool {
 public:
  struct Task {
    std::function<void()> body;
    bool failed = false;
    std::string error;  // text of the exception the body threw
  };

  // Starts that many workers; 0 throws std::runtime_error.
  explicit ThreadPool(unsigned int workers_number);
  // Stops the pool unless it is stopped, then joins the workers: running tasks end, queued ones never run.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ThreadPool(ThreadPool&&) = delete;
  ThreadPool& operator=(ThreadPool&&) = delete;

  // Queues the callable bound to the arguments; ignored once the pool is stopped.
  template <class Callable, class... Arguments>
  void enqueue(Callable&& callable, Arguments&&... arguments) {
    if (stopped) return;
    // Counted before it is queued, so that no task is ever in the queue uncounted.
    ++enqueued;
    std::lock_guard<std::mutex> lock(tasks_mutex);
    tasks.push_back(
        Task{std::bind(std::forward<Callable>(callable), std::forward<Arguments>(arguments)...), false, {}});
    tasks_cv.notify_one();
  }

  // Blocks until every accepted task has completed or the pool has stopped.
  void wait();
  bool has_failed() const { return failed; }
  // No new task is accepted; workers leave after their current task.
  void stop();

 private:
  void run();
  void join_all();
  static void execute_task(Task& task);

  std::vector<std::thread> workers;
  std::deque<Task> tasks;
  std::condition_variable tasks_cv;
  std::mutex tasks_mutex;
  std::atomic<std::size_t> enqueued{0};
  std::atomic<std::size_t> completed{0};  // bodies that returned without an exception
  std::condition_variable done_cv;
  std::mutex done_mutex;
  std::atomic<bool> stopped{false};
  std::atomic<bool> failed{false};
};

}  // namespace vk_workmail
