// The thread pool of the user walks: workers, queue order, the first failure and what it stops.
#include "vk_workmail/thread_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"

namespace {

using test_support::LogCapture;
using vk_workmail::ThreadPool;

// Drives the pool through enqueue, wait, has_failed and destruction, with lambdas that record what
// ran in locals of the test. Tests that count log lines attach a LogCapture before the pool
// exists, then look for this prefix followed by the text of the exception. Where a test must show
// that a task never ran, it destroys the pool first and reads the counters afterwards.
const std::string failure_line =
    "void vk_workmail::ThreadPool::run(): Error occurred while executing the task: ";

// Opens once `count` parties have arrived; every arrival waits for that.
class Barrier {
 public:
  // The count must equal the number of arrivals: with 3, the third one brings remaining_ to 0 and
  // frees the others. A further arrival would make it -1 and wait forever, so a barrier serves one
  // round only.
  explicit Barrier(int count) : remaining_(count) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--remaining_ == 0) {
      cv_.notify_all();
      return;
    }
    // The predicate keeps a spurious wakeup from letting a party through early.
    cv_.wait(lock, [this] { return remaining_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int remaining_;
};

TEST(ThreadPool, ZeroWorkersAreRefused) {
  try {
    ThreadPool pool(0);
    FAIL() << "a pool without workers was made";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "wrong number of threads: \"0\"");
  }
}

TEST(ThreadPool, WaitWithoutTasksReturnsAtOnce) {
  ThreadPool pool(2);
  pool.wait();
  EXPECT_FALSE(pool.has_failed());
}

struct RunCase {
  unsigned workers;
  int tasks;
};

class ThreadPoolRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(ThreadPoolRuns, EveryTaskOnTheGivenWorkers) {
  std::mutex mutex;
  std::multiset<int> seen;
  std::set<std::thread::id> threads;
  // A task that overflows its stack must still reach the module's fault handler.
  int without_signal_stack = 0;
  // Declared after the locals the tasks capture by reference, so it is destroyed before them.
  ThreadPool pool(GetParam().workers);
  for (int i = 0; i < GetParam().tasks; ++i) {
    pool.enqueue(
        [&](int value) {
          stack_t signal_stack{};
          // With a null first argument sigaltstack only reports the calling thread's stack, so the
          // query has to run inside the task. SS_DISABLE means that the thread has none.
          const bool has_signal_stack =
              ::sigaltstack(nullptr, &signal_stack) == 0 && (signal_stack.ss_flags & SS_DISABLE) == 0;
          std::lock_guard<std::mutex> lock(mutex);
          seen.insert(value);
          threads.insert(std::this_thread::get_id());
          if (!has_signal_stack) ++without_signal_stack;
        },
        i);
  }
  pool.wait();
  EXPECT_FALSE(pool.has_failed());
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(GetParam().tasks));
  // The size alone would still match if one task were lost and another ran twice; the multiset
  // shows that as counts 0 and 2.
  for (int i = 0; i < GetParam().tasks; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
  // Only an upper bound holds: with 3 workers and 2 tasks at most two ids appear, and one quick
  // worker may take several tasks.
  EXPECT_LE(threads.size(), GetParam().workers);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(without_signal_stack, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadPoolRuns,
                         ::testing::Values(RunCase{1, 1}, RunCase{1, 20}, RunCase{3, 2}, RunCase{3, 50},
                                           RunCase{8, 400}));

TEST(ThreadPool, AllWorkersRunAtTheSameTime) {
  constexpr unsigned workers = 4;
  // Every task blocks until four have arrived, so a pool running fewer at once would hang here
  // instead of failing an expectation.
  Barrier all_running(workers);
  ThreadPool pool(workers);
  for (unsigned i = 0; i < workers; ++i) pool.enqueue([&] { all_running.arrive_and_wait(); });
  pool.wait();
  EXPECT_FALSE(pool.has_failed());
}

TEST(ThreadPool, OneWorkerKeepsTheQueueOrder) {
  // Needs no mutex, as the single worker alone appends and the test reads it after wait().
  std::vector<int> order;
  ThreadPool pool(1);
  for (int i = 0; i < 10; ++i) pool.enqueue([&order, i] { order.push_back(i); });
  pool.wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ThreadPool, FirstFailureDropsTheQueuedTasks) {
  test_support::LogCapture log;
  std::atomic<int> ran{0};
  auto pool = std::make_unique<ThreadPool>(1);
  pool->enqueue([] { throw std::runtime_error("boom"); });
  pool->enqueue([&] { ++ran; });
  pool->enqueue([&] { ++ran; });
  pool->wait();
  EXPECT_TRUE(pool->has_failed());
  pool.reset();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(log.count("Error", failure_line + "boom"), 1) << log.text();
}

TEST(ThreadPool, RunningTaskEndsAfterAFailureAndNothingStartsAfterIt) {
  std::atomic<bool> finished_late{false};
  std::atomic<bool> started_after{false};
  test_support::LogCapture log;
  auto pool = std::make_unique<ThreadPool>(2);
  // The task goes through this reference because unique_ptr::reset() clears pool before it deletes
  // the object, while the task may still be using it.
  ThreadPool& shared = *pool;
  // Busy until the pool has stopped: wait() from inside a running task returns only then.
  pool->enqueue([&] {
    shared.wait();
    finished_late = true;
  });
  pool->enqueue([] { throw std::logic_error("second worker failed"); });
  pool->enqueue([&] { started_after = true; });
  pool->wait();
  EXPECT_TRUE(pool->has_failed());
  // Both flags are read after destruction, so a task still running when wait() returned has had
  // its end.
  pool.reset();
  EXPECT_TRUE(finished_late);
  EXPECT_FALSE(started_after);
  EXPECT_EQ(log.count("Error", failure_line + "second worker failed"), 1);
}

TEST(ThreadPool, EveryFailingTaskWritesItsLine) {
  constexpr unsigned workers = 3;
  // Holds each task until all three are running; otherwise the first throw could drop the ones
  // still queued and their lines would be missing.
  Barrier all_running(workers);
  test_support::LogCapture log;
  {
    ThreadPool pool(workers);
    for (unsigned i = 0; i < workers; ++i) {
      pool.enqueue([&all_running, i] {
        all_running.arrive_and_wait();
        throw std::runtime_error("task " + std::to_string(i));
      });
    }
    pool.wait();
    EXPECT_TRUE(pool.has_failed());
  }
  for (unsigned i = 0; i < workers; ++i)
    EXPECT_EQ(log.count("Error", failure_line + "task " + std::to_string(i)), 1);
}

TEST(ThreadPool, DestroyingWithoutWaitEndsTheRunningTaskOnly) {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> first_done{false};
  std::atomic<int> ran{0};
  auto pool = std::make_unique<ThreadPool>(1);
  ThreadPool& shared = *pool;
  pool->enqueue([&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      started = true;
    }
    cv.notify_one();
    shared.wait();  // returns once the destructor has stopped the pool
    first_done = true;
  });
  pool->enqueue([&] { ++ran; });
  pool->enqueue([&] { ++ran; });
  {
    // Makes sure the first task is running before the reset; otherwise it could be dropped with
    // the queue and first_done would stay false.
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return started; });
  }
  pool.reset();
  EXPECT_TRUE(first_done);
  EXPECT_EQ(ran, 0);
}

TEST(ThreadPool, TasksAfterAFailureAreIgnored) {
  test_support::LogCapture log;
  std::atomic<bool> ran{false};
  auto pool = std::make_unique<ThreadPool>(1);
  pool->enqueue([] { throw std::runtime_error("first"); });
  // Waiting here puts the next enqueue after the failure, not in a race with it.
  pool->wait();
  ASSERT_TRUE(pool->has_failed());
  pool->enqueue([&] { ran = true; });
  pool->wait();
  pool.reset();
  EXPECT_FALSE(ran);
}

TEST(ThreadPool, ExceptionOfAnyTypeFailsThePool) {
  test_support::LogCapture log;
  ThreadPool pool(1);
  // An int has no what(), so the log line carries a fixed text instead.
  pool.enqueue([] { throw 42; });
  pool.wait();
  EXPECT_TRUE(pool.has_failed());
  EXPECT_EQ(log.count("Error", failure_line + "unknown exception"), 1) << log.text();
}

}  // namespace
