// Signals of a module run and the resource lock.
//
// The installed handlers do nothing but write the signal number into a pipe (and, after SIGSEGV, keep
// the faulting thread from going on). A thread of the framework reads the pipe and does the work: ending
// the child processes, the termination hook, the log line and the exit, or the pause and the continue
// passed on to the agent. So nothing that takes a lock or allocates runs inside a signal handler.
#include "module_framework/signal_handling.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "module_framework/resource_lock_guard.h"
#include "module_framework/signal_handler_guard.h"
#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_shell.h"

namespace fs = boost::filesystem;

std::atomic<TsModuleUniversal*> signal_target_module{nullptr};

namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};
constexpr int termination_exit_code = 17;
// After SIGSEGV the process ends at the latest this many seconds later, even if the termination work
// cannot finish (the faulting thread may hold a lock that it needs).
constexpr unsigned int fault_exit_deadline_seconds = 60;
// The byte that tells the signal thread to end.
constexpr unsigned char stop_byte = 0;
// The byte of a real segmentation fault (one not sent by another process).
constexpr unsigned char fault_byte = 128 + SIGSEGV;

std::atomic<int> signal_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the pipe descriptor is read in a signal handler");

// ---- The handlers proper: only async-signal-safe calls ----

void forward_byte(unsigned char byte) {
  const int saved = errno;
  const int descriptor = signal_pipe_write.load();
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

// ---- The signal thread ----

struct SignalThread {
  std::mutex mutex;  // guards everything below
  std::thread thread;
  std::thread::id thread_id;
  int read_end = -1;
  int write_end = -1;
  // Live guards with their modules, the latest last.
  std::vector<std::pair<const SignalHandlerGuard*, TsModuleUniversal*>> guards;
};

SignalThread& signal_thread() {
  static SignalThread* state = new SignalThread;  // outlives every guard, also at exit
  return *state;
}

std::atomic<bool> terminating{false};
std::mutex terminating_mutex;
std::condition_variable terminating_changed;

std::mutex pause_mutex;
std::condition_variable pause_changed;

bool on_signal_thread() {
  return std::this_thread::get_id() == signal_thread().thread_id;
}

// The next signal number from the pipe; 0 when the thread is to end.
int next_signal() {
  unsigned char byte = stop_byte;
  for (;;) {
    const ssize_t count = ::read(signal_thread().read_end, &byte, 1);
    if (count == 1) return byte;
    if (count < 0 && errno == EINTR) continue;
    return stop_byte;
  }
}

// Set while a pause on the signal thread was ended by the request to stop the thread.
bool stop_requested = false;
// A SIGTSTP that came while the module was paused: taken up once the pause is over, as a handler
// that blocks its own signal would have it.
bool deferred_pause = false;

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
  // A fault of this thread ends the process at once: the thread cannot carry out its own termination.
  sigset_t fault;
  sigemptyset(&fault);
  sigaddset(&fault, SIGSEGV);
  pthread_sigmask(SIG_BLOCK, &fault, nullptr);
  for (;;) {
    const int signal = next_signal();
    if (signal == stop_byte) return;
    dispatch(signal);
    while (deferred_pause && !stop_requested) {
      deferred_pause = false;
      dispatch(SIGTSTP);
    }
    if (stop_requested) return;
  }
}

// On the signal thread: the other signals are taken up while the module is paused.
void wait_on_signal_thread_while_paused(const std::atomic<bool>& paused) {
  while (paused.load()) {
    const int signal = next_signal();
    if (signal == stop_byte) {
      stop_requested = true;
      return;
    }
    if (signal == SIGTSTP) {
      deferred_pause = true;
      continue;
    }
    dispatch(signal);
  }
}

void start_signal_thread(SignalThread& state) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("unable to make the signal pipe");
  // A handler must never block on a full pipe.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  state.read_end = ends[0];
  state.write_end = ends[1];
  stop_requested = false;
  deferred_pause = false;
  state.thread = std::thread(signal_loop);
  state.thread_id = state.thread.get_id();
  signal_pipe_write.store(state.write_end);
}

void stop_signal_thread(SignalThread& state) {
  signal_pipe_write.store(-1);
  const unsigned char byte = stop_byte;
  while (::write(state.write_end, &byte, 1) < 0 && errno == EINTR) {
  }
  if (state.thread.joinable()) {
    if (state.thread.get_id() == std::this_thread::get_id())
      state.thread.detach();
    else
      state.thread.join();
  }
  state.thread_id = std::thread::id();
  ::close(state.read_end);
  ::close(state.write_end);
  state.read_end = state.write_end = -1;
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

}  // namespace

// ---- SignalHandlerGuard ----

SignalHandlerGuard::SignalHandlerGuard(TsModuleUniversal* module) {
  SignalThread& state = signal_thread();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.guards.empty()) start_signal_thread(state);
  state.guards.emplace_back(this, module);
  signal_target_module.store(module);
  install(SIGINT, forward_signal);
  install(SIGTERM, forward_signal);
  install_fault_handler();
  install(SIGTSTP, forward_signal);
  install(SIGCONT, forward_signal);
  install(SIGPIPE, ignore_signal);
}

