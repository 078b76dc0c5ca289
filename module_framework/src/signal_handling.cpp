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
// thread, and the watchdog that ends a termination that outlives its bound (termination_bound.h).
// Neither takes a signal of the module's work or is ever held. The descendants of the process are found
// in the process table without allocating (process_table.h); the threads that a pause holds are listed
// here, from /proc/self/task, and the process table tells where each stands with the hold signal. The
// children that the common runner starts are admitted by the supervisor of child_supervisor.h, which
// keeps the mark of a termination. What a termination cleans up is the module's termination hook; the
// base hook's choice for each operation lives beside the driver's own clean-up of a restore
// (meta_snapshot_directories.cpp). The state that all of it shares, and its locks: signal_state.h.
#include "module_framework/signal_handling.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "child_supervisor.h"
#include "module_framework/module_exit_codes.h"
#include "module_framework/signal_handler_guard.h"
#include "module_framework/ts_module_universal.h"
#include "process_table.h"
#include "signal_safe.h"
#include "signal_state.h"
#include "termination_bound.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_resources.h"
#include "ts_include/ts_shell.h"

std::atomic<TsModuleUniversal*> signal_target_module{nullptr};

using process_table::end_descendants;
using process_table::kill_running_descendants;
using process_table::signal_descendants;
using process_table::ThreadHold;
using signal_safe::contains;
using signal_safe::current_thread_id;
using signal_safe::for_each_numbered_entry;
using signal_safe::futex;
using signal_safe::monotonic_ns;
using signal_safe::pause_for_ns;
using signal_state::hold_off;
using signal_state::hold_on;
using signal_state::on_signal_thread;
using SignalState = signal_state::State;

namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};
// Blocked in every thread and taken by the signal thread only.
constexpr int taken_signals[] = {SIGINT, SIGTERM, SIGTSTP, SIGCONT};
// What a notice to the signal thread says (its value).
constexpr int notice_fault = 1;       // a real segmentation fault
constexpr int notice_guard_gone = 2;  // a guard went while its module was paused
constexpr int notice_settle = 3;      // a thread waits until the termination signals sent so far are taken
// How long the signal thread waits for the threads of one listing to be held. A signalled thread runs
// the hold handler before any further code of its own, as soon as it is back from the system call it
// is in; one that is still not held after this long waits in a call that does not come back at once
// (it is held when it does come back), and such a call does not start a thread.
constexpr long long hold_wait_ns = 1000LL * 1000 * 1000;

int notice_signal() {
  return SIGRTMIN + 3;
}

// Where a thread of this process stands with the hold signal.
ThreadHold thread_hold(pid_t thread) {
  return process_table::thread_hold(thread, pause_hold_signal());
}

// ---- The handlers proper: only async-signal-safe calls ----

// The signal goes to the signal thread, where it waits, blocked, until that thread takes it.
void hand_to_signal_thread(int signal) {
  const pid_t thread = signal_state::get().thread_tid.load();
  if (thread != 0) ::syscall(SYS_tgkill, ::getpid(), thread, signal);
}

void send_notice(int what) {
  const pid_t thread = signal_state::get().thread_tid.load();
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
  bound_watchdog::arm();
  send_notice(notice_fault);
  for (;;) ::pause();
}

// A thread of a paused module waits here until the pause ends.
extern "C" void hold_thread(int) {
  const int saved = errno;
  std::atomic<int>& word = signal_state::get().hold_word;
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

// Sets the action of the signal. A refusal (a number the system does not know, or one it does not let
// be caught) is reported on standard error, since the logger may not be set up yet: the module then
// runs without that part of its signal handling.
void set_action(int signal, const struct sigaction& action) {
  if (::sigaction(signal, &action, nullptr) == 0) return;
  const int error = errno;
  std::cerr << "the action of signal " << signal
            << " cannot be set: " << voduvuva_common::strerror_string(error) << std::endl;
}

void install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = handler_mask();
  action.sa_flags = SA_RESTART;
  set_action(signal, action);
}

void install_default(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  set_action(signal, action);
}

void install_fault_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_mask = handler_mask();
  action.sa_flags = SA_RESTART | SA_SIGINFO | SA_ONSTACK;
  set_action(SIGSEGV, action);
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
  const pid_t watchdog = bound_watchdog::watchdog_thread();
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

