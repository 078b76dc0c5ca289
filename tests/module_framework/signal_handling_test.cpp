// Signals of a module run, in module processes: termination, faults, the pause and continue, with and
// without an agent, during hooks and after run returned.
#include "module_framework/signal_handling.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework_test_support.h"
#include "helper_process.h"
#include "module_framework/resource_lock.h"
#include "module_framework/signal_handler_guard.h"
#include "ts_include/ts_paths.h"

namespace {

using test_support::eventually;

// The children of this process that still run (zombies do not), from the process table.
std::vector<pid_t> running_children() {
  std::vector<pid_t> children;
  for (const auto& entry : boost::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file("/proc/" + name + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid() && state != 'Z') children.push_back(std::stoi(name));
  }
  return children;
}

// The state letter of a process ('T' while stopped, 'S' while it sleeps), 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat) || stat.rfind(')') == std::string::npos) return 0;
  return stat.size() > stat.rfind(')') + 2 ? stat[stat.rfind(')') + 2] : 0;
}

// Whether the thread is inside the handler that holds the threads of a paused module: the handler's
// own signal is blocked while it runs, and nothing else of the module blocks it.
bool thread_held(pid_t process, pid_t thread) {
  std::ifstream file("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, 7, "SigBlk:") != 0) continue;
    const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
    return (blocked >> (pause_hold_signal() - 1) & 1) != 0;
  }
  return false;
}

