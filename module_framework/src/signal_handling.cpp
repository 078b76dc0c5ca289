// Signals of a module run (see signal_handling.h for what each signal does).
//
// The installed handlers do nothing but write the signal number into a pipe, keep the faulting thread
// from going on after a real SIGSEGV, or, for the hold signal of a pause, wait on a futex. The signal
// thread reads the pipe and does the work, so nothing that takes a lock or allocates runs inside a
// signal handler.
//
// Locks: `mutex` of the state is never held while a hook runs or while something is logged, and the
// signal thread never takes it while it holds the other threads (one of them may hold it); `lifecycle`
// is taken only by the guards and never by the signal thread, so a guard may wait for the signal thread
// to end.
#include "module_framework/signal_handling.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "module_framework/module_exit_codes.h"
#include "module_framework/signal_handler_guard.h"
#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_resources.h"
#include "ts_include/ts_shell.h"

namespace fs = boost::filesystem;

std::atomic<TsModuleUniversal*> signal_target_module{nullptr};

namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};
// After SIGSEGV the process ends at the latest this many seconds later, even if the termination work
// cannot finish (the faulting thread may hold a lock that it needs).
constexpr unsigned int fault_exit_deadline_seconds = 60;
// The byte that tells the signal thread to end.
constexpr unsigned char stop_byte = 0;
// The byte of a real segmentation fault (one not sent by another process).
constexpr unsigned char fault_byte = 128 + SIGSEGV;
// Values of the futex word that held threads wait on.
constexpr int hold_off = 0;
constexpr int hold_on = 1;

// Everything the signal handling of the process keeps. Made before the first handler is installed and
// never destroyed, so the handlers and the signal thread may use it until the process ends.
struct SignalState {
  // Read in the signal handlers, so lock-free.
  std::atomic<int> pipe_write{-1};
  std::atomic<int> hold_word{hold_off};

  // Taken by the guards while they start or end the signal thread; never by the signal thread.
  std::mutex lifecycle;
  std::thread thread;
  ts_resources::UniqueFd read_end;
  ts_resources::UniqueFd write_end;
  bool hold_handler_installed = false;

  std::mutex mutex;                 // guards the guard list and the begin and end of a termination
  std::condition_variable changed;  // a termination began or ended, a pause began or ended
  // Live guards with their modules, the latest last; the module is null once it was detached.
  std::vector<std::pair<const SignalHandlerGuard*, TsModuleUniversal*>> guards;
  std::atomic<bool> terminating{false};

  // The signal thread's own.
  std::atomic<pid_t> thread_tid{0};
  // Set while a pause on the signal thread was ended by the request to stop the thread.
  bool stop_requested = false;
  // A SIGTSTP that came while the module was paused: taken up once the pause is over, as a handler
  // that blocks its own signal would have it.
  bool deferred_pause = false;
};

static_assert(std::atomic<int>::is_always_lock_free, "the pipe descriptor is read in a signal handler");
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the hold word is a futex word");

SignalState& signal_state() {
  static SignalState* const state = new SignalState;
  return *state;
}

pid_t current_thread_id() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

long futex(std::atomic<int>& word, int operation, int value) {
  return ::syscall(SYS_futex, reinterpret_cast<int*>(&word), operation, value, nullptr, nullptr, 0);
}

// ---- The handlers proper: only async-signal-safe calls ----

void forward_byte(unsigned char byte) {
  const int saved = errno;
  const int descriptor = signal_state().pipe_write.load();
  if (descriptor >= 0) {
    const ssize_t written = ::write(descriptor, &byte, 1);
    static_cast<void>(written);
  }
  errno = saved;
}

extern "C" void forward_signal(int signal) {
  forward_byte(static_cast<unsigned char>(signal));
}

