// The queue of log lines and its controller, which moves the writing to a thread of its own.
#include "ts_include/ts_log_queue.h"

#include <thread>

#include "logger_test_support.h"

namespace logger_test {
namespace {

using QueueTest = LoggerTest;

// The queue is first driven directly with hand-made records, then through its controller, whose
// lifetime decides whether lines are written by the calling thread or by a writer thread. While a
// controller lives, finished lines go through the queue, so a test has to wait on a Sink before it
// checks what arrived. A Sink can also be blocked, which holds the writer thread inside a
// destination and leaves later lines queued. Only one controller may exist at a time, and
// destroying it brings back synchronous writing.
TsLogStream::LogRecord record(int level, const std::string& text) {
  return TsLogStream::LogRecord(level, text, true, TsLoggerList());
}

TEST_F(QueueTest, OverflowDropsTheOldestOrTheNewest) {
  // Policy 0 drops the oldest record and policy 1 refuses the new one. With 0 to 9999 queued, one
  // more push leaves "1" to "one more" under policy 0, and "0" to "9999" under policy 1.
  for (std::uint8_t policy : {0, 1}) {
    LogsQueue queue(10000, policy);
    for (int i = 0; i < 10000; ++i) queue.push(record(TsLogLvl::Info, std::to_string(i)));
    queue.push(record(TsLogLvl::Info, "one more"));
    EXPECT_EQ(queue.size(), 10000u);
    std::deque<TsLogStream::LogRecord> all;
    // The queue is already full, so there is nothing to wait for and the time is 0.
    queue.take_all(all, 0);
    ASSERT_EQ(all.size(), 10000u);
    EXPECT_EQ(queue.size(), 0u);
    if (policy == 0) {
      EXPECT_EQ(all.front().text.str(), "1");
      EXPECT_EQ(all.back().text.str(), "one more");
    } else {
      EXPECT_EQ(all.front().text.str(), "0");
      EXPECT_EQ(all.back().text.str(), "9999");
    }
  }
}

TEST_F(QueueTest, TakeAllWaitsForAPush) {
  LogsQueue queue(4, 0);
  std::thread pusher([&] { queue.push(record(TsLogLvl::Info, "late")); });
  std::deque<TsLogStream::LogRecord> out;
  // Whether the push comes before or during the wait, the record is taken (the wait is bounded).
  while (out.empty()) queue.take_all(out, 300);
  pusher.join();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().text.str(), "late");
}

TEST_F(QueueTest, RecordsMove) {
  TsLogStream::LogRecord a = record(TsLogLvl::Error, "text");
  TsLogStream::LogRecord b(std::move(a));
  EXPECT_EQ(b.text.str(), "text");
  EXPECT_EQ(b.level, TsLogLvl::Error);
  TsLogStream::LogRecord c = record(TsLogLvl::Info, "other");
  c = std::move(b);
  EXPECT_EQ(c.text.str(), "text");
}

TEST_F(QueueTest, ControllerSwitchesLinesToTheWriterThread) {
  auto defaults = std::make_shared<Sink>("default");
  auto level = std::make_shared<Sink>("level");
  auto own = std::make_shared<Sink>("own");
  auto other = std::make_shared<Sink>("other");
  TsLogStream::set_default_loggers(recorder(TsDestination::File, defaults));
  TsLogStream::set_log_level_logger(TsLogLvl::Info, recorder(TsDestination::Syslog, level));
  // Set for another level, to show that an Info line does not reach it.
  TsLogStream::set_log_level_logger(TsLogLvl::Error, recorder(TsDestination::Syslog, other));
  {
    TsLogStream::LogsQueueHandlerController controller;
    EXPECT_TRUE(TsLogStream::LogsQueueHandlerController::isAsyncLoggingEnabled());
    // Mode 1 with its own destination: on the queued path it reaches every list all the same.
    std::thread writer(
        [&] { TsLog(TsLogLvl::Info, 1, recorder(TsDestination::Syslog, own)) << "queued" << std::endl; });
    // The join proves only that the line was handed over; the waits below are for the writer
    // thread to deliver it.
    writer.join();
    ASSERT_TRUE(defaults->wait_for(1));
    ASSERT_TRUE(level->wait_for(1));
    ASSERT_TRUE(own->wait_for(1));
  }
  EXPECT_FALSE(TsLogStream::LogsQueueHandlerController::isAsyncLoggingEnabled());
  // The line's own destination comes first, then the default list, then the list of its level.
  EXPECT_EQ(journal(), (std::vector<std::string>{"own", "default", "level"}));
  EXPECT_TRUE(other->texts().empty());
  EXPECT_NE(defaults->texts()[0].find("] Info: queued\n"), std::string::npos);

  // Back to the synchronous path.
  TsLog(TsLogLvl::Info) << "sync" << std::endl;
  EXPECT_EQ(defaults->texts().size(), 2u);
}

TEST_F(QueueTest, DisabledLoggingDropsQueuedLines) {
  auto defaults = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(recorder(TsDestination::Syslog, defaults));
  {
    TsLogStream::LogsQueueHandlerController controller;
    {
      // This line is still open when logging is turned off, and it ends with the block, before
      // logging is turned on again.
      TsLog line(TsLogLvl::Info);
      line << "dropped";
      disable_logging();
    }
    enable_logging();
    TsLog(TsLogLvl::Info) << "kept" << std::endl;
    ASSERT_TRUE(defaults->wait_for(1));
  }
  ASSERT_EQ(defaults->texts().size(), 1u);
  EXPECT_NE(defaults->texts()[0].find("kept"), std::string::npos);
}

TEST_F(QueueTest, LinesStillQueuedWhenTheControllerGoesAreNeverWritten) {
  auto defaults = std::make_shared<Sink>();
  // Blocked before the first line is logged, so that the writer thread is held on "first" and the
  // next two lines stay in the queue.
  defaults->block();
  TsLogStream::set_default_loggers(recorder(TsDestination::Syslog, defaults));
  auto controller = std::make_unique<TsLogStream::LogsQueueHandlerController>();
  TsLog(TsLogLvl::Info) << "first" << std::endl;
  ASSERT_TRUE(defaults->wait_entered());  // the writer thread is inside the destination now
  TsLog(TsLogLvl::Info) << "second" << std::endl;
  TsLog(TsLogLvl::Info) << "third" << std::endl;
  // Destroyed on another thread because the writer is still blocked: a destructor waiting for it
  // here would keep release() from ever being reached.
  std::thread stopper([&] { controller.reset(); });
  while (TsLogStream::LogsQueueHandlerController::isAsyncLoggingEnabled()) std::this_thread::yield();
  // Released only once asynchronous logging is off; earlier, the writer could go on to take
  // "second" and "third".
  defaults->release();
  stopper.join();
  ASSERT_EQ(defaults->texts().size(), 1u);
  EXPECT_NE(defaults->texts()[0].find("first"), std::string::npos);
  EXPECT_EQ(logs_queue().size(), 0u);
}

using QueueDeathTest = LoggerTest;

TEST_F(QueueDeathTest, SecondControllerStopsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The statement runs in a child process, so the failed assertion ends that process and the test
  // only matches its message.
  EXPECT_DEATH(
      {
        TsLogStream::LogsQueueHandlerController first;
        TsLogStream::LogsQueueHandlerController second;
      },
      "!asyncLoggingEnabled");
}

}  // namespace
}  // namespace logger_test
