#pragma once
// The bound of a termination (termination.h): a watchdog thread, started with the signal thread and
// never held by a pause, ends the process with 17 once a termination has run for termination_bound(),
// after SIGKILL for every descendant and the removal of the registered work files. And the lock files of
// the run, which every end of a termination removes. Internal to the framework library.
#include <sys/types.h>

namespace bound_watchdog {

// Starts the watchdog (once) and returns once its thread id is known.
void start_watchdog();
// The watchdog's thread id, which a pause leaves alone.
pid_t watchdog_thread();
// Starts the bound unless it runs already. Safe in a signal handler.
void arm();
// Stops the bound (a termination that the hook refused).
void disarm();

// Removes each lock file of the run (register_lock_file_for_termination) as the destruction of its lock
// would: only while the path still names the file that was locked and no other process holds a lock on
// it (a process that took the lock after the run let it go keeps its file). Safe in a signal handler.
void remove_lock_file_of_run();

}  // namespace bound_watchdog
