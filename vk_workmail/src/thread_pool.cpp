#include "vk_workmail/thread_pool.h"

#include <exception>
#include <stdexcept>

#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_resources.h"

namespace vk_workmail {

ThreadPool::ThreadPool(unsigned int workers_number) {
  if (workers_number == 0) {
    throw std::runtime_error("wrong number of threads: " + quote(std::to_string(workers_number)));
  }
  workers.reserve(workers_number);
  try {
    for (unsigned int i = 0; i < workers_number; ++i) workers.emplace_back(&ThreadPool::run, this);
  } catch (...) {
    // A thread that cannot be started: the ones that run must be joined before the pool goes away.
    stop();
    join_all();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  if (!stopped) stop();
  join_all();
}

void ThreadPool::wait() {
  std::unique_lock<std::mutex> lock(done_mutex);
  done_cv.wait(lock, [this] { return completed == enqueued || stopped; });
}

void ThreadPool::stop() {
  stopped = true;
  // Taking each mutex once, never both, makes sure that a waiter that has just found its condition
  // false is asleep before the notification.
  { std::lock_guard<std::mutex> lock(tasks_mutex); }
  { std::lock_guard<std::mutex> lock(done_mutex); }
  tasks_cv.notify_all();
  done_cv.notify_all();
}

void ThreadPool::run() {
  // A task that overflows this thread's stack still takes the module's fault path.
  ts_resources::use_alternate_signal_stack();
  while (!stopped) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(tasks_mutex);
      tasks_cv.wait(lock, [this] { return !tasks.empty() || stopped; });
      if (tasks.empty() || stopped) continue;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    execute_task(task);
    if (task.failed) {
      TsLog(TsLogLvl::Error) << "void vk_workmail::ThreadPool::run()"
                             << ": Error occurred while executing the task: " << task.error << std::endl;
      failed = true;
      stop();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(done_mutex);
      ++completed;
    }
    done_cv.notify_all();
  }
}

void ThreadPool::join_all() {
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

void ThreadPool::execute_task(Task& task) {
  try {
    task.body();
  } catch (const std::exception& e) {
    task.failed = true;
    task.error = e.what();
  } catch (...) {
    // Anything else would end the process from a worker thread; it fails the task like the rest.
    task.failed = true;
    task.error = "unknown exception";
  }
}

}  // namespace vk_workmail
