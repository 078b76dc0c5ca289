#pragma once
// The process table of the signal handling, read without allocating and without a lock (signal_safe.h):
// the threads of the process may be held by a pause (one of them in the allocator) or the termination
// may be past its bound. The descendants of the process, found and ended or signalled, and where each
// thread of the process stands with a signal, from its mask lines in /proc/self/task. Internal to the
// framework library; every function is safe on any thread.
#include <sys/types.h>

#include <cstddef>

namespace process_table {

// The state letter and the parent of a process; false when it is gone.
bool read_process(pid_t pid, char& state, pid_t& parent);

// The descendants of this process, parents before their children; zombies are not running.
struct Descendants {
  static constexpr std::size_t capacity = 4096;
  pid_t pid[capacity];
  bool running[capacity];
  std::size_t count = 0;
};

void find_descendants(Descendants& found);

// How often the descendants are looked at again while they are waited for: between two rounds of
// kill_running_descendants, and during the grace of end_descendants.
constexpr long long look_again_ns = 10LL * 1000 * 1000;

// SIGKILL for every running descendant, the parents before their children (so that no parent sees a
// child end and starts another one), until none is left running; at most `rounds` rounds, look_again_ns
// apart, when that is not 0. A descendant that may not be signalled (a program that runs as another user) is
// not waited for.
void kill_running_descendants(unsigned rounds);

// Ends every descendant, the agent of whichever run with its children among them: each running one
// gets SIGTERM and then SIGCONT, so that one that a pause (or anybody else) stopped can act on the
// SIGTERM; what still runs after a grace of two seconds gets SIGKILL until none is left running. A
// descendant that appears meanwhile is treated the same. The module is a child subreaper, so that an
// orphan of an ended parent stays a descendant and is found.
void end_descendants();

// Sends the signal to every running descendant but one (0: none left out).
void signal_descendants(int signal, pid_t left_out);

// The children of this process that have exited and wait to be reaped, at most `capacity` of them; their
// number.
std::size_t find_exited_children(pid_t* exited, std::size_t capacity);

// Where a thread of this process stands with a signal that it takes in a handler.
enum class ThreadHold {
  running,  // neither held nor signalled
  coming,   // the signal waits for it (also while it blocks it for a moment, as a thread does that is
            // starting another one)
  held,     // inside the handler, which blocks its own signal while it runs
  gone,
};

ThreadHold thread_hold(pid_t thread, int signal);

}  // namespace process_table
