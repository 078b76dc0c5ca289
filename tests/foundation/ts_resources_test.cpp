// The RAII owners: file descriptors, the whole-buffer write, the command pipe with its wait, joined threads
// and the scope guard.
#include "ts_include/ts_resources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using ts_resources::CommandPipe;
using ts_resources::JoinedThread;
using ts_resources::ScopeGuard;
using ts_resources::UniqueFd;

bool is_open_descriptor(int descriptor) {
  return ::fcntl(descriptor, F_GETFD) != -1;
}

int open_null() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Each way of giving the descriptor up closes it once: after the owner has let go, its number is made to
// name another open file, which must still be open when every owner is gone.
TEST(UniqueFd, ClosesItsDescriptorExactlyOnceOnEveryPath) {
  struct Case {
    const char* name;
    // Leaves the descriptor held by `owner` closed (or, for release, hands it back to be closed here).
    std::function<void(UniqueFd& owner)> let_go;
  };
  const std::vector<Case> cases{
      {"close", [](UniqueFd& owner) { EXPECT_TRUE(owner.close()); }},
      {"reset", [](UniqueFd& owner) { owner.reset(); }},
      {"reset to another", [](UniqueFd& owner) { owner.reset(open_null()); }},
      {"moved to an owner that ends", [](UniqueFd& owner) { UniqueFd taken(std::move(owner)); }},
      {"assigned over", [](UniqueFd& owner) { owner = UniqueFd(open_null()); }},
      {"released", [](UniqueFd& owner) { ::close(owner.release()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int spare = open_null();
    ASSERT_GE(spare, 0);
    int number = -1;
    {
      UniqueFd owner(open_null());
      number = owner.get();
      ASSERT_TRUE(owner.valid());
      c.let_go(owner);
      EXPECT_NE(owner.get(), number);
      EXPECT_FALSE(is_open_descriptor(number));
      // The number is in use again when the owner ends.
      ASSERT_EQ(::dup2(spare, number), number);
    }
    EXPECT_TRUE(is_open_descriptor(number)) << "closed a second time";
    ::close(number);
    ::close(spare);
  }
}

TEST(UniqueFd, ClosingKeepsErrnoAndReportsFailure) {
  {
    // A close that fails (the descriptor went behind the owner's back) leaves errno alone in reset.
    UniqueFd owner(open_null());
    ASSERT_TRUE(owner.valid());
    ::close(owner.get());
    errno = ENOENT;
    owner.reset();
    EXPECT_EQ(errno, ENOENT) << "an error path would report the wrong error";
  }
  {
    UniqueFd owner(open_null());
    ::close(owner.get());
    EXPECT_FALSE(owner.close());
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(owner.valid());
  }
  UniqueFd empty;
  EXPECT_FALSE(empty.close());
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(UniqueFd(-5).valid());
}

void ignore_signal(int) {}

// A pipe of one page whose reader signals the writer after every small read: the writer's writes come
// back short or with EINTR, and every byte must still arrive once, in order, with errno as it was.
TEST(WriteAll, GoesOnAfterShortWritesAndInterruptions) {
  struct sigaction interrupt {};
  interrupt.sa_handler = ignore_signal;  // no SA_RESTART: a blocked write comes back
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &previous), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  ::fcntl(write_end.get(), F_SETPIPE_SZ, 4096);
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  int result = -1;
  int errno_after = 0;
  std::thread writer([&] {
    errno = EDOM;
    result = ts_resources::write_all(write_end.get(), sent.data(), sent.size());
    errno_after = errno;
    write_end.reset();
  });
  std::string received;
  char chunk[512];
  for (ssize_t got; (got = ::read(read_end.get(), chunk, sizeof chunk)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ADD_FAILURE() << std::strerror(errno);
      break;
    }
    received.append(chunk, static_cast<std::size_t>(got));
    pthread_kill(writer.native_handle(), SIGUSR1);
  }
  writer.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(errno_after, EDOM);
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes, or not in order";

  // A write that fails gives its error, errno untouched.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  UniqueFd closed_reader(ends[1]);
  const auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
  errno = EDOM;
  EXPECT_EQ(ts_resources::write_all(closed_reader.get(), "x", 1), EPIPE);
  EXPECT_EQ(errno, EDOM);
  std::signal(SIGPIPE, previous_pipe);
}

TEST(CommandPipe, WaitReportsTheStatusOfTheCommand) {
  struct Case {
    const char* command;
    std::string output;
    bool exited;
    int number;  // the exit code, or the signal
  };
  const std::vector<Case> cases{
      {"echo one; echo two", "one\ntwo\n", true, 0},
      {"echo partial; exit 3", "partial\n", true, 3},
      {"kill -TERM $$", "", false, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    CommandPipe pipe(c.command, "r");
    ASSERT_TRUE(pipe.is_open());
    std::string output;
    char buffer[256];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
      output.append(buffer, count);
    EXPECT_EQ(output, c.output);
    const int status = pipe.wait();
    EXPECT_EQ(pipe.get(), nullptr);
    EXPECT_EQ(pipe.wait(), status) << "a second wait reports the same status";
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.number);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.number);
    }
  }
}

