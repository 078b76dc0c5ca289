#pragma once
// The few system calls that the signal code shares, each without allocating and without a lock, so
// that they are safe on any thread at any time: while the other threads of the process are held by a
// pause (one of them in the allocator), inside a signal handler, or once a termination is past its
// bound. Internal to the framework library.
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "ts_include/ts_resources.h"

namespace signal_safe {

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

}  // namespace signal_safe
