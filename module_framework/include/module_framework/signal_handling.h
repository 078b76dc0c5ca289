#pragma once
// Signal handling of a module run. While a SignalHandlerGuard lives, the handlers of SIGINT, SIGTERM,
// SIGSEGV, SIGTSTP and SIGCONT only hand the signal number to a thread of the framework that waits for
// them; that thread does the work below, outside any signal handler. SIGPIPE gets a handler that does
// nothing, so a write to a closed pipe fails with EPIPE instead of ending the module.
#include <atomic>

class TsModuleUniversal;

// The module the signals act on; set by the guard.
extern std::atomic<TsModuleUniversal*> signal_target_module;

// The work of each signal, run on the signal thread in the order the signals arrived.
// SIGINT, SIGTERM, SIGSEGV: ends the childless descendants of the process (the agent among them), calls
// the module's termination hook, logs "Module was terminated. PID: " and, when the hook agrees (always
// after SIGSEGV), ends the process with exit code 17. Other numbers do nothing.
void termination_signal_handler(int signal);
// SIGTSTP: stops the agent, then pauses the module until SIGCONT.
void pause_signal_handler(int signal);
// SIGCONT: resumes the module, then the agent.
void continue_signal_handler(int signal);
// SIGPIPE: nothing.
void ignore_signal_handler(int signal);

// True while a termination signal is being carried out.
bool termination_in_progress();
// For the driver between its steps: while a termination is being carried out, the calling thread waits
// here until the process ends (or the termination hook refused and the run goes on), so that the run
// does not race with the termination hook's clean-up.
void wait_while_terminating();
