#pragma once
// The state of the signal handling of the process, shared by the signal code (signal_handling.cpp: the
// handlers, the signal thread, the pause and the termination) and the supervisor of the children
// (child_supervisor.cpp). Made before the first handler is installed and never destroyed, so the
// handlers and the framework's threads may use it until the process ends. Internal to the framework
// library.
//
// Locks: `mutex` is never held while a hook runs or while something is logged, and the signal thread
// never takes it while it holds the other threads (one of them may hold it); `lifecycle` is taken only
// by the guards and never by the signal thread.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "signal_safe.h"

class SignalHandlerGuard;
class TsModuleUniversal;

namespace signal_state {

// Values of the futex word that held threads wait on.
constexpr int hold_off = 0;
constexpr int hold_on = 1;

struct State {
  // Read in signal handlers, so lock-free.
  std::atomic<pid_t> thread_tid{0};  // the signal thread
  std::atomic<int> hold_word{hold_off};
  // Requests of settle_termination_signals() and the last one answered (a futex word).
  std::atomic<int> settle_requested{0};
  std::atomic<int> settled{0};

  // Taken by the guards; never by the signal thread.
  std::mutex lifecycle;
  bool threads_started = false;

  std::mutex mutex;                 // guards what follows, and the mark of a termination (child_supervisor.h)
  std::condition_variable changed;  // a termination, a pause or a step began or ended
  // Live guards with their modules, the latest last; the module is null once it was detached.
  std::vector<std::pair<const SignalHandlerGuard*, TsModuleUniversal*>> guards;
  // Whether the main thread of the run is inside a step (between two hold_between_steps).
  bool step_running = false;
  // The module that the signal thread is pausing or continuing, from the moment it took the signal;
  // its run is not handed back (and the module not destroyed) meanwhile.
  const TsModuleUniversal* in_use = nullptr;

  // The module the signals act on: that of the latest guard (signal_target_module holds the same).
  TsModuleUniversal* target() const { return guards.empty() ? nullptr : guards.back().second; }
};

static_assert(std::atomic<int>::is_always_lock_free, "the hold word is read in a signal handler");
static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex words");

inline State& get() {
  static State* const state = new State;
  return *state;
}

// Whether the calling thread is the signal thread.
inline bool on_signal_thread() {
  const pid_t thread = get().thread_tid.load();
  return thread != 0 && thread == signal_safe::current_thread_id();
}

}  // namespace signal_state
