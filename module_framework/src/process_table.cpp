/*
 * Finds, signals and ends the descendants of this process from what /proc shows. read_process
 * gives the state and parent of one process, and find_descendants builds a snapshot of the whole
 * tree from it. The functions that send signals work on such snapshots; the two that wait take a
 * new one each round, because processes come and go meanwhile. end_descendants asks politely first
 * and falls back on kill_running_descendants. thread_hold stands apart and reads the signal masks
 * of one thread.
 */
#include "process_table.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "signal_safe.h"

namespace process_table {

using signal_safe::contains;
using signal_safe::for_each_numbered_entry;
using signal_safe::monotonic_ns;
using signal_safe::nanoseconds_per_second;
using signal_safe::pause_for_ns;
using signal_safe::read_small_file;
using signal_safe::with_number;

namespace {

// How long a termination lets the descendants end on SIGTERM before they get SIGKILL.
constexpr long long end_grace_ns = 2 * nanoseconds_per_second;

// The bit of the signal in a mask line of a process status ("SigBlk:\t<hex>").
bool mask_line_has(const char* status, const char* name, int signal) {
  const char* line = std::strstr(status, name);
  if (line == nullptr) return false;
  unsigned long long mask = 0;
  // Characters that are no hex digits, such as the tab after the name, are skipped. Signal n is
  // bit n - 1: for SIGTERM, 15, a mask of 4000 shifted right by 14 leaves 1, so the signal is in
  // the set.
  for (const char* digit = line + std::strlen(name); *digit != '\n' && *digit != '\0'; ++digit) {
    if (*digit >= '0' && *digit <= '9') {
      mask = mask << 4 | static_cast<unsigned>(*digit - '0');
    } else if (*digit >= 'a' && *digit <= 'f') {
      mask = mask << 4 | static_cast<unsigned>(*digit - 'a' + 10);
    }
  }
  return (mask >> (signal - 1) & 1) != 0;
}

}  // namespace

bool read_process(pid_t pid, char& state, pid_t& parent) {
  char path[64];
  with_number(path, "/proc/", pid);
  std::strcat(path, "/stat");
  char stat[512];
  if (read_small_file(path, stat, sizeof stat) <= 0) return false;
  // "pid (name) state parent ...": the name may hold blanks and parentheses.
  const char* name_end = std::strrchr(stat, ')');
  // The tests run from left to right and stop at the first mismatch, so a text that is cut short
  // is not read past its end. From "42 (a) b) S 7 1" the state is S and the parent 7.
  if (name_end == nullptr || name_end[1] != ' ' || name_end[2] == '\0' || name_end[3] != ' ') return false;
  state = name_end[2];
  parent = 0;
  for (const char* digit = name_end + 4; *digit >= '0' && *digit <= '9'; ++digit)
    parent = parent * 10 + (*digit - '0');
  return true;
}

void find_descendants(Descendants& found) {
  const pid_t self = ::getpid();
  found.count = 0;
  // A child may be listed before its parent, so /proc is scanned again until a pass adds nothing.
  // A process is added only once its parent is this process or already in the list, which puts
  // parents first.
  for (bool grew = true; grew;) {
    grew = false;
    for_each_numbered_entry("/proc", [&](pid_t pid) {
      // Skipping known processes, and all of them once the list is full, lets a pass end without
      // growth and so ends the loop.
      if (found.count == Descendants::capacity || contains(found.pid, found.count, pid)) return;
      char state = 0;
      pid_t parent = 0;
      if (!read_process(pid, state, parent)) return;
      if (parent != self && !contains(found.pid, found.count, parent)) return;
      found.pid[found.count] = pid;
      found.running[found.count] = state != 'Z' && state != 'X';
      ++found.count;
      grew = true;
    });
  }
}

// Takes direct children only and does not reap them; that is left to the caller.
std::size_t find_exited_children(pid_t* exited, std::size_t capacity) {
  const pid_t self = ::getpid();
  std::size_t count = 0;
  for_each_numbered_entry("/proc", [&](pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    if (count < capacity && read_process(pid, state, parent) && parent == self && state == 'Z')
      exited[count++] = pid;
  });
  return count;
}

void kill_running_descendants(unsigned rounds) {
  for (unsigned round = 0; rounds == 0 || round < rounds; ++round) {
    Descendants found;
    find_descendants(found);
    bool left = false;
    for (std::size_t i = 0; i < found.count; ++i) {
      if (!found.running[i]) continue;
      // Counting a process that may not be signalled as left would keep the loop going forever
      // when rounds is 0. Any other outcome counts as left, since only the next snapshot can show
      // that the process has ended.
      if (::kill(found.pid[i], SIGKILL) != 0 && errno == EPERM) continue;
      left = true;
    }
    if (!left) return;
    pause_for_ns(look_again_ns);
  }
}

void end_descendants() {
  constexpr std::size_t capacity = Descendants::capacity;
  pid_t signalled[capacity];
  std::size_t count = 0;
  const long long give_up = monotonic_ns() + end_grace_ns;
  for (;;) {
    Descendants found;
    find_descendants(found);
    bool left = false;
    for (std::size_t i = 0; i < found.count; ++i) {
      if (!found.running[i]) continue;
      left = true;
      // Remembering who was signalled keeps a process that is still shutting down from getting
      // SIGTERM again every 10 ms.
      if (contains(signalled, count, found.pid[i])) continue;
      if (count < capacity) signalled[count++] = found.pid[i];
      ::kill(found.pid[i], SIGTERM);
      ::kill(found.pid[i], SIGCONT);
    }
    if (!left) return;
    // The deadline is tested after the signals are sent, so each descendant in the first snapshot
    // gets its SIGTERM even if the scan was slow.
    if (monotonic_ns() >= give_up) break;
    pause_for_ns(look_again_ns);
  }
  kill_running_descendants(0);
}

// Works on a single snapshot, so a process started after it is not signalled.
void signal_descendants(int signal, pid_t left_out) {
  Descendants found;
  find_descendants(found);
  for (std::size_t i = 0; i < found.count; ++i)
    if (found.running[i] && found.pid[i] != left_out) ::kill(found.pid[i], signal);
}

ThreadHold thread_hold(pid_t thread, int signal) {
  char path[64];
  with_number(path, "/proc/self/task/", thread);
  std::strcat(path, "/status");
  char status[4096];
  if (read_small_file(path, status, sizeof status) <= 0) return ThreadHold::gone;
  // Pending is tested before blocked, because a blocked signal that waits shows in both masks and
  // must count as coming. SigPnd holds only signals sent to this very thread, not those sent to
  // the process as a whole.
  if (mask_line_has(status, "\nSigPnd:", signal)) return ThreadHold::coming;
  return mask_line_has(status, "\nSigBlk:", signal) ? ThreadHold::held : ThreadHold::running;
}

}  // namespace process_table