extern "C" void forward_fault(int signal, siginfo_t* info, void*) {
  // Sent by another process: nothing is wrong with the interrupted code, which goes on until the signal
  // thread ends the process.
  if (info != nullptr && info->si_code <= 0) {
    forward_signal(signal);
    return;
  }
  forward_byte(fault_byte);
  // A real fault: the faulting code must not go on. The signal thread ends the process; should it be
  // unable to (the faulting thread may hold a lock it needs), the alarm ends it.
  struct sigaction alarm_default {};
  alarm_default.sa_handler = SIG_DFL;
  sigemptyset(&alarm_default.sa_mask);
  ::sigaction(SIGALRM, &alarm_default, nullptr);
  ::alarm(fault_exit_deadline_seconds);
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

void install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

void install_fault_handler() {
  struct sigaction action {};
  action.sa_sigaction = forward_fault;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(SIGSEGV, &action, nullptr);
}

// ---- Holding the other threads during a pause ----

// Calls on_thread with the id of every thread of the process, without allocating: the threads listed
// may be held already, one of them in the allocator.
template <typename OnThread>
void for_each_thread(OnThread&& on_thread) {
  const ts_resources::UniqueFd directory(::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return;
  alignas(dirent64) char buffer[4096];
  for (;;) {
    const ssize_t count = ::getdents64(directory.get(), buffer, sizeof buffer);
    if (count <= 0) break;
    for (ssize_t at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      pid_t id = 0;
      const char* digit = entry->d_name;
      for (; *digit >= '0' && *digit <= '9'; ++digit) id = id * 10 + (*digit - '0');
      if (*digit == '\0' && id > 0) on_thread(id);
    }
  }
}

// On the signal thread: every other thread gets the hold signal. A thread may start another one before
// its hold signal arrives, so the threads are listed again until a listing shows none not yet signalled.
void hold_other_threads(SignalState& state) {
  state.hold_word.store(hold_on);
  const pid_t process = ::getpid();
  const pid_t self = current_thread_id();
  const int signal = pause_hold_signal();
  constexpr std::size_t capacity = 1024;
  pid_t signalled[capacity];
  std::size_t count = 0;
  for (bool found = true; found;) {
    found = false;
    for_each_thread([&](pid_t thread) {
      if (thread == self) return;
      for (std::size_t i = 0; i < count; ++i)
        if (signalled[i] == thread) return;
      if (::syscall(SYS_tgkill, process, thread, signal) != 0) return;  // ended meanwhile
      // A thread beyond the capacity is signalled on each listing; a second hold signal does no harm.
      if (count < capacity) {
        signalled[count++] = thread;
        found = true;
      }
    });
  }
}

void release_held_threads(SignalState& state) {
  state.hold_word.store(hold_off);
  futex(state.hold_word, FUTEX_WAKE_PRIVATE, INT_MAX);
}

// ---- The descendants of the process ----

// The descendants of this process that still run (zombies do not), from the process table.
std::vector<pid_t> running_descendants() {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  std::map<pid_t, bool> running;
  boost::system::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file("/proc/" + name + "/stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) continue;  // ended meanwhile
    // "pid (name) state parent ...": the name may hold blanks and parentheses.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 4 > stat.size()) continue;
    const char state = stat[name_end + 2];
    try {
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      const pid_t parent = static_cast<pid_t>(std::stol(stat.substr(name_end + 4)));
      children.emplace(parent, pid);
      running[pid] = state != 'Z' && state != 'X';
    } catch (const std::exception&) {
    }
  }
  std::vector<pid_t> result;
  std::vector<pid_t> parents{::getpid()};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    const auto range = children.equal_range(parent);
    for (auto it = range.first; it != range.second; ++it) {
      if (running[it->second]) result.push_back(it->second);
      parents.push_back(it->second);
    }
  }
  return result;
}

// Ends the descendants until none is left running: first as the termination ends them, then, for
// what is left (a parent of an ended child, a process started meanwhile), with SIGKILL. A descendant
// that may not be signalled (a program that runs as another user) cannot be waited for.
void end_descendants() {
  if (running_descendants().empty()) return;
  ts_utils_common::kill_childs(static_cast<int>(::getpid()));
  std::vector<pid_t> out_of_reach;
  for (;;) {
    bool left = false;
    for (pid_t pid : running_descendants()) {
      if (std::find(out_of_reach.begin(), out_of_reach.end(), pid) != out_of_reach.end()) continue;
      if (::kill(pid, SIGKILL) != 0 && errno == EPERM) {
        out_of_reach.push_back(pid);
        continue;
      }
      left = true;
    }
    if (!left) return;
    const timespec pause_between_looks{0, 10 * 1000 * 1000};
    ::nanosleep(&pause_between_looks, nullptr);
  }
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

// The next signal number from the pipe; 0 when the thread is to end.
int next_signal() {
  unsigned char byte = stop_byte;
  for (;;) {
    const ssize_t count = ::read(signal_state().read_end.get(), &byte, 1);
    if (count == 1) return byte;
    if (count < 0 && errno == EINTR) continue;
    return stop_byte;
  }
}

void terminate(int signal, bool real_fault);

void dispatch(int signal) {
  if (signal == fault_byte) {
    terminate(SIGSEGV, true);
    return;
  }
  switch (signal) {
    case SIGINT:
    case SIGTERM:
    case SIGSEGV:
      termination_signal_handler(signal);
      break;
    case SIGTSTP:
      pause_signal_handler(signal);
      break;
    case SIGCONT:
      continue_signal_handler(signal);
      break;
    default:
      break;
  }
}

void signal_loop() {
  SignalState& state = signal_state();
  state.thread_tid.store(current_thread_id());
  // A fault of this thread ends the process at once: the thread cannot carry out its own termination.
  // It is never held itself.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGSEGV);
  sigaddset(&blocked, pause_hold_signal());
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  for (;;) {
    const int signal = next_signal();
    if (signal == stop_byte) break;
    dispatch(signal);
    while (state.deferred_pause && !state.stop_requested) {
      state.deferred_pause = false;
      dispatch(SIGTSTP);
    }
    if (state.stop_requested) break;
  }
  release_held_threads(state);
}

// On the signal thread: the other signals are taken up while the module is paused.
void wait_on_signal_thread_while_paused(const std::atomic<bool>& paused) {
  SignalState& state = signal_state();
  while (paused.load()) {
    const int signal = next_signal();
    if (signal == stop_byte) {
      state.stop_requested = true;
      release_held_threads(state);
      return;
    }
    if (signal == SIGTSTP) {
      state.deferred_pause = true;
      continue;
    }
    dispatch(signal);
  }
}

// Under lifecycle.
void start_signal_thread(SignalState& state) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("unable to make the signal pipe");
  // A handler must never block on a full pipe.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  state.read_end.reset(ends[0]);
  state.write_end.reset(ends[1]);
  state.stop_requested = false;
  state.deferred_pause = false;
  state.thread = std::thread(signal_loop);
  state.pipe_write.store(state.write_end.get());
}

// Under lifecycle. The signals already in the pipe are carried out before the thread ends.
void stop_signal_thread(SignalState& state) {
  state.pipe_write.store(-1);
  const unsigned char byte = stop_byte;
  while (::write(state.write_end.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  if (state.thread.joinable()) {
    if (state.thread.get_id() == std::this_thread::get_id())
      state.thread.detach();
    else
      state.thread.join();
  }
  state.thread_tid.store(0);
  state.read_end.reset();
  state.write_end.reset();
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
  // The termination hook may need the module's threads to stop their work.
  const bool threads_were_held = state.hold_word.load() == hold_on;
  release_held_threads(state);
  TsModuleUniversal* module = nullptr;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.terminating.store(true);
    module = signal_target_module.load();
  }
  state.changed.notify_all();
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
  state.changed.notify_all();
  // A pause that the refused termination interrupted goes on.
  if (threads_were_held && module != nullptr && module->is_paused()) hold_other_threads(state);
}

}  // namespace

// ---- SignalHandlerGuard ----

SignalHandlerGuard::SignalHandlerGuard(TsModuleUniversal* module) {
  SignalState& state = signal_state();
  std::lock_guard<std::mutex> life(state.lifecycle);
  if (!state.hold_handler_installed) {
    // Stays for the life of the process: a hold signal still on its way when the last guard goes must
    // not end the process. It does nothing outside a pause, and a started program gets the default.
    install(pause_hold_signal(), hold_thread);
    state.hold_handler_installed = true;
  }
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    first = state.guards.empty();
  }
  if (first) start_signal_thread(state);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.guards.emplace_back(this, module);
    update_target(state);
  }
  install(SIGINT, forward_signal);
  install(SIGTERM, forward_signal);
  install_fault_handler();
  install(SIGTSTP, forward_signal);
  install(SIGCONT, forward_signal);
  install(SIGPIPE, ignore_signal);
}

