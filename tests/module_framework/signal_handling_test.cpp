#include "module_framework/signal_handling.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "framework_test_support.h"
#include "helper_process.h"
#include "module_framework/signal_handler_guard.h"

namespace {

class Signals : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    // Descendants of the helper come back to the test when the helper ends, so that their end can be
    // seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    FrameworkTest::TearDown();
  }
  std::string log_file() { return path("helper.log"); }

  // The agent sleeps far longer than any test runs, so only a signal can have ended it. Either the
  // helper reaped it already, or it came back here as the helper's orphan.
  static void expect_ended_by_signal(pid_t agent) {
    int status = 0;
    const pid_t reaped = ::waitpid(agent, &status, WNOHANG);
    if (reaped == agent) {
      EXPECT_TRUE(WIFSIGNALED(status)) << status;
    } else {
      EXPECT_EQ(reaped, -1) << "the agent is still running";
      EXPECT_EQ(errno, ECHILD);
      EXPECT_NE(::kill(agent, 0), 0);
    }
  }
};

TEST_F(Signals, TerminationEndsTheAgentRunsTheHookAndExitsWith17) {
  for (int signal : {SIGTERM, SIGINT, SIGSEGV}) {
    SCOPED_TRACE(signal);
    boost::filesystem::remove(log_file());
    // A stand-in agent: prints its process id, then sleeps (bounded, so that a missed signal shows as a
    // failure instead of a hang).
    HelperProcess helper({"agent", log_file(), "echo \"TSFD PID: $$\"; exec sleep 120"});
    ASSERT_TRUE(helper.read_until("READY ", true));
    const pid_t agent = std::stoi(helper.last_line().substr(6));
    ASSERT_EQ(::kill(helper.pid(), signal), 0);

    std::vector<std::string> seen;
    helper.read_until("no such line", false, &seen);
    const int status = helper.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 17);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "RELEASE"), seen.end()) << "the termination hook ran";
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "AGENT ENDED"), seen.end()) << "the run did not go on";
    expect_ended_by_signal(agent);
    const std::string log = read_file(log_file());
    EXPECT_NE(log.find("Info: Module was terminated. PID: " + std::to_string(helper.pid())),
              std::string::npos)
        << log;
  }
}

TEST_F(Signals, RealSegmentationFaultEndsTheModuleWith17) {
  HelperProcess helper({"agent-fault", log_file(), "echo \"TSFD PID: $$\"; exec sleep 120"});
  ASSERT_TRUE(helper.read_until("READY ", true));
  const pid_t agent = std::stoi(helper.last_line().substr(6));
  std::vector<std::string> seen;
  helper.read_until("no such line", false, &seen);
  const int status = helper.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 17);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "RELEASE"), seen.end());
  expect_ended_by_signal(agent);
}

TEST_F(Signals, RefusingHookLetsTheRunGoOn) {
  HelperProcess helper({"agent-refusing", log_file(), "echo \"TSFD PID: $$\"; exec sleep 120"});
  ASSERT_TRUE(helper.read_until("READY ", true));
  const pid_t agent = std::stoi(helper.last_line().substr(6));
  ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
  std::vector<std::string> seen;
  ASSERT_TRUE(helper.read_until("AGENT ENDED", false, &seen));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "REFUSED"), seen.end());
  const int status = helper.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_ended_by_signal(agent);
  EXPECT_NE(read_file(log_file()).find("Module was terminated. PID: "), std::string::npos);
}

TEST_F(Signals, StopAndContinueReachTheAgentInOrder) {
  // The agent reports the signals it gets; it ends after the continue.
  const std::string agent =
      "trap 'echo GOT-TSTP' TSTP; trap 'echo GOT-CONT; kill $p; exit 0' CONT; echo \"TSFD PID: $$\"; "
      "while :; do sleep 120 & p=$!; wait $p; kill $p 2>/dev/null; done";
  HelperProcess helper({"agent", log_file(), agent});
  ASSERT_TRUE(helper.read_until("READY ", true));
  std::vector<std::string> seen;
  ASSERT_EQ(::kill(helper.pid(), SIGTSTP), 0);
  ASSERT_TRUE(helper.read_until("AGENT GOT-TSTP", false, &seen));
  ASSERT_EQ(::kill(helper.pid(), SIGCONT), 0);
  ASSERT_TRUE(helper.read_until("AGENT GOT-CONT", false, &seen));
  ASSERT_TRUE(helper.read_until("AGENT ENDED", false, &seen));
  const int status = helper.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> agent_lines;
  for (const std::string& line : seen)
    if (line == "AGENT GOT-TSTP" || line == "AGENT GOT-CONT") agent_lines.push_back(line);
  EXPECT_EQ(agent_lines, (std::vector<std::string>{"AGENT GOT-TSTP", "AGENT GOT-CONT"}));

  const std::string log = read_file(log_file());
  const std::string pid = std::to_string(helper.pid());
  const std::size_t pause = log.find("Info: Module pid: " + pid + " put on pause");
  const std::size_t resume = log.find("Info: Module pid: " + pid + " continue working");
  ASSERT_NE(pause, std::string::npos) << log;
  ASSERT_NE(resume, std::string::npos) << log;
  EXPECT_LT(pause, resume);
}

TEST(SignalGuard, BrokenPipeFailsTheWriteInsteadOfEndingTheModule) {
  TestModule module;
  {
    SignalHandlerGuard guard(&module);
    EXPECT_EQ(signal_target_module.load(), &module);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const char byte = 'x';
    errno = 0;
    EXPECT_EQ(::write(ends[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[1]);
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    EXPECT_NE(current.sa_handler, SIG_IGN) << "children must start with the default disposition";
  }
  for (int signal : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << signal;
  }
  EXPECT_EQ(signal_target_module.load(), nullptr);
}

TEST(SignalGuard, NestedGuardsHandTheTargetBack) {
  TestModule outer_module;
  TestModule inner_module;
  SignalHandlerGuard outer(&outer_module);
  {
    SignalHandlerGuard inner(&inner_module);
    EXPECT_EQ(signal_target_module.load(), &inner_module);
  }
  EXPECT_EQ(signal_target_module.load(), &outer_module);
  struct sigaction current {};
  ::sigaction(SIGTERM, nullptr, &current);
  EXPECT_NE(current.sa_handler, SIG_DFL) << "the outer guard still holds the handlers";
}

TEST(SignalGuard, PauseAndContinueWithoutAgent) {
  TestModule module;
  EXPECT_EQ(module.signal_tsfd(SIGCONT), 0);
  std::thread paused([&module] { module.pause_work(); });
  while (!module.is_paused()) std::this_thread::yield();
  module.continue_work();
  paused.join();
  EXPECT_FALSE(module.is_paused());
}

}  // namespace
