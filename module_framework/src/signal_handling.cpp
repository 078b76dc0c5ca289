// Signals of a module run (see signal_handling.h for what each signal does).
//
// The stop, continue and termination signals are blocked in every thread and taken by the signal
// thread with sigwaitinfo. The installed handlers do nothing but hand a signal on to the signal thread
// (SIGSEGV, which cannot be blocked, and the signals that reach a thread that existed before the first
// guard), keep the faulting thread from going on after a real SIGSEGV, or, for the hold signal of a
// pause, wait on a futex. So nothing that takes a lock or allocates runs inside a signal handler. Each
// handler blocks the hold signal while it runs, so that a pause cannot stop it halfway.
//
// Two threads of the framework start with the first guard and run until the process ends: the signal
// thread, and the watchdog that ends a termination that outlives its bound. Neither takes a signal of
// the module's work or is ever held.
//
// Locks: `mutex` of the state is never held while a hook runs or while something is logged, and the
// signal thread never takes it while it holds the other threads (one of them may hold it); `lifecycle`
// is taken only by the guards and never by the signal thread.
#include "module_framework/signal_handling.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "module_framework/module_exit_codes.h"
#include "module_framework/signal_handler_guard.h"
#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_resources.h"
#include "ts_include/ts_shell.h"

namespace fs = boost::filesystem;

std::atomic<TsModuleUniversal*> signal_target_module{nullptr};

namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};
// Blocked in every thread and taken by the signal thread only.
constexpr int taken_signals[] = {SIGINT, SIGTERM, SIGTSTP, SIGCONT};
// Values of the futex word that held threads wait on.
constexpr int hold_off = 0;
constexpr int hold_on = 1;
// What a notice to the signal thread says (its value).
constexpr int notice_fault = 1;       // a real segmentation fault
constexpr int notice_guard_gone = 2;  // a guard went while its module was paused
// How long the signal thread waits for the threads of one listing to be held. A signalled thread runs
// the hold handler before any further code of its own, as soon as it is back from the system call it
// is in; one that is still not held after this long waits in a call that does not come back at once
// (it is held when it does come back), and such a call does not start a thread.
constexpr long long hold_wait_ns = 1000LL * 1000 * 1000;
// Rounds of SIGKILL at the bound before the process ends in any case, about 10 ms apart.
constexpr unsigned bound_kill_rounds = 100;
constexpr long long nanoseconds_per_second = 1000LL * 1000 * 1000;

// Everything the signal handling of the process keeps. Made before the first handler is installed and
// never destroyed, so the handlers and the framework's threads may use it until the process ends.
struct SignalState {
  // Read in signal handlers, so lock-free.
  std::atomic<pid_t> thread_tid{0};  // the signal thread
  std::atomic<pid_t> watchdog_tid{0};
  std::atomic<int> hold_word{hold_off};
  // The deadline of the termination being carried out (nanoseconds of the monotonic clock), 0 while
  // none runs; the generation changes with it and is the futex word the watchdog waits on.
  std::atomic<long long> deadline{0};
  std::atomic<int> watch_generation{0};
  std::atomic<int> bound_seconds{60};

  // Taken by the guards; never by the signal thread.
  std::mutex lifecycle;
  bool threads_started = false;

  std::mutex mutex;                 // guards what follows
  std::condition_variable changed;  // a termination, a pause or a step began or ended
  // Live guards with their modules, the latest last; the module is null once it was detached.
  std::vector<std::pair<const SignalHandlerGuard*, TsModuleUniversal*>> guards;
  std::atomic<bool> terminating{false};
  // Whether the main thread of the run is inside a step (between two hold_between_steps).
  bool step_running = false;
  // The module that the signal thread is pausing or continuing, from the moment it took the signal;
  // its run is not handed back (and the module not destroyed) meanwhile.
  const TsModuleUniversal* in_use = nullptr;
};

static_assert(std::atomic<int>::is_always_lock_free, "the hold word is read in a signal handler");
static_assert(std::atomic<long long>::is_always_lock_free, "the deadline is set in a signal handler");
static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex words");

SignalState& signal_state() {
  static SignalState* const state = new SignalState;
  return *state;
}

int notice_signal() {
  return SIGRTMIN + 3;
}

pid_t current_thread_id() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

