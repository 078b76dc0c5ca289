#pragma once
// Signal handling of a module run. While a SignalHandlerGuard lives, the handlers of SIGINT, SIGTERM,
// SIGSEGV, SIGTSTP and SIGCONT only hand the signal number to a thread of the framework that waits for
// them (the signal thread); that thread does the work below, outside any signal handler. SIGPIPE gets a
// handler that does nothing, so a write to a closed pipe fails with EPIPE instead of ending the module.
//
// Termination (SIGINT, SIGTERM, SIGSEGV), on the signal thread:
//   1. The termination begins: from now on the main thread starts no step. The driver passes through
//      hold_between_steps() before each hook and each agent run and waits there until the process
//      ends; the agent runner starts no agent any more (its run fails at once, also inside a hook). An
//      agent that is being started when the termination begins is started completely first, so that
//      the next step ends it.
//   2. The childless descendants of the process are ended (the agent among them).
//   3. The module's termination hook is called. It may block until the module's own work has stopped
//      (a walk on the main thread, a worker pool): the main thread holds no lock of the framework while
//      it waits at a step, so it can always return from its current hook and stop there.
//   4. When the hook agrees (always after SIGSEGV): the descendants are ended again until none is left
//      running, "Module was terminated. PID: " is logged and the process exits with 17. When the hook
//      refuses, the line is logged and the main thread goes on.
//
// Pause (SIGTSTP) and continue (SIGCONT): the signal thread stops the agent, logs "put on pause" and
// then holds every other thread of the process at once: each gets the hold signal (pause_hold_signal()),
// whose handler waits on a futex until the pause ends. So the module's own work stops where it is, not
// only the agent, and no hook or agent starts while the module is paused. The signal thread itself
// stays free and goes on taking up signals: SIGCONT first lets the held threads go (a held thread may
// hold the logger's lock), then logs "continue working" and continues the agent; a termination signal
// during the pause lets the threads go before its hook runs, since the hook may need them to stop
// their work. A second SIGTSTP during a pause is taken up once the pause is over.
// Stopping the whole process with SIGSTOP would hold the threads as well, but a stopped process cannot
// take up SIGTERM until something continues it, and a SIGCONT that came just before the stop would be
// lost, leaving the module stopped for good.
//
// End of a run: once run() returns (or init() fails), the module is no longer called from the signal
// thread. A termination that is being carried out then is finished first: the main thread waits for
// it (and the process ends). A termination signal that comes later still ends the process with 17,
// without the hook, since the module may already be partly destroyed.
#include <atomic>
#include <mutex>

class TsModuleUniversal;

// The module the signals act on; set by the guard.
extern std::atomic<TsModuleUniversal*> signal_target_module;

// The work of each signal, run on the signal thread in the order the signals arrived.
// SIGINT, SIGTERM, SIGSEGV: the termination above. Other numbers do nothing.
void termination_signal_handler(int signal);
// SIGTSTP: stops the agent, then pauses the module until SIGCONT.
void pause_signal_handler(int signal);
// SIGCONT: resumes the module, then the agent.
void continue_signal_handler(int signal);
// SIGPIPE: nothing.
void ignore_signal_handler(int signal);

// True while a termination signal is being carried out.
bool termination_in_progress();

// For the main thread before each step of a run: waits while the module is paused, and once a
// termination is being carried out, waits until the process ends (or goes on when the termination
// hook refused). Returns at once on the signal thread.
void hold_between_steps(TsModuleUniversal* module);
// The same for the start of a child process (the agent runner), which may also be reached from inside a
// hook: waits while the module is paused; true with `lock` holding the lock that a termination takes
// when it begins, so that a child started before the lock is released is ended by that termination;
// false, without the lock, once a termination is being carried out. The caller then starts nothing and
// fails, so that a hook that the termination hook waits for can return.
bool hold_for_child_start(TsModuleUniversal* module, std::unique_lock<std::mutex>& lock);
// Called when control goes back to the module's owner (run returns, init fails): waits as
// hold_between_steps does, then stops calling the module from the signal thread.
void detach_signal_target(TsModuleUniversal* module);

// The signal that holds the threads of a paused module.
int pause_hold_signal();