SignalHandlerGuard::~SignalHandlerGuard() {
  SignalState& state = signal_state();
  std::lock_guard<std::mutex> life(state.lifecycle);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (auto it = state.guards.begin(); it != state.guards.end(); ++it) {
      if (it->first == this) {
        state.guards.erase(it);
        break;
      }
    }
    update_target(state);
    if (!state.guards.empty()) return;
  }
  for (int signal : handled_signals) install(signal, SIG_DFL);
  // Without a module the signals still in the pipe end the process without a hook.
  stop_signal_thread(state);
}

// ---- The work of the signals ----

void termination_signal_handler(int signal) {
  if (signal != SIGINT && signal != SIGTERM && signal != SIGSEGV) return;
  terminate(signal, false);
}

void pause_signal_handler(int signal) {
  TsModuleUniversal* module = signal_target_module.load();
  if (module == nullptr) return;
  module->signal_tsfd(signal);
  module->pause_work();
}

void continue_signal_handler(int signal) {
  TsModuleUniversal* module = signal_target_module.load();
  if (module == nullptr) return;
  module->continue_work();
  module->signal_tsfd(signal);
}

void ignore_signal_handler(int) {}

bool termination_in_progress() {
  return signal_state().terminating.load();
}

void hold_between_steps(TsModuleUniversal* module) {
  if (on_signal_thread()) return;
  SignalState& state = signal_state();
  std::unique_lock<std::mutex> lock(state.mutex);
  state.changed.wait(lock, [&] { return step_may_start(state, module); });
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
  if (!on_signal_thread()) state.changed.wait(lock, [&] { return step_may_start(state, module); });
  for (auto& entry : state.guards)
    if (entry.second == module) entry.second = nullptr;
  update_target(state);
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
  SignalState& state = signal_state();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    paused.store(true);
  }
  state.changed.notify_all();
  if (on_signal_thread()) {
    hold_other_threads(state);
    wait_on_signal_thread_while_paused(paused);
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
  switch (options_.operation) {
    case ModuleOperation::backup:
    case ModuleOperation::backup_list:
    case ModuleOperation::create_replica:
    case ModuleOperation::create_replica_list:
      release_resource_after_backup();
      break;
    case ModuleOperation::restore:
      // Only a restore directory that this run made goes; before it was defined the temporary
      // directory is still the -d directory, which belongs to the caller.
      if (remove_tmp_directory && restore_directory_created && !restore_directory.empty() &&
          options_.tmp_operation_directory == restore_directory) {
        TsLog(TsLogLvl::Info) << "Remove temporary operation directory: " << options_.tmp_operation_directory
                              << std::endl;
        boost::system::error_code error;
        fs::remove_all(options_.tmp_operation_directory, error);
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