void update_target(SignalState& state) {
  signal_target_module.store(state.target());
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
void answer_settle_request();

void dispatch(const Taken& taken) {
  if (taken.signal == notice_signal()) {
    if (taken.notice == notice_fault) terminate(SIGSEGV, true);
    if (taken.notice == notice_settle) answer_settle_request();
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
  signal_state::get().thread_tid.store(current_thread_id());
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
      release_held_threads(signal_state::get());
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
  // A process that the module's children leave behind becomes the module's child, so that a
  // termination still finds and ends it.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    std::cerr << "the module could not become a child subreaper: " << voduvuva_common::strerror_string(errno)
              << std::endl;
  // Stay for the life of the process: a hold signal or a notice still on its way must not end it. The
  // hold signal does nothing outside a pause, and a started program gets the default.
  install(pause_hold_signal(), hold_thread);
  install(notice_signal(), hand_on);
  bound_watchdog::start_watchdog();
  child_supervisor::install();
  std::thread(signal_loop).detach();
  // The handlers hand signals on to the signal thread by its id.
  while (state.thread_tid.load() == 0) std::this_thread::yield();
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
  SignalState& state = signal_state::get();
  bound_watchdog::arm();
  // The termination hook may need the module's threads to stop their work.
  const bool threads_were_held = state.hold_word.load() == hold_on;
  release_held_threads(state);
  TsModuleUniversal* module = nullptr;
  bool guarded = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    child_supervisor::mark_termination();
    module = signal_target_module.load();
    guarded = !state.guards.empty();
  }
  state.changed.notify_all();
  if (!guarded) {
    // The last guard is gone: the program is ending, its static objects may be going already.
    kill_running_descendants(0);
    bound_watchdog::remove_lock_file_of_run();
    end_process(module_exit::terminated, true);
  }
  // The step that the termination interrupted ends once its children have: an agent run returns, also
  // when a process outside the descendants still holds the agent's output open.
  end_descendants();
  child_supervisor::stop_readings();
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
    // The process ends without destroying the module, whose lock would remove the file.
    bound_watchdog::remove_lock_file_of_run();
    log_termination();
    end_process(module_exit::terminated, real_fault);
  }
  log_termination();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    child_supervisor::clear_termination_mark();
  }
  bound_watchdog::disarm();
  state.changed.notify_all();
  // A pause that the refused termination interrupted goes on.
  if (threads_were_held && module != nullptr && module->is_paused()) hold_other_threads(state);
}

// On the signal thread, for a settle request: every termination signal that is pending now was sent
// before the request was answered and is carried out first (it ends the process unless the hook
// refuses). The notice itself may be taken before such a signal, since a signal sent to the thread comes
// before one sent to the process.
void answer_settle_request() {
  SignalState& state = signal_state::get();
  const int request = state.settle_requested.load();
  sigset_t termination;
  sigemptyset(&termination);
  for (int signal : {SIGINT, SIGTERM, SIGSEGV}) sigaddset(&termination, signal);
  const timespec no_wait{0, 0};
  for (;;) {
    const int signal = ::sigtimedwait(&termination, nullptr, &no_wait);
    if (signal > 0) {
      termination_signal_handler(signal);
    } else if (errno != EINTR) {
      break;
    }
  }
  state.settled.store(request);
  futex(state.settled, FUTEX_WAKE_PRIVATE, INT_MAX);
}

// On another thread: returns once the signal thread has taken up every termination signal sent before
// the call; one that it carries out ends the process meanwhile. A signal the signal thread has just
// taken is in its hands then, so that the mark tells afterwards whether a termination runs.
void settle_termination_signals() {
  SignalState& state = signal_state::get();
  if (state.thread_tid.load() == 0 || on_signal_thread()) return;
  const int request = state.settle_requested.fetch_add(1) + 1;
  send_notice(notice_settle);
  for (int seen = state.settled.load(); seen - request < 0; seen = state.settled.load())
    futex(state.settled, FUTEX_WAIT_PRIVATE, seen);
}

}  // namespace

// ---- SignalHandlerGuard ----