// Whether every thread of the process is held (or never takes the hold signal, as the framework's own
// threads do).
bool all_threads_held(pid_t process) {
  bool all = true;
  bool any = false;
  for (const auto& entry :
       boost::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task")) {
    any = true;
    all = all && thread_held(process, std::stoi(entry.path().filename().string()));
  }
  return any && all;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t position(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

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

  // Sends the signal (none for 0) and reads the helper's output to its end into seen; the helper's exit
  // code, or -1 when it did not exit.
  static int signal_and_wait(HelperProcess& helper, int signal, std::vector<std::string>& seen) {
    if (signal != 0) {
      EXPECT_EQ(::kill(helper.pid(), signal), 0);
    }
    helper.read_until("no such line", false, &seen);
    const int status = helper.wait().status;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The helper logged the end of a termination.
  void expect_termination_logged(const HelperProcess& helper) {
    const std::string log = read_file(log_file());
    EXPECT_NE(log.find("Info: Module was terminated. PID: " + std::to_string(helper.pid())),
              std::string::npos)
        << log;
  }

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
    std::vector<std::string> seen;
    EXPECT_EQ(signal_and_wait(helper, signal, seen), 17);
    EXPECT_TRUE(contains(seen, "RELEASE")) << "the termination hook ran";
    EXPECT_FALSE(contains(seen, "AGENT ENDED")) << "the run did not go on";
    expect_ended_by_signal(agent);
    expect_termination_logged(helper);
  }
}

TEST_F(Signals, RealSegmentationFaultEndsTheModuleWith17) {
  HelperProcess helper({"agent-fault", log_file(), "echo \"TSFD PID: $$\"; exec sleep 120"});
  ASSERT_TRUE(helper.read_until("READY ", true));
  const pid_t agent = std::stoi(helper.last_line().substr(6));
  std::vector<std::string> seen;
  EXPECT_EQ(signal_and_wait(helper, 0, seen), 17);
  EXPECT_TRUE(contains(seen, "RELEASE"));
  expect_ended_by_signal(agent);
}

// The fault handler runs on an alternate signal stack, on the main thread and on a thread that gave
// itself one as the project's threads do.
TEST_F(Signals, StackOverflowTakesTheFaultPath) {
  for (const char* where : {"main", "thread"}) {
    SCOPED_TRACE(where);
    boost::filesystem::remove(log_file());
    HelperProcess helper({"overflow", log_file(), where});
    std::vector<std::string> seen;
    EXPECT_EQ(signal_and_wait(helper, 0, seen), 17);
    EXPECT_TRUE(contains(seen, "RELEASE"));
    expect_termination_logged(helper);
  }
}

TEST_F(Signals, RefusingHookLetsTheRunGoOn) {
  HelperProcess helper({"agent-refusing", log_file(), "echo \"TSFD PID: $$\"; exec sleep 120"});
  ASSERT_TRUE(helper.read_until("READY ", true));
  const pid_t agent = std::stoi(helper.last_line().substr(6));
  std::vector<std::string> seen;
  EXPECT_EQ(signal_and_wait(helper, SIGTERM, seen), 0);
  EXPECT_TRUE(contains(seen, "AGENT ENDED"));
  EXPECT_TRUE(contains(seen, "REFUSED"));
  expect_ended_by_signal(agent);
  expect_termination_logged(helper);
}

TEST_F(Signals, StopAndContinueReachTheAgentInOrder) {
  // The agent notes the signals it gets in a file of its own (the module, paused, passes none of the
  // agent's output on); it ends after the continue. Its one sleep is started before the agent makes
  // itself known, so that a trap always finds the sleep it is to end (a sleep started after a trap
  // ran would keep the output open after the agent's end).
  const std::string notes = path("agent-notes");
  const std::string agent = "trap 'echo GOT-TSTP >> " + shell_quoted(notes) +
                            "' TSTP; trap 'echo GOT-CONT >> " + shell_quoted(notes) +
                            "; kill $p; exit 0' CONT; sleep 120 & p=$!; echo \"TSFD PID: $$\"; " +
                            "while kill -0 $p 2>/dev/null; do wait $p; done";
  HelperProcess helper({"agent", log_file(), agent});
  ASSERT_TRUE(helper.read_until("READY ", true));
  ASSERT_EQ(::kill(helper.pid(), SIGTSTP), 0);
  ASSERT_TRUE(eventually([&] { return read_file(notes) == "GOT-TSTP\n"; })) << read_file(notes);
  std::vector<std::string> seen;
  EXPECT_EQ(signal_and_wait(helper, SIGCONT, seen), 0);
  EXPECT_TRUE(contains(seen, "AGENT ENDED"));
  EXPECT_EQ(read_file(notes), "GOT-TSTP\nGOT-CONT\n");

  const std::string log = read_file(log_file());
  const std::string pid = std::to_string(helper.pid());
  const std::size_t pause = log.find("Info: Module pid: " + pid + " put on pause");
  const std::size_t resume = log.find("Info: Module pid: " + pid + " continue working");
  ASSERT_NE(pause, std::string::npos) << log;
  ASSERT_NE(resume, std::string::npos) << log;
  EXPECT_LT(pause, resume);
}

// A backup through the driver whose prepare hook has work of its own (see the helper's "run" mode).
class SignalsDuringARun : public Signals {
 protected:
  std::vector<std::string> arguments(const std::string& hook) {
    return {"run", log_file(), hook, dir_.string()};
  }
  // The file of the resource lock that the run takes.
  boost::filesystem::path lock_file() const {
    return resource_file_lock::lock_file_path(
        resource_file_lock::make_lock_name("module_framework_helper", dir_.string()));
  }
};

TEST_F(SignalsDuringARun, TerminationThatEndsTheLastHookIsCarriedOutBeforeRunReturns) {
  HelperProcess helper(arguments("stop-then-fail"));
  ASSERT_TRUE(helper.read_until("PREPARE", false));
  std::vector<std::string> seen;
  EXPECT_EQ(signal_and_wait(helper, SIGTERM, seen), 17);
  EXPECT_TRUE(contains(seen, "RELEASE")) << "the termination hook ran to its end";
  EXPECT_FALSE(contains(seen, "RUN RETURNED 6")) << "run() returned into a module under termination";
  expect_termination_logged(helper);
}

// While the module is destroyed, and once it is gone (with its signal guard), up to the end of the
// process; only while the guard lives is the logger certain to be there for the line.
TEST_F(SignalsDuringARun, TerminationAfterRunReturnedEndsTheProcessWithoutTheHook) {
  struct Case {
    const char* hook;
    const char* stage;  // the line printed at the moment the signal comes
    bool logged;
  };
  for (const Case& c : {Case{"fail", "DESTROYING", true}, Case{"fail-destroyed", "DESTROYED", false}}) {
    SCOPED_TRACE(c.hook);
    boost::filesystem::remove(log_file());
    HelperProcess helper(arguments(c.hook));
    std::vector<std::string> seen;
    ASSERT_TRUE(helper.read_until(c.stage, false, &seen));
    EXPECT_TRUE(contains(seen, "RUN RETURNED 6"));
    EXPECT_EQ(signal_and_wait(helper, SIGTERM, seen), 17);
    EXPECT_FALSE(contains(seen, "RELEASE")) << "the hook of a module being destroyed was called";
    if (c.logged) expect_termination_logged(helper);
  }
}

// A termination signal that the process sends itself just before the run hands the module back, or
// while the module is destroyed, still ends the process with 17, however soon after it the run ends.
TEST_F(SignalsDuringARun, TerminationSentAsTheRunEndsIsNotLost) {
  for (const char* hook : {"signal-then-fail", "signal-destroyed"}) {
    SCOPED_TRACE(hook);
    for (int run = 0; run < 15; ++run) {
      SCOPED_TRACE(run);
      boost::filesystem::remove(log_file());
      HelperProcess helper(arguments(hook));
      std::vector<std::string> seen;
      ASSERT_EQ(signal_and_wait(helper, 0, seen), 17);
      expect_termination_logged(helper);
      EXPECT_FALSE(boost::filesystem::exists(lock_file())) << "the termination left the lock file";
    }
  }
}

TEST_F(SignalsDuringARun, TerminationDuringALongHookStartsNoAgentAndLeavesNoChildRunning) {
  // The agent that would come next leaves a mark.
  const std::string mark = path("agent-started");
  write_file(ts_paths::tsfd_path(),
             "#!/bin/sh\n: > " + shell_quoted(mark) + "\necho \"TSFD PID: $$\"\nexec sleep 120\n");
  boost::filesystem::permissions(ts_paths::tsfd_path(), boost::filesystem::owner_all);

  // The hook ends its work and returns, and the driver's next step is the agent; or the hook runs the
  // agent itself once its work has ended, while the termination hook still waits for it.
  for (const char* hook : {"stop-then-go-on", "stop-then-agent"}) {
    SCOPED_TRACE(hook);
    HelperProcess helper(arguments(hook));
    ASSERT_TRUE(helper.read_until("PREPARE", false));
    ASSERT_TRUE(helper.read_until("CHILD ", true));
    const pid_t own_child = std::stoi(helper.last_line().substr(6));
    std::vector<std::string> seen;
    EXPECT_EQ(signal_and_wait(helper, SIGTERM, seen), 17);
    EXPECT_TRUE(contains(seen, "RELEASE"));
    EXPECT_FALSE(boost::filesystem::exists(mark)) << "an agent was started after the termination began";
    EXPECT_EQ(running_children(), std::vector<pid_t>()) << "a descendant outlived the module";
    expect_ended_by_signal(own_child);
    expect_termination_logged(helper);
  }
}

// The base termination hook cleans up only after the hook that the termination interrupted has
// returned, here one that goes on for a while on its own.
TEST_F(SignalsDuringARun, BaseTerminationHookWaitsUntilTheInterruptedHookReturned) {
  HelperProcess helper(arguments("slow-return"));
  ASSERT_TRUE(helper.read_until("PREPARE", false));
  std::vector<std::string> seen;
  EXPECT_EQ(signal_and_wait(helper, SIGTERM, seen), 17);
  ASSERT_TRUE(contains(seen, "PREPARE RETURNED"));
  ASSERT_TRUE(contains(seen, "RELEASE"));
  EXPECT_LT(position(seen, "PREPARE RETURNED"), position(seen, "RELEASE"))
      << "the release ran while the prepare hook was still at work";
  expect_termination_logged(helper);
}

// A hook that never returns keeps the clean-up from running; once the bound has passed, every
// descendant gets SIGKILL, also a shell that ignores SIGTERM, the run's work files go (the snapshot
// directory, with a tree in it) and the process ends with 17, with its line in the log.
TEST_F(SignalsDuringARun, TerminationThatOutlivesItsBoundKillsTheDescendantsAndEndsWith17) {
  HelperProcess helper(arguments("never-returns"));
  ASSERT_TRUE(helper.read_until("CHILD ", true));
  const pid_t shell = std::stoi(helper.last_line().substr(6));
  const boost::filesystem::path snapshot = dir_ / "arch.snap_dir";
  ASSERT_TRUE(boost::filesystem::is_directory(snapshot / "leveldb"));
  boost::filesystem::create_directories(snapshot / "tree" / "deeper");
  write_file((snapshot / "tree" / "deeper" / "file").string(), "x");
  boost::filesystem::create_symlink(dir_, snapshot / "tree" / "link");
  std::vector<std::string> seen;
  EXPECT_EQ(signal_and_wait(helper, SIGTERM, seen), 17);
  EXPECT_FALSE(contains(seen, "RELEASE")) << "the clean-up ran under a hook that never returned";
  EXPECT_EQ(running_children(), std::vector<pid_t>()) << "a descendant outlived the module";
  expect_ended_by_signal(shell);
  EXPECT_FALSE(boost::filesystem::exists(snapshot)) << "the work files stayed";
  EXPECT_TRUE(boost::filesystem::is_directory(dir_)) << "the removal followed a link out of the work files";
  EXPECT_FALSE(boost::filesystem::exists(lock_file())) << "the termination left the lock file";
  EXPECT_NE(read_file(log_file()).find("Error: the termination did not end within 3 seconds"),
            std::string::npos);
  expect_termination_logged(helper);
}

// Stops and continues sent without a gap, against a module whose threads keep working and starting
// threads: the last signal is a continue, so the run always comes to its own end.
TEST_F(SignalsDuringARun, StopsAndContinuesWithoutAGapNeverLeaveTheModulePaused) {
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    boost::filesystem::remove(log_file());
    HelperProcess helper(arguments("busy"));
    ASSERT_TRUE(helper.read_until("BUSY", false));
    for (int pair = 0; pair < 200; ++pair) {
      ASSERT_EQ(::kill(helper.pid(), SIGTSTP), 0);
      ASSERT_EQ(::kill(helper.pid(), SIGCONT), 0);
    }
    ASSERT_TRUE(helper.write_line("done"));
    std::vector<std::string> seen;
    ASSERT_EQ(signal_and_wait(helper, 0, seen), 6) << "the module stayed paused";
    EXPECT_TRUE(contains(seen, "RUN RETURNED 6"));
  }
}