SignalHandlerGuard::~SignalHandlerGuard() {
  SignalThread& state = signal_thread();
  std::unique_lock<std::mutex> lock(state.mutex);
  for (auto it = state.guards.begin(); it != state.guards.end(); ++it) {
    if (it->first == this) {
      state.guards.erase(it);
      break;
    }
  }
  if (!state.guards.empty()) {
    signal_target_module.store(state.guards.back().second);
    return;
  }
  for (int signal : handled_signals) install(signal, SIG_DFL);
  // Signals already in the pipe are carried out before the thread ends; the module is still whole.
  stop_signal_thread(state);
  signal_target_module.store(nullptr);
}

// ---- The work of the signals ----

namespace {

void terminate(int signal, bool real_fault) {
  {
    std::lock_guard<std::mutex> lock(terminating_mutex);
    terminating.store(true);
  }
  ts_utils_common::kill_childs(static_cast<int>(::getpid()));
  bool agreed = true;
  if (TsModuleUniversal* module = signal_target_module.load()) {
    try {
      agreed = module->on_terminate();
    } catch (const std::exception& error) {
      TsLog(TsLogLvl::Error) << "termination hook failed: " << error.what() << std::endl;
    } catch (...) {
      TsLog(TsLogLvl::Error) << "termination hook failed" << std::endl;
    }
  }
  TsLog(TsLogLvl::Info) << "Module was terminated. PID: " << ::getpid() << std::endl;
  // After a segmentation fault the interrupted code cannot be resumed.
  if (agreed || signal == SIGSEGV) end_process(termination_exit_code, real_fault);
  {
    std::lock_guard<std::mutex> lock(terminating_mutex);
    terminating.store(false);
  }
  terminating_changed.notify_all();
}

}  // namespace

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
  return terminating.load();
}

void wait_while_terminating() {
  if (on_signal_thread()) return;
  std::unique_lock<std::mutex> lock(terminating_mutex);
  terminating_changed.wait(lock, [] { return !terminating.load(); });
}

// ---- Members of the module: pause and continue ----

int TsModuleUniversal::signal_tsfd(int signal) {
  const int pid = tsfd_pid;
  if (pid == 0) return 0;
  return ts_utils_common::send_signal(pid, signal) ? 0 : -1;
}

void TsModuleUniversal::pause_work() {
  TsLog(TsLogLvl::Info) << "Module pid: " << ::getpid() << " put on pause" << std::endl;
  {
    std::lock_guard<std::mutex> lock(pause_mutex);
    paused.store(true);
  }
  if (on_signal_thread()) {
    wait_on_signal_thread_while_paused(paused);
    return;
  }
  std::unique_lock<std::mutex> lock(pause_mutex);
  pause_changed.wait(lock, [this] { return !paused.load(); });
}

void TsModuleUniversal::continue_work() {
  TsLog(TsLogLvl::Info) << "Module pid: " << ::getpid() << " continue working" << std::endl;
  {
    std::lock_guard<std::mutex> lock(pause_mutex);
    paused.store(false);
  }
  pause_changed.notify_all();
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

// ---- The resource lock ----

bool TsModuleUniversal::lock_resource(resource_lock_guard& holder) {
  std::string key = options_.resource;
  if (options_.operation == ModuleOperation::restore || options_.operation == ModuleOperation::apply_replica)
    key = options_.record_id;
  {
    // A lock the holder owned before is given back before the lock object changes.
    resource_lock_guard earlier;
    holder.swap(earlier);
  }
  if (!reassign_resource_locker(key)) return false;
  if (!resource_locker.try_lock()) {
    TsLog(TsLogLvl::Error) << "resource " << quote(key) << " is busy by another process!" << std::endl;
    return false;
  }
  resource_lock_guard taken(resource_locker, boost::interprocess::accept_ownership);
  holder.swap(taken);
  TsLog(TsLogLvl::Debug) << "resource " << quote(key) << " locked." << std::endl;
  return true;
}

bool TsModuleUniversal::reassign_resource_locker(const std::string& resource) {
  const std::string module = fs::path(options_.module_name).filename().string();
  const std::string& old_module = resource_locker.module();
  const std::string& old_resource = resource_locker.resource();
  if (!old_module.empty() && !old_resource.empty() && old_module != module && old_resource != resource) {
    TsLog(TsLogLvl::Warning)
        << boost::format(
               "lock resource changes for [ module, resource ] pair { %1%, %2% } -> { %3%, %4% }!") %
               quote(old_module) % quote(old_resource) % quote(module) % quote(resource)
        << std::endl;
  }
  try {
    resource_file_lock fresh(module, resource);
    resource_locker.swap(fresh);
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << "bool TsModuleUniversal::reassign_resource_locker(const string&)"
                           << ": "
                           << boost::format("%1% resource locking failed (%2%)!") % quote(resource) %
                                  error.what()
                           << std::endl;
    return false;
  }
  return true;
}