long futex(std::atomic<int>& word, int operation, int value, const timespec* timeout = nullptr) {
  return ::syscall(SYS_futex, reinterpret_cast<int*>(&word), operation, value, timeout, nullptr, 0);
}

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * nanoseconds_per_second + now.tv_nsec;
}

void pause_for_ns(long long nanoseconds) {
  const timespec pause{static_cast<time_t>(nanoseconds / nanoseconds_per_second),
                       static_cast<long>(nanoseconds % nanoseconds_per_second)};
  ::nanosleep(&pause, nullptr);
}

bool contains(const pid_t* ids, std::size_t count, pid_t id) {
  for (std::size_t i = 0; i < count; ++i)
    if (ids[i] == id) return true;
  return false;
}

// ---- The process table, read without allocating (the threads listed may be held, one of them in
// the allocator, or the process may be past its bound) ----

// Writes text and then the decimal number into buffer; the length.
std::size_t with_number(char* buffer, const char* text, long long number) {
  std::size_t length = std::strlen(text);
  std::memcpy(buffer, text, length);
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0) buffer[length++] = digits[--count];
  buffer[length] = '\0';
  return length;
}

// Calls on_number with every entry of the directory whose name is a number.
template <typename OnNumber>
void for_each_numbered_entry(const char* directory, OnNumber&& on_number) {
  const ts_resources::UniqueFd listing(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return;
  alignas(dirent64) char buffer[4096];
  for (;;) {
    const ssize_t count = ::getdents64(listing.get(), buffer, sizeof buffer);
    if (count <= 0) break;
    for (ssize_t at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      pid_t id = 0;
      const char* digit = entry->d_name;
      for (; *digit >= '0' && *digit <= '9'; ++digit) id = id * 10 + (*digit - '0');
      if (*digit == '\0' && id > 0) on_number(id);
    }
  }
}

// Reads the file whole into buffer (at most its size less one, terminated); the length, or -1.
ssize_t read_small_file(const char* path, char* buffer, std::size_t size) {
  const ts_resources::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return -1;
  std::size_t length = 0;
  while (length + 1 < size) {
    const ssize_t count = ::read(file.get(), buffer + length, size - 1 - length);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    length += static_cast<std::size_t>(count);
  }
  buffer[length] = '\0';
  return static_cast<ssize_t>(length);
}

// The state letter and the parent of a process; false when it is gone.
bool read_process(pid_t pid, char& state, pid_t& parent) {
  char path[64];
  with_number(path, "/proc/", pid);
  std::strcat(path, "/stat");
  char stat[512];
  if (read_small_file(path, stat, sizeof stat) <= 0) return false;
  // "pid (name) state parent ...": the name may hold blanks and parentheses.
  const char* name_end = std::strrchr(stat, ')');
  if (name_end == nullptr || name_end[1] != ' ' || name_end[2] == '\0' || name_end[3] != ' ') return false;
  state = name_end[2];
  parent = 0;
  for (const char* digit = name_end + 4; *digit >= '0' && *digit <= '9'; ++digit)
    parent = parent * 10 + (*digit - '0');
  return true;
}

// Where a thread of this process stands with the hold signal.
enum class ThreadHold {
  running,  // neither held nor signalled
  coming,   // the hold signal waits for it (also while it blocks it for a moment, as a thread does
            // that is starting another one)
  held,     // inside the hold handler, which blocks its own signal while it runs
  gone,
};

// The bit of the signal in a mask line of a process status ("SigBlk:\t<hex>").
bool mask_line_has(const char* status, const char* name, int signal) {
  const char* line = std::strstr(status, name);
  if (line == nullptr) return false;
  unsigned long long mask = 0;
  for (const char* digit = line + std::strlen(name); *digit != '\n' && *digit != '\0'; ++digit) {
    if (*digit >= '0' && *digit <= '9') {
      mask = mask << 4 | static_cast<unsigned>(*digit - '0');
    } else if (*digit >= 'a' && *digit <= 'f') {
      mask = mask << 4 | static_cast<unsigned>(*digit - 'a' + 10);
    }
  }
  return (mask >> (signal - 1) & 1) != 0;
}

ThreadHold thread_hold(pid_t thread) {
  char path[64];
  with_number(path, "/proc/self/task/", thread);
  std::strcat(path, "/status");
  char status[4096];
  if (read_small_file(path, status, sizeof status) <= 0) return ThreadHold::gone;
  const int signal = pause_hold_signal();
  if (mask_line_has(status, "\nSigPnd:", signal)) return ThreadHold::coming;
  return mask_line_has(status, "\nSigBlk:", signal) ? ThreadHold::held : ThreadHold::running;
}

// The descendants of this process, parents before their children; zombies are not running.
struct Descendants {
  static constexpr std::size_t capacity = 4096;
  pid_t pid[capacity];
  bool running[capacity];
  std::size_t count = 0;
};

void find_descendants(Descendants& found) {
  const pid_t self = ::getpid();
  found.count = 0;
  for (bool grew = true; grew;) {
    grew = false;
    for_each_numbered_entry("/proc", [&](pid_t pid) {
      if (found.count == Descendants::capacity || contains(found.pid, found.count, pid)) return;
      char state = 0;
      pid_t parent = 0;
      if (!read_process(pid, state, parent)) return;
      if (parent != self && !contains(found.pid, found.count, parent)) return;
      found.pid[found.count] = pid;
      found.running[found.count] = state != 'Z' && state != 'X';
      ++found.count;
      grew = true;
    });
  }
}

// SIGKILL for every running descendant, the parents before their children (so that no parent sees a
// child end and starts another one), until none is left running; at most `rounds` rounds when that is
// not 0. A descendant that may not be signalled (a program that runs as another user) is not waited
// for.
void kill_running_descendants(unsigned rounds) {
  for (unsigned round = 0; rounds == 0 || round < rounds; ++round) {
    Descendants found;
    find_descendants(found);
    bool left = false;
    for (std::size_t i = 0; i < found.count; ++i) {
      if (!found.running[i]) continue;
      if (::kill(found.pid[i], SIGKILL) != 0 && errno == EPERM) continue;
      left = true;
    }
    if (!left) return;
    pause_for_ns(10 * 1000 * 1000);
  }
}

bool any_descendant_running() {
  Descendants found;
  find_descendants(found);
  for (std::size_t i = 0; i < found.count; ++i)
    if (found.running[i]) return true;
  return false;
}

// Ends the descendants until none is left running: first as the termination ends them, then, for
// what is left (a parent of an ended child, a process started meanwhile), with SIGKILL.
void end_descendants() {
  if (!any_descendant_running()) return;
  ts_utils_common::kill_childs(static_cast<int>(::getpid()));
  kill_running_descendants(0);
}

// ---- The bound of a termination ----

// Starts the bound unless it runs already. Safe in a signal handler.
void arm_watchdog() {
  SignalState& state = signal_state();
  long long none = 0;
  const long long deadline = monotonic_ns() + state.bound_seconds.load() * nanoseconds_per_second;
  if (!state.deadline.compare_exchange_strong(none, deadline)) return;
  state.watch_generation.fetch_add(1);
  futex(state.watch_generation, FUTEX_WAKE_PRIVATE, INT_MAX);
}

void disarm_watchdog() {
  SignalState& state = signal_state();
  state.deadline.store(0);
  state.watch_generation.fetch_add(1);
  futex(state.watch_generation, FUTEX_WAKE_PRIVATE, INT_MAX);
}

[[noreturn]] void end_at_bound() {
  kill_running_descendants(bound_kill_rounds);
  char line[160];
  std::size_t length =
      with_number(line, "the termination did not end within ", signal_state().bound_seconds.load());
  length += with_number(
      line + length, " seconds: the child processes were killed. Module was terminated. PID: ", ::getpid());
  line[length++] = '\n';
  const ssize_t written = ::write(STDERR_FILENO, line, length);
  static_cast<void>(written);
  ::_exit(module_exit::terminated);
}

void watchdog_loop() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  SignalState& state = signal_state();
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

// ---- The handlers proper: only async-signal-safe calls ----

// The signal goes to the signal thread, where it waits, blocked, until that thread takes it.
void hand_to_signal_thread(int signal) {
  const pid_t thread = signal_state().thread_tid.load();
  if (thread != 0) ::syscall(SYS_tgkill, ::getpid(), thread, signal);
}

void send_notice(int what) {
  const pid_t thread = signal_state().thread_tid.load();
  if (thread == 0) return;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = notice_signal();
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_int = what;
  ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), thread, notice_signal(), &info);
}

