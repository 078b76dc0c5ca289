#pragma once
// Signal handling of a module run. The first SignalHandlerGuard blocks SIGINT, SIGTERM, SIGTSTP and
// SIGCONT in the thread that makes it, before that thread starts any other: every later thread inherits
// the mask, and only a thread of the framework (the signal thread) takes these signals, with
// sigwaitinfo, one after the other in the order the system hands them over, and does the work below
// outside any signal handler. For the stop and continue signals that order is the order they were sent:
// the system drops a pending SIGTSTP when a SIGCONT comes and a pending SIGCONT when a SIGTSTP comes, so
// a SIGTSTP followed at once by a SIGCONT never leaves the module paused. Child processes start with no
// signal blocked (ts_resources::CommandPipe).
//
// SIGSEGV cannot be blocked for a real fault. Its handler runs on an alternate signal stack (the guard
// gives the thread that makes it one, the threads of the project give themselves one, so a stack
// overflow takes the same path): it tells the signal thread and never lets the faulting code go on. A
// SIGSEGV sent by another process is handed to the signal thread as a termination signal. SIGPIPE gets
// a handler that does nothing, so a write to a closed pipe fails with EPIPE instead of ending the
// module.
//
// Termination (SIGINT, SIGTERM, SIGSEGV), on the signal thread:
//   1. The bound is armed (see below), so that nothing that follows can keep the process. The threads
//      that a pause holds are let go: the hook may need them to stop their work, and one of them may
//      hold a lock that the hook takes.
//   2. The termination begins (termination_in_progress() is true from now on): the main thread starts
//      no step. The driver passes through hold_between_steps() before each hook and each agent run and
//      waits there until the process ends; no child starts any more through the common runner
//      (ts_command_runner.h), which every child of the framework goes through: the agent, an append, the
//      listing, tar, the system programs (the run fails at once, inside a hook and inside the
//      termination hook alike). A child that is being started when the termination begins is started
//      completely first, so that the next step ends it. A module's hooks read this moment with
//      termination_in_progress().
//   3. Every descendant of the process is ended, the agent of whichever run and its children among
//      them: SIGTERM, then SIGCONT (a stopped one can only act on the SIGTERM once continued), and
//      SIGKILL for what still runs after a grace of two seconds. The process is a child subreaper, so
//      an orphan stays a descendant. Then the common runner stops reading the output of every child it
//      started, so that a process outside the descendants that holds that output open does not keep the
//      run.
//   4. The module's termination hook is called. The base hook returns at once for an operation with
//      nothing to clean up (a query: its call to the service is not waited for); otherwise it first
//      waits until the step the main thread was in (a hook, an agent run) has returned or was stopped
//      (wait_for_interrupted_step), so that nothing it cleans up is still in use; a module whose hook
//      only stops when asked asks it in its own hook first. The main thread holds no lock of the
//      framework while it waits at a step. For a backup the base hook releases it through the module's
//      release hook and then removes the backup's snapshot: the meta-information directory, the snapshot
//      file once the packing has begun it, and the unpacked reference snapshot.
//   5. When the hook agrees (always after SIGSEGV): the descendants are ended again until none is left
//      running, the lock files of the run are removed (register_lock_file_for_termination,
//      termination.h), "Module was terminated. PID: " is logged and the process exits with 17. When the
//      hook refuses, the line is logged and the termination is over: the common runner reads on again,
//      termination_in_progress() is false, the bound is disarmed, and when the termination came during a
//      pause that is still on, the other threads are held again; the main thread goes on.
// The whole termination is bounded: termination_bound() (termination.h) after it began (60 seconds unless a
// test sets another bound), every descendant still running gets SIGKILL, the lock file goes and the process
// exits with 17, whatever the termination is still doing: a hook that never returns, a child that ignores
// SIGTERM or a fault that left a lock taken cannot keep the module, and the task's resources, for longer. The
// bound leaves room for the parts that take their time: the grace of the descendants, a walk's cancelled
// calls coming back, and the removal of a large data tree.
// Past the bound the stuck work may hold any lock, the logger's too: the work files that the run
// registered (register_work_path_for_termination) and the lock file are removed, and the line that says why
// goes to standard error and to the log files, all with system calls alone.
//
// Pause (SIGTSTP) and continue (SIGCONT): the signal thread stops the agent, logs "put on pause", stops
// every other descendant with SIGSTOP (whichever runner started it: an append, the listing, an agent
// whose process-id line was not read yet, and their children) and then holds every other thread of the
// process: each gets the hold signal (pause_hold_signal()), whose
// handler waits on a futex until the pause ends, and the signal thread goes on only once every thread
// it signalled is inside that handler, so that a thread that was starting another one is held together
// with the new one; the descendants are stopped once more then (a child that a thread started just
// before it was held). So the module's own work stops where it is, not only the agent, and no hook or
// child starts while the module is paused (the common runner's start of a child waits for the continue). The
// signal thread itself stays free and goes on taking up signals: SIGCONT first lets the held threads go (a
// held thread may hold the logger's lock), then logs "continue working" and continues the other descendants
// and then the agent; a termination signal during the pause lets the threads go before its hook runs, since
// the hook may need them to stop their work. A SIGTSTP during a pause finds the module and the agent paused
// already and does nothing. Stopping the whole process with SIGSTOP would hold the threads as well, but a
// stopped process cannot take up SIGTERM until something continues it.
//
// Children that the module adopts as a child subreaper (an orphan of the agent) are reaped once they have
// ended, at each start and end of a child through the common runner while a guard lives (the framework's
// supervisor of the children, child_supervisor.cpp), so that a long batched backup collects no zombies;
// the shell that a runner waits for keeps its exit status.
//
// End of a run: once run() returns (or init() fails), the module is no longer called from the signal
// thread. A termination that is being carried out then is finished first: the main thread waits for
// it (and the process ends); so is one whose signal was sent before and is still pending, since the
// main thread first has the signal thread take up what is pending (a signal sent to the process may
// wait a moment before that thread takes it), and the same happens as each guard goes. A termination
// signal that comes later while a guard still lives (the module's own destructors run; the base class
// lets its guard go first of all) still ends the process with 17 and its log line, without the hook,
// since the module may already be partly destroyed, even when the run had already decided on another
// exit code.
//
// The promise of 17 ends with the last guard, at the moment its destructor takes it out of the live
// guards. A termination signal that the signal thread takes after that moment still has that thread
// kill the descendants (a look at the process table) and end the process with 17, without a log line
// (the process's static objects, the logger among them, may be going away); but the main thread goes on
// meanwhile to the end of main() and through exit(), and nothing holds it back: the process ends with 17
// or with the exit code that the run chose, whichever of the two threads comes to its end first (when
// the main thread still waits for something of its own after the last guard, the signal thread does).
// Both ends are sound: by that moment the run has written all its outputs, and its lock files are
// removed by whichever end comes first.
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
// hook refused). The step the main thread was in ends here, the next one begins when it returns.
// Returns at once on the signal thread.
void hold_between_steps(TsModuleUniversal* module);
// Called when control goes back to the module's owner (run returns, init fails): ends the step, waits
// as hold_between_steps does, then stops calling the module from the signal thread.
void detach_signal_target(TsModuleUniversal* module);
// For a termination hook on the signal thread: waits until the main thread has left the step that the
// termination interrupted (it waits at hold_between_steps, or its run has returned). Returns at once
// when no termination is being carried out or when called on another thread (a test calling a hook).
void wait_for_interrupted_step();

// The signal that holds the threads of a paused module.
int pause_hold_signal();
