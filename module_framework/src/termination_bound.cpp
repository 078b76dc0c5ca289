#include "termination_bound.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "module_framework/module_exit_codes.h"
#include "module_framework/termination.h"
#include "process_table.h"
#include "signal_safe.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_log_destination.h"
#include "ts_include/ts_resources.h"

using process_table::kill_running_descendants;
using signal_safe::current_thread_id;
using signal_safe::futex;
using signal_safe::monotonic_ns;
using signal_safe::nanoseconds_per_second;
using signal_safe::with_number;

namespace {

// Rounds of SIGKILL at the bound before the process ends in any case (process_table::look_again_ns apart).
constexpr unsigned bound_kill_rounds = 100;

// The lock file of a run, with a descriptor of its own that stays open until the process ends, so that
// its inode cannot be reused for another file meanwhile.
struct LockFileOfRun {
  std::string path;
  int descriptor = -1;
  dev_t device = 0;
  ino_t inode = 0;
  const LockFileOfRun* earlier = nullptr;  // the one registered before (its descriptor must stay open too)
};

// A work file or directory of the run that a termination removes (register_work_path_for_termination).
struct WorkPathOfRun {
  std::string path;
  const WorkPathOfRun* earlier = nullptr;
};

// Made once and never destroyed: the watchdog and the handlers use it until the process ends.
struct BoundState {
  std::atomic<pid_t> watchdog_tid{0};
  // The deadline of the termination being carried out (nanoseconds of the monotonic clock), 0 while
  // none runs; the generation changes with it and is the futex word the watchdog waits on.
  std::atomic<long long> deadline{0};
  std::atomic<int> watch_generation{0};
  std::atomic<int> bound_seconds{60};
  // Never freed once published (a handler may be reading it).
  std::atomic<const LockFileOfRun*> lock_file{nullptr};
  // The work paths, newest first; never freed either.
  std::atomic<const WorkPathOfRun*> work_paths{nullptr};
};

static_assert(std::atomic<long long>::is_always_lock_free, "the deadline is set in a signal handler");
static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex words");

BoundState& bound_state() {
  static BoundState* const state = new BoundState;
  return *state;
}

// Past the bound the work that did not end may hold any lock (the logger's, the allocator's): the
// clean-up and the lines use system calls alone.
[[noreturn]] void end_at_bound() {
  kill_running_descendants(bound_kill_rounds);
  bound_watchdog::remove_lock_file_of_run();
  for (const WorkPathOfRun* work = bound_state().work_paths.load(); work != nullptr; work = work->earlier)
    voduvuva_common::remove_tree_with_system_calls(work->path.c_str());
  const int seconds = bound_state().bound_seconds.load();
  char line[160];
  std::size_t length = with_number(line, "the termination did not end within ", seconds);
  length += with_number(
      line + length, " seconds: the child processes were killed. Module was terminated. PID: ", ::getpid());
  line[length++] = '\n';
  // Nothing is left to tell when standard error takes no more.
  static_cast<void>(ts_resources::write_all(STDERR_FILENO, line, length));
  // The same in the log, as the cause and then the line of every termination.
  length = with_number(line, "Error: the termination did not end within ", seconds);
  static const char killed[] = " seconds: the child processes were killed";
  std::memcpy(line + length, killed, sizeof killed - 1);
  length += sizeof killed - 1;
  line[length++] = '\n';
  TsDestination::append_line_to_log_files(line, length);
  length = with_number(line, "Info: Module was terminated. PID: ", ::getpid());
  line[length++] = '\n';
  TsDestination::append_line_to_log_files(line, length);
  ::_exit(module_exit::terminated);
}

void watchdog_loop() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  BoundState& state = bound_state();
  state.watchdog_tid.store(current_thread_id());
  for (;;) {
    const int generation = state.watch_generation.load();
    const long long deadline = state.deadline.load();
    if (deadline == 0) {
      futex(state.watch_generation, FUTEX_WAIT_PRIVATE, generation);
      continue;
    }
    const long long left = deadline - monotonic_ns();
    if (left <= 0) end_at_bound();
    const timespec wait{static_cast<time_t>(left / nanoseconds_per_second),
                        static_cast<long>(left % nanoseconds_per_second)};
    futex(state.watch_generation, FUTEX_WAIT_PRIVATE, generation, &wait);
  }
}

}  // namespace

namespace bound_watchdog {

void start_watchdog() {
  std::thread(watchdog_loop).detach();
  while (bound_state().watchdog_tid.load() == 0) std::this_thread::yield();
}

pid_t watchdog_thread() {
  return bound_state().watchdog_tid.load();
}

void arm() {
  BoundState& state = bound_state();
  long long none = 0;
  const long long deadline = monotonic_ns() + state.bound_seconds.load() * nanoseconds_per_second;
  if (!state.deadline.compare_exchange_strong(none, deadline)) return;
  state.watch_generation.fetch_add(1);
  futex(state.watch_generation, FUTEX_WAKE_PRIVATE, INT_MAX);
}

void disarm() {
  BoundState& state = bound_state();
  state.deadline.store(0);
  state.watch_generation.fetch_add(1);
  futex(state.watch_generation, FUTEX_WAKE_PRIVATE, INT_MAX);
}

void remove_lock_file_of_run() {
  // Every lock file the run registered (the resource's, the restore directory's), each as its own.
  for (const LockFileOfRun* lock = bound_state().lock_file.load(); lock != nullptr; lock = lock->earlier) {
    struct stat status {};
    if (::lstat(lock->path.c_str(), &status) != 0 || status.st_dev != lock->device ||
        status.st_ino != lock->inode)
      continue;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(lock->descriptor, F_SETLK, &whole) != 0) continue;
    ::unlink(lock->path.c_str());
  }
}

}  // namespace bound_watchdog

std::chrono::seconds termination_bound() {
  return std::chrono::seconds(bound_state().bound_seconds.load());
}

void set_termination_bound(std::chrono::seconds bound) {
  bound_state().bound_seconds.store(static_cast<int>(bound.count()));
}

void register_lock_file_for_termination(const std::string& path) {
  // Never closed: closing any descriptor of the file would give up the lock that the run holds on it.
  const int descriptor = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (descriptor < 0 || ::fstat(descriptor, &status) != 0) {
    TsLog(TsLogLvl::Warning) << "the lock file " << path
                             << " cannot be opened, a termination would leave it: "
                             << voduvuva_common::strerror_string(errno) << std::endl;
    return;
  }
  auto* lock = new LockFileOfRun;
  lock->path = path;
  lock->descriptor = descriptor;
  lock->device = status.st_dev;
  lock->inode = status.st_ino;
  lock->earlier = bound_state().lock_file.load();
  bound_state().lock_file.store(lock);
}

void register_work_path_for_termination(const std::string& path) {
  if (path.empty()) return;
  BoundState& state = bound_state();
  for (const WorkPathOfRun* work = state.work_paths.load(); work != nullptr; work = work->earlier)
    if (work->path == path) return;
  auto* work = new WorkPathOfRun;
  work->path = path;
  work->earlier = state.work_paths.load();
  while (!state.work_paths.compare_exchange_weak(work->earlier, work)) {
  }
}