// A taken signal that reached a thread which does not block it (one that existed before the first
// guard).
extern "C" void hand_on(int signal) {
  const int saved = errno;
  hand_to_signal_thread(signal);
  errno = saved;
}

extern "C" void on_fault(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  // Sent by another process: nothing is wrong with the interrupted code, which goes on until the signal
  // thread ends the process.
  if (info != nullptr && info->si_code <= 0) {
    hand_to_signal_thread(signal);
    errno = saved;
    return;
  }
  // A real fault: the faulting code must not go on. The signal thread ends the process; should it be
  // unable to (the faulting thread may hold a lock it needs), the bound ends it.
  arm_watchdog();
  send_notice(notice_fault);
  for (;;) ::pause();
}

// A thread of a paused module waits here until the pause ends.
extern "C" void hold_thread(int) {
  const int saved = errno;
  std::atomic<int>& word = signal_state().hold_word;
  while (word.load() == hold_on) futex(word, FUTEX_WAIT_PRIVATE, hold_on);
  errno = saved;
}

extern "C" void ignore_signal(int signal) {
  ignore_signal_handler(signal);
}

// Blocked while a handler of the module runs: the hold signal, and what only the signal thread takes.
sigset_t handler_mask() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, pause_hold_signal());
  sigaddset(&mask, notice_signal());
  for (int signal : taken_signals) sigaddset(&mask, signal);
  return mask;
}