SignalHandlerGuard::SignalHandlerGuard(TsModuleUniversal* module) {
  SignalState& state = signal_state::get();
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
  SignalState& state = signal_state::get();
  // A termination signal sent before the guard goes ends the process with 17, also when the signal
  // thread has not taken it up yet.
  settle_termination_signals();
  std::lock_guard<std::mutex> life(state.lifecycle);
  std::unique_lock<std::mutex> lock(state.mutex);
  // A termination that is being carried out ends the process, and it may still be using the module.
  if (!on_signal_thread()) state.changed.wait(lock, [&] { return !child_supervisor::termination_marked(); });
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
  SignalState& state = signal_state::get();
  std::lock_guard<std::mutex> lock(state.mutex);
  TsModuleUniversal* module = signal_target_module.load();
  marked = module != nullptr && state.in_use == nullptr && on_signal_thread();
  if (marked) state.in_use = module;
  return module;
}

void put_down_target(bool marked) {
  if (!marked) return;
  SignalState& state = signal_state::get();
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
  release_held_threads(signal_state::get());
  bool marked = false;
  TsModuleUniversal* module = take_up_target(marked);
  if (module == nullptr) return;
  module->continue_work();
  module->signal_tsfd(signal);
  put_down_target(marked);
}

void ignore_signal_handler(int) {}

bool termination_in_progress() {
  return child_supervisor::termination_marked();
}

void hold_between_steps(TsModuleUniversal* module) {
  if (on_signal_thread()) return;
  SignalState& state = signal_state::get();
  std::unique_lock<std::mutex> lock(state.mutex);
  state.step_running = false;
  state.changed.notify_all();
  state.changed.wait(lock, [&] { return child_supervisor::may_start(module); });
  state.step_running = true;
}

void detach_signal_target(TsModuleUniversal* module) {
  SignalState& state = signal_state::get();
  if (!on_signal_thread()) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.step_running = false;
    }
    state.changed.notify_all();
    // A termination signal sent before the hand-back is carried out as any other, with the module's hook:
    // its step has ended.
    settle_termination_signals();
  }
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!on_signal_thread())
    state.changed.wait(lock, [&] { return child_supervisor::may_start(module) && state.in_use != module; });
  for (auto& entry : state.guards)
    if (entry.second == module) entry.second = nullptr;
  update_target(state);
}

void wait_for_interrupted_step() {
  if (!on_signal_thread()) return;
  SignalState& state = signal_state::get();
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!child_supervisor::termination_marked()) return;
  state.changed.wait(lock, [&] { return !state.step_running; });
}

int pause_hold_signal() {
  return SIGRTMIN + 2;
}

// ---- Members of the module: pause and continue ----

int TsModuleUniversal::signal_tsfd(int signal) {
  const int pid = tsfd_pid.load();
  if (pid == 0) return 0;
  return ts_utils_common::send_signal(pid, signal) ? 0 : -1;
}

void TsModuleUniversal::pause_work() {
  TsLog(TsLogLvl::Info) << "Module pid: " << ::getpid() << " put on pause" << std::endl;
  SignalState& state = signal_state::get();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    paused.store(true);
  }
  state.changed.notify_all();
  if (on_signal_thread()) {
    // Every child process besides the agent, whichever runner started it, and their children stop as
    // well, with SIGSTOP, which nothing can ignore; once the threads are held, also a child that one of
    // them started just before.
    signal_descendants(SIGSTOP, static_cast<pid_t>(tsfd_pid.load()));
    hold_other_threads(state);
    signal_descendants(SIGSTOP, static_cast<pid_t>(tsfd_pid.load()));
    wait_on_signal_thread_while_paused(this, paused);
    return;
  }
  std::unique_lock<std::mutex> lock(state.mutex);
  state.changed.wait(lock, [this] { return !paused.load(); });
}

void TsModuleUniversal::continue_work() {
  SignalState& state = signal_state::get();
  // The held threads go first: one of them may hold the logger's lock.
  release_held_threads(state);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    paused.store(false);
  }
  state.changed.notify_all();
  TsLog(TsLogLvl::Info) << "Module pid: " << ::getpid() << " continue working" << std::endl;
  // The children that the pause stopped go on; the agent is continued by the caller.
  if (on_signal_thread()) signal_descendants(SIGCONT, static_cast<pid_t>(tsfd_pid.load()));
}
