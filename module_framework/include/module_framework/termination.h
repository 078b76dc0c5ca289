#pragma once
// The termination's public half (see signal_handling.h for the termination itself): its bound, and the
// files of the run that it removes, which the run registers where it makes them. A termination ends
// the process without destroying the module, so what the module's destructors would remove has to be
// named here. Defined beside the watchdog of the bound (termination_bound.cpp).
#include <chrono>
#include <string>

// The bound of a termination: once a termination has run this long, every descendant still running
// gets SIGKILL, the registered files go and the process exits with 17. 60 seconds unless a test sets a
// short one.
std::chrono::seconds termination_bound();
void set_termination_bound(std::chrono::seconds bound);

// Registers a lock file of the run (the resource lock's, a restore directory's lock, just taken): every
// end of a termination removes each, as the destruction of its lock would, when the path still names that
// file and no other process holds a lock on it.
void register_lock_file_for_termination(const std::string& path);
// Registers a work file or directory of the run (in the temporary operation directory) that a
// termination stopped at its bound removes, with its content, after the descendants were killed: the
// clean-up of the termination hook does not run then. Registering a path twice registers it once.
void register_work_path_for_termination(const std::string& path);