void install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = handler_mask();
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

void install_default(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void install_fault_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_mask = handler_mask();
  action.sa_flags = SA_RESTART | SA_SIGINFO | SA_ONSTACK;
  ::sigaction(SIGSEGV, &action, nullptr);
}

// What the signal thread takes: the taken signals, SIGSEGV sent by another process, the notices.
sigset_t signal_thread_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : taken_signals) sigaddset(&set, signal);
  sigaddset(&set, SIGSEGV);
  sigaddset(&set, notice_signal());
  return set;
}

// ---- Holding the other threads during a pause ----

// Waits until no signalled thread has its hold signal still coming, for at most hold_wait_ns: each is
// held, gone, or never takes the signal (a thread that blocks every signal for good).
void wait_until_held(const pid_t* signalled, std::size_t count) {
  const long long give_up = monotonic_ns() + hold_wait_ns;
  for (std::size_t i = 0; i < count; ++i) {
    for (unsigned look = 0; thread_hold(signalled[i]) == ThreadHold::coming; ++look) {
      if (monotonic_ns() >= give_up) return;
      if (look < 100) {
        ::sched_yield();
      } else {
        pause_for_ns(100 * 1000);
      }
    }
  }
}

// On the signal thread: every other thread gets the hold signal. A thread may start another one before
// its hold signal takes effect, so the signal thread waits until the threads it signalled are held and
// then lists the threads again, until a listing shows none not yet signalled.
void hold_other_threads(SignalState& state) {
  state.hold_word.store(hold_on);
  const pid_t process = ::getpid();
  const pid_t self = current_thread_id();
  const pid_t watchdog = state.watchdog_tid.load();
  const int signal = pause_hold_signal();
  constexpr std::size_t capacity = 1024;
  pid_t signalled[capacity];
  std::size_t count = 0;
  for (;;) {
    const std::size_t before = count;
    for_each_numbered_entry("/proc/self/task", [&](pid_t thread) {
      if (thread == self || thread == watchdog || contains(signalled, count, thread)) return;
      // Beyond the capacity a thread is signalled on each listing; a second hold signal does no harm.
      if (count < capacity) signalled[count++] = thread;
      // One that is on its way already is not sent again, so that a thread that never takes the
      // signal collects no more than one.
      if (thread_hold(thread) != ThreadHold::coming) ::syscall(SYS_tgkill, process, thread, signal);
    });
    if (count == before) return;
    wait_until_held(signalled, count);
  }
}

void release_held_threads(SignalState& state) {
  state.hold_word.store(hold_off);
  futex(state.hold_word, FUTEX_WAKE_PRIVATE, INT_MAX);
}

// ---- The signal thread ----

bool on_signal_thread() {
  const pid_t thread = signal_state().thread_tid.load();
  return thread != 0 && thread == current_thread_id();
}

// Whether the main thread may take its next step.
bool step_may_start(const SignalState& state, TsModuleUniversal* module) {
  return !state.terminating.load() && (module == nullptr || !module->is_paused());
}

