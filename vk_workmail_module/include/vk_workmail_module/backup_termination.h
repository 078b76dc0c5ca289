#pragma once
// Where a termination meets the backup and restore hooks. The hooks run on the main thread; the
// framework's signal thread calls the module's termination hook, which must not remove a data tree
// while a walk's workers still write into it or read from it, and after which no further batch or
// deployment may start.
//
//   main thread (a backup hook)              signal thread (on_terminate)
//   enter_hook()  - false: terminated        begin_termination(): no hook starts any more, the calls of
//   set_context(context)                       the context in use are cancelled, the agent is told to
//   ... the walk, the agent ...                stop, and it returns once no hook is at work
//   leave_hook()  - false: terminated        wait_for_interrupted_step(): the main thread is out of
//   park(): out of the hook                    the framework's step too
//   hold_between_steps(): held until the     ... removes the backup's files ...
//           process ends
//
// A hook that could not enter or leave parks and is then held by the framework's hold_between_steps
// until the process ends, so that nothing it does races with the removal and no further agent or hook
// starts. A termination counts as begun from the moment the framework marks it
// (termination_in_progress(), before it ends the descendants), the moment from which the framework
// starts no child either; begin_termination comes later, from the module's termination hook.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "vk_workmail/context.h"

class BackupTermination {
 public:
  // Main thread. False, without entering, when a termination has begun (the framework's mark or
  // begin_termination).
  bool enter_hook();
  // Main thread, inside a hook: the context whose service calls a termination cancels.
  void set_context(std::shared_ptr<vk_workmail::Context> context);
  // Main thread. False, still inside, when a termination has begun: the hook must park.
  bool leave_hook();
  // Main thread, inside a hook after a termination began: leaves the hook (the caller then waits at the
  // framework's hold_between_steps).
  void park();
  bool terminating() const;

  // Signal thread: marks the termination, cancels the calls of the context in use, calls stop_agent
  // while a hook is at work (an agent that the hook runs must end for the hook to come back), and
  // waits until no hook is at work.
  void begin_termination(const std::function<void()>& stop_agent);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool terminating_ = false;
  bool in_hook_ = false;
  std::shared_ptr<vk_workmail::Context> context_;
};