TEST(CommandPipe, AStreamNobodyWaitedForIsWaitedForWhenItEnds) {
  pid_t shell = 0;
  {
    CommandPipe pipe("echo $$", "r");
    ASSERT_TRUE(pipe.is_open());
    ASSERT_EQ(std::fscanf(pipe.get(), "%d", &shell), 1);
    ASSERT_GT(shell, 0);
  }
  // Reaped already: the child is no longer ours to wait for.
  errno = 0;
  EXPECT_EQ(::waitpid(shell, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A CommandPipe's shell that has ended and is not yet waited for is left alone; any other ended child
// (an orphan a subreaper adopted, here a child forked by the test) is reaped.
TEST(CommandPipe, OnlyChildrenNoPipeWaitsForAreReaped) {
  CommandPipe pipe("echo $$; exec 1>&-; exit 3", "r");
  ASSERT_TRUE(pipe.is_open());
  pid_t shell = 0;
  ASSERT_EQ(std::fscanf(pipe.get(), "%d", &shell), 1);
  const pid_t other = ::fork();
  if (other == 0) ::_exit(0);
  ASSERT_GT(other, 0);
  // Both have ended once they can be waited for without reaping them.
  for (const pid_t child : {shell, other}) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  }
  const pid_t exited[] = {shell, other};
  EXPECT_EQ(ts_resources::reap_children_not_waited_for(exited, 2), 1u);
  errno = 0;
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  const int status = pipe.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(CommandPipe, WritesToTheCommand) {
  CommandPipe pipe("read line && test \"$line\" = hello", "w");
  ASSERT_TRUE(pipe.is_open());
  ASSERT_NE(std::fputs("hello\n", pipe.get()), EOF);
  const int status = pipe.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The mask and the ignored signals of the command, from its process status: (SigBlk, SigIgn).
std::pair<unsigned long long, unsigned long long> signal_state_of_command() {
  CommandPipe pipe("grep -E '^Sig(Blk|Ign):' /proc/self/status", "r");
  EXPECT_TRUE(pipe.is_open());
  std::pair<unsigned long long, unsigned long long> state{~0ULL, ~0ULL};
  char line[128];
  while (pipe.is_open() && std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    const std::string text(line);
    const unsigned long long value = std::stoull(text.substr(text.find(':') + 1), nullptr, 16);
    (text.compare(0, 6, "SigBlk") == 0 ? state.first : state.second) = value;
  }
  EXPECT_EQ(pipe.wait(), 0);
  return state;
}

unsigned long long bit(int signal) {
  return 1ULL << (signal - 1);
}

// A module blocks its stop, continue and termination signals in every thread; the commands it starts
// must still stop, continue and end by them, whatever the starting thread blocks or ignores.
TEST(CommandPipe, TheCommandStartsWithNoSignalBlockedAndTheModulesSignalsAtTheirDefault) {
  std::pair<unsigned long long, unsigned long long> seen;
  std::thread([&seen] {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGTERM, SIGTSTP, SIGCONT}) sigaddset(&blocked, signal);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGTSTP, &ignore, &previous), 0);
    seen = signal_state_of_command();
    ::sigaction(SIGTSTP, &previous, nullptr);
  }).join();
  EXPECT_EQ(seen.first, 0u) << std::hex << seen.first;
  EXPECT_EQ(seen.second & (bit(SIGINT) | bit(SIGTERM) | bit(SIGTSTP) | bit(SIGCONT) | bit(SIGPIPE)), 0u)
      << std::hex << seen.second;
}

// The thread runs until the exception has begun to leave the scope: without the join, the process would
// end there.
TEST(JoinedThread, IsJoinedWhenAnExceptionLeavesTheScope) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  try {
    JoinedThread worker([&] {
      while (!release) std::this_thread::yield();
      finished = true;
    });
    ScopeGuard let_go([&release] { release = true; });  // ends before the worker is joined
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(finished);
}

TEST(JoinedThread, JoinsOnceAndBeforeTakingAnotherThread) {
  std::atomic<int> runs{0};
  JoinedThread worker([&runs] { ++runs; });
  worker.join();
  EXPECT_FALSE(worker.joinable());
  EXPECT_EQ(runs, 1);
  worker.join();  // nothing left to join
  std::atomic<bool> first_done{false};
  worker = JoinedThread([&first_done] { first_done = true; });
  worker = JoinedThread([] {});
  EXPECT_TRUE(first_done) << "the thread assigned over was not joined first";
}

TEST(ScopeGuard, RunsOnEveryWayOutUnlessDismissed) {
  struct Case {
    const char* name;
    bool dismiss;
    bool throws;
    int runs;
  };
  const std::vector<Case> cases{
      {"end of scope", false, false, 1},
      {"exception", false, true, 1},
      {"dismissed", true, false, 0},
      {"dismissed, then an exception", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    try {
      ScopeGuard guard([&runs] { ++runs; });
      if (c.dismiss) guard.dismiss();
      if (c.throws) throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, c.runs);
  }
}

}  // namespace