void update_target(SignalState& state) {
  signal_target_module.store(state.guards.empty() ? nullptr : state.guards.back().second);
}

struct Taken {
  int signal = 0;
  int notice = 0;  // for the notice signal: what it says, 0 when it did not come from this process
};

Taken take_signal() {
  const sigset_t set = signal_thread_set();
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    const int signal = ::sigwaitinfo(&set, &info);
    if (signal < 0) continue;  // a handler of another signal ran on this thread
    Taken taken;
    taken.signal = signal;
    if (signal == notice_signal() && info.si_code == SI_QUEUE && info.si_pid == ::getpid())
      taken.notice = info.si_value.sival_int;
    return taken;
  }
}

void terminate(int signal, bool real_fault);

void dispatch(const Taken& taken) {
  if (taken.signal == notice_signal()) {
    if (taken.notice == notice_fault) terminate(SIGSEGV, true);
    return;
  }
  switch (taken.signal) {
    case SIGINT:
    case SIGTERM:
    case SIGSEGV:
      termination_signal_handler(taken.signal);
      break;
    case SIGTSTP:
      pause_signal_handler(taken.signal);
      break;
    case SIGCONT:
      continue_signal_handler(taken.signal);
      break;
    default:
      break;
  }
}

void signal_loop() {
  // A fault of this thread ends the process at once: the thread cannot carry out its own termination.
  // It is never held itself.
  sigset_t blocked = signal_thread_set();
  sigaddset(&blocked, pause_hold_signal());
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  signal_state().thread_tid.store(current_thread_id());
  for (;;) dispatch(take_signal());
}

// On the signal thread: the other signals are taken up while the module is paused.
void wait_on_signal_thread_while_paused(const TsModuleUniversal* module, const std::atomic<bool>& paused) {
  while (paused.load()) {
    const Taken taken = take_signal();
    if (taken.signal == SIGTSTP) continue;  // paused already
    if (taken.signal == notice_signal() && taken.notice == notice_guard_gone) {
      if (signal_target_module.load() == module) continue;
      // The module's guard went during the pause: the module is no longer paused by this thread.
      release_held_threads(signal_state());
      return;
    }
    dispatch(taken);
  }
}

// Under lifecycle: the stop, continue and termination signals are blocked in the calling thread first,
// so that the framework's threads, and every thread it starts later, inherit the mask.
void start_threads(SignalState& state) {
  sigset_t taken;
  sigemptyset(&taken);
  for (int signal : taken_signals) sigaddset(&taken, signal);
  sigaddset(&taken, notice_signal());
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  if (state.threads_started) return;
  // Stay for the life of the process: a hold signal or a notice still on its way must not end it. The
  // hold signal does nothing outside a pause, and a started program gets the default.
  install(pause_hold_signal(), hold_thread);
  install(notice_signal(), hand_on);
  std::thread(watchdog_loop).detach();
  std::thread(signal_loop).detach();
  // The handlers hand signals on to the signal thread by its id, a pause leaves the watchdog alone.
  while (state.thread_tid.load() == 0 || state.watchdog_tid.load() == 0) std::this_thread::yield();
  state.threads_started = true;
}

// Flushes one standard stream; after a fault only when no other thread holds it, since the faulting
// thread may hold it and never give it back.
void flush_stream(std::FILE* stream, bool after_fault) {
  if (!after_fault) {
    std::fflush(stream);
    return;
  }
  if (::ftrylockfile(stream) != 0) return;
  ::fflush_unlocked(stream);
  ::funlockfile(stream);
}

// A normal exit flushes what was written; the static objects are left alone, since other threads may
// still be using them.
[[noreturn]] void end_process(int code, bool after_fault) {
  if (!after_fault) {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
  }
  flush_stream(stdout, after_fault);
  flush_stream(stderr, after_fault);
  ::_exit(code);
}

void log_termination() {
  TsLog(TsLogLvl::Info) << "Module was terminated. PID: " << ::getpid() << std::endl;
}

