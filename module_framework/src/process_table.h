#pragma once
// The process table of the signal handling, read without allocating and without a lock: the threads of
// the process may be held by a pause (one of them in the allocator) or the termination may be past its
// bound. The descendants of the process, found and ended or signalled; and the few system calls that
// the signal code shares. Internal to the framework library; every function is safe on any thread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "ts_include/ts_resources.h"

namespace process_table {

constexpr long long nanoseconds_per_second = 1000LL * 1000 * 1000;

pid_t current_thread_id();
// The futex call on an int-sized atomic word of this process.
long futex(std::atomic<int>& word, int operation, int value, const timespec* timeout = nullptr);
long long monotonic_ns();
void pause_for_ns(long long nanoseconds);
bool contains(const pid_t* ids, std::size_t count, pid_t id);

// Writes text and then the decimal number into buffer; the length.
std::size_t with_number(char* buffer, const char* text, long long number);
// Reads the file whole into buffer (at most its size less one, terminated); the length, or -1.
ssize_t read_small_file(const char* path, char* buffer, std::size_t size);
// The state letter and the parent of a process; false when it is gone.
bool read_process(pid_t pid, char& state, pid_t& parent);

// Calls on_number with every entry of the directory whose name is a number.
template <typename OnNumber>
void for_each_numbered_entry(const char* directory, OnNumber&& on_number) {
  const ts_resources::UniqueFd listing(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return;
  alignas(dirent64) char buffer[4096];
  for (;;) {
    const ssize_t count = ::getdents64(listing.get(), buffer, sizeof buffer);
    if (count <= 0) break;
    for (ssize_t at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      pid_t id = 0;
      const char* digit = entry->d_name;
      for (; *digit >= '0' && *digit <= '9'; ++digit) id = id * 10 + (*digit - '0');
      if (*digit == '\0' && id > 0) on_number(id);
    }
  }
}

// The descendants of this process, parents before their children; zombies are not running.
struct Descendants {
  static constexpr std::size_t capacity = 4096;
  pid_t pid[capacity];
  bool running[capacity];
  std::size_t count = 0;
};

void find_descendants(Descendants& found);

// SIGKILL for every running descendant, the parents before their children (so that no parent sees a
// child end and starts another one), until none is left running; at most `rounds` rounds when that is
// not 0. A descendant that may not be signalled (a program that runs as another user) is not waited
// for.
void kill_running_descendants(unsigned rounds);

// Ends every descendant, the agent of whichever run with its children among them: each running one
// gets SIGTERM and then SIGCONT, so that one that a pause (or anybody else) stopped can act on the
// SIGTERM; what still runs after a grace of two seconds gets SIGKILL until none is left running. A
// descendant that appears meanwhile is treated the same. The module is a child subreaper, so that an
// orphan of an ended parent stays a descendant and is found.
void end_descendants();

// Sends the signal to every running descendant but one (0: none left out).
void signal_descendants(int signal, pid_t left_out);

}  // namespace process_table