// Threads start all the time in the module; a pause still holds every one of them, also those that
// were being started when it began.
TEST_F(SignalsDuringARun, PauseHoldsEveryThreadAlsoOnesStartedAsItBegins) {
  HelperProcess helper(arguments("busy"));
  ASSERT_TRUE(helper.read_until("BUSY", false));
  for (int pause = 0; pause < 20; ++pause) {
    SCOPED_TRACE(pause);
    ASSERT_EQ(::kill(helper.pid(), SIGTSTP), 0);
    ASSERT_TRUE(eventually([&] { return all_threads_held(helper.pid()); }));
    ASSERT_EQ(::kill(helper.pid(), SIGCONT), 0);
  }
  ASSERT_TRUE(helper.write_line("done"));
  std::vector<std::string> seen;
  EXPECT_EQ(signal_and_wait(helper, 0, seen), 6);
}

TEST_F(SignalsDuringARun, PauseHoldsTheHooksOwnWorkUntilContinue) {
  HelperProcess helper(arguments("ping"));
  ASSERT_TRUE(helper.read_until("PREPARE", false));
  ASSERT_TRUE(helper.write_line("ping"));
  ASSERT_TRUE(helper.read_until("pong", false));

  ASSERT_EQ(::kill(helper.pid(), SIGTSTP), 0);
  // The hook runs on the main thread, which is held where it is.
  ASSERT_TRUE(eventually([&] { return thread_held(helper.pid(), helper.pid()); }));
  ASSERT_TRUE(helper.write_line("ping"));
  EXPECT_TRUE(thread_held(helper.pid(), helper.pid()));
  const std::string pid = std::to_string(helper.pid());
  EXPECT_NE(read_file(log_file()).find("Info: Module pid: " + pid + " put on pause"), std::string::npos);

  ASSERT_EQ(::kill(helper.pid(), SIGCONT), 0);
  ASSERT_TRUE(helper.read_until("pong", false)) << "the held ping is answered once the module continues";
  // The held threads go on before the line is logged (one of them may have held the logger).
  std::string log;
  ASSERT_TRUE(eventually(
      [&] { return (log = read_file(log_file())).find(" continue working") != std::string::npos; }));
  EXPECT_LT(log.find("Info: Module pid: " + pid + " put on pause"),
            log.find("Info: Module pid: " + pid + " continue working"));

  ASSERT_TRUE(helper.write_line("done"));
  std::vector<std::string> seen;
  EXPECT_EQ(signal_and_wait(helper, 0, seen), 6);
  EXPECT_TRUE(contains(seen, "RUN RETURNED 6"));
}

// A pause stops every child process of the module, not only an agent that announced itself, and a
// continue resumes them.
TEST_F(SignalsDuringARun, PauseStopsAndContinueResumesEveryChild) {
  HelperProcess helper(arguments("child-then-ping"));
  ASSERT_TRUE(helper.read_until("PREPARE", false));
  ASSERT_TRUE(helper.read_until("CHILD ", true));
  const pid_t child = std::stoi(helper.last_line().substr(6));
  ASSERT_EQ(::kill(helper.pid(), SIGTSTP), 0);
  EXPECT_TRUE(eventually([&] { return process_state(child) == 'T'; }));
  ASSERT_EQ(::kill(helper.pid(), SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return process_state(child) == 'S'; }));
  // The termination ends the child; the hook returns once its input ends.
  ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
  helper.close_input();
  std::vector<std::string> seen;
  EXPECT_EQ(signal_and_wait(helper, 0, seen), 17);
  expect_ended_by_signal(child);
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