void terminate(int signal, bool real_fault) {
  SignalState& state = signal_state();
  arm_watchdog();
  // The termination hook may need the module's threads to stop their work.
  const bool threads_were_held = state.hold_word.load() == hold_on;
  release_held_threads(state);
  TsModuleUniversal* module = nullptr;
  bool guarded = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.terminating.store(true);
    module = signal_target_module.load();
    guarded = !state.guards.empty();
  }
  state.changed.notify_all();
  if (!guarded) {
    // The last guard is gone: the program is ending, its static objects may be going already.
    kill_running_descendants(0);
    end_process(module_exit::terminated, true);
  }
  ts_utils_common::kill_childs(static_cast<int>(::getpid()));
  bool agreed = true;
  if (module != nullptr) {
    try {
      agreed = module->on_terminate();
    } catch (const std::exception& error) {
      TsLog(TsLogLvl::Error) << "termination hook failed: " << error.what() << std::endl;
    } catch (...) {
      TsLog(TsLogLvl::Error) << "termination hook failed" << std::endl;
    }
  }
  // After a segmentation fault the interrupted code cannot be resumed.
  if (agreed || signal == SIGSEGV) {
    end_descendants();
    log_termination();
    end_process(module_exit::terminated, real_fault);
  }
  log_termination();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.terminating.store(false);
  }
  disarm_watchdog();
  state.changed.notify_all();
  // A pause that the refused termination interrupted goes on.
  if (threads_were_held && module != nullptr && module->is_paused()) hold_other_threads(state);
}

}  // namespace

// ---- SignalHandlerGuard ----

SignalHandlerGuard::SignalHandlerGuard(TsModuleUniversal* module) {
  SignalState& state = signal_state();
  std::lock_guard<std::mutex> life(state.lifecycle);
  // The fault handler runs on a stack of its own, also after this thread's stack overflowed.
  ts_resources::use_alternate_signal_stack();
  start_threads(state);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.guards.emplace_back(this, module);
    update_target(state);
  }
  for (int signal : taken_signals) install(signal, hand_on);
  install_fault_handler();
  install(SIGPIPE, ignore_signal);
}

SignalHandlerGuard::~SignalHandlerGuard() {
  SignalState& state = signal_state();
  std::lock_guard<std::mutex> life(state.lifecycle);
  std::unique_lock<std::mutex> lock(state.mutex);
  // A termination that is being carried out ends the process, and it may still be using the module.
  if (!on_signal_thread()) state.changed.wait(lock, [&] { return !state.terminating.load(); });
  const TsModuleUniversal* module = nullptr;
  for (auto it = state.guards.begin(); it != state.guards.end(); ++it) {
    if (it->first == this) {
      module = it->second;
      state.guards.erase(it);
      break;
    }
  }
  update_target(state);
  // A pause or a continue of the module that the signal thread is carrying out ends first; a pause
  // is ended by the notice (only a thread that the pause could not hold gets here meanwhile).
  if (module != nullptr && state.in_use == module && !on_signal_thread()) {
    lock.unlock();
    send_notice(notice_guard_gone);
    lock.lock();
    state.changed.wait(lock, [&] { return state.in_use != module; });
  }
  if (!state.guards.empty()) return;
  lock.unlock();
  for (int signal : handled_signals) install_default(signal);
}

// ---- The work of the signals ----

void termination_signal_handler(int signal) {
  if (signal != SIGINT && signal != SIGTERM && signal != SIGSEGV) return;
  terminate(signal, false);
}

namespace {

// The module of the latest guard, marked as in use by the signal thread; null when there is none.
// `marked` tells whether this call marked it (a continue inside a pause finds it marked already).
TsModuleUniversal* take_up_target(bool& marked) {
  SignalState& state = signal_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  TsModuleUniversal* module = signal_target_module.load();
  marked = module != nullptr && state.in_use == nullptr && on_signal_thread();
  if (marked) state.in_use = module;
  return module;
}

void put_down_target(bool marked) {
  if (!marked) return;
  SignalState& state = signal_state();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.in_use = nullptr;
  }
  state.changed.notify_all();
}

}  // namespace

void pause_signal_handler(int signal) {
  bool marked = false;
  TsModuleUniversal* module = take_up_target(marked);
  if (module == nullptr) return;
  module->signal_tsfd(signal);
  module->pause_work();
  put_down_target(marked);
}

void continue_signal_handler(int signal) {
  // The held threads go before the state's lock is taken: one of them may hold it.
  release_held_threads(signal_state());
  bool marked = false;
  TsModuleUniversal* module = take_up_target(marked);
  if (module == nullptr) return;
  module->continue_work();
  module->signal_tsfd(signal);
  put_down_target(marked);
}

void ignore_signal_handler(int) {}

bool termination_in_progress() {
  return signal_state().terminating.load();
}

void hold_between_steps(TsModuleUniversal* module) {
  if (on_signal_thread()) return;
  SignalState& state = signal_state();
  std::unique_lock<std::mutex> lock(state.mutex);
  state.step_running = false;
  state.changed.notify_all();
  state.changed.wait(lock, [&] { return step_may_start(state, module); });
  state.step_running = true;
}

bool hold_for_child_start(TsModuleUniversal* module, std::unique_lock<std::mutex>& lock) {
  SignalState& state = signal_state();
  lock = std::unique_lock<std::mutex>(state.mutex);
  if (on_signal_thread()) return true;
  state.changed.wait(lock, [&] { return state.terminating.load() || step_may_start(state, module); });
  if (!state.terminating.load()) return true;
  lock.unlock();
  return false;
}

void detach_signal_target(TsModuleUniversal* module) {
  SignalState& state = signal_state();
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!on_signal_thread()) {
    state.step_running = false;
    state.changed.notify_all();
    state.changed.wait(lock, [&] { return step_may_start(state, module) && state.in_use != module; });
  }
  for (auto& entry : state.guards)
    if (entry.second == module) entry.second = nullptr;
  update_target(state);
}

void wait_for_interrupted_step() {
  if (!on_signal_thread()) return;
  SignalState& state = signal_state();
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!state.terminating.load()) return;
  state.changed.wait(lock, [&] { return !state.step_running; });
}

int pause_hold_signal() {
  return SIGRTMIN + 2;
}

std::chrono::seconds termination_bound() {
  return std::chrono::seconds(signal_state().bound_seconds.load());
}

void set_termination_bound(std::chrono::seconds bound) {
  signal_state().bound_seconds.store(static_cast<int>(bound.count()));
}

// ---- Members of the module: pause and continue ----

int TsModuleUniversal::signal_tsfd(int signal) {
  const int pid = tsfd_pid.load();
  if (pid == 0) return 0;
  return ts_utils_common::send_signal(pid, signal) ? 0 : -1;
}

void TsModuleUniversal::pause_work() {
  TsLog(TsLogLvl::Info) << "Module pid: " << ::getpid() << " put on pause" << std::endl;
  SignalState& state = signal_state();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    paused.store(true);
  }
  state.changed.notify_all();
  if (on_signal_thread()) {
    hold_other_threads(state);
    wait_on_signal_thread_while_paused(this, paused);
    return;
  }
  std::unique_lock<std::mutex> lock(state.mutex);
  state.changed.wait(lock, [this] { return !paused.load(); });
}

void TsModuleUniversal::continue_work() {
  SignalState& state = signal_state();
  // The held threads go first: one of them may hold the logger's lock.
  release_held_threads(state);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    paused.store(false);
  }
  state.changed.notify_all();
  TsLog(TsLogLvl::Info) << "Module pid: " << ::getpid() << " continue working" << std::endl;
}

bool TsModuleUniversal::is_paused() {
  return paused.load();
}

// ---- The base termination hook ----

bool TsModuleUniversal::on_terminate() {
  // Nothing is cleaned up under the step the termination interrupted.
  wait_for_interrupted_step();
  switch (options_.operation) {
    case ModuleOperation::backup:
    case ModuleOperation::backup_list:
    case ModuleOperation::create_replica:
    case ModuleOperation::create_replica_list:
      release_resource_after_backup();
      break;
    case ModuleOperation::restore:
      // The restore directory goes whichever run of the task made it; before it was defined the
      // temporary directory is still the -d directory, which belongs to the caller.
      if (remove_tmp_directory && !restore_directory.empty() &&
          options_.tmp_operation_directory == restore_directory) {
        TsLog(TsLogLvl::Info) << "Remove temporary operation directory: " << options_.tmp_operation_directory
                              << std::endl;
        boost::system::error_code error;
        std::string failed;
        voduvuva_common::remove_tree(options_.tmp_operation_directory, 0, error, failed);
        if (error)
          TsLog(TsLogLvl::Error) << "virtual bool TsModuleUniversal::on_terminate()"
                                 << ": boost::filesystem: " << error.message() << std::endl;
      }
      remove_reference_snapshot_directory();
      break;
    case ModuleOperation::apply_replica:
      remove_reference_snapshot_directory();
      break;
    default:
      break;
  }
  return true;
}
