/*
 * Wraps raw Linux system calls and does small text work without heap memory. The functions keep no
 * state between calls, so they need no set-up or order. Text results go into the caller's buffer,
 * whose size with_number does not check.
 */
#include "signal_safe.h"

#include <sys/syscall.h>

#include <cerrno>
#include <cstring>

namespace signal_safe {

pid_t current_thread_id() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

long futex(std::atomic<int>& word, int operation, int value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<int*>(&word), operation, value, timeout, nullptr, 0);
}

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * nanoseconds_per_second + now.tv_nsec;
}

// A signal handler that runs meanwhile ends the sleep early and the rest is dropped, so the wait
// can be shorter than asked.
void pause_for_ns(long long nanoseconds) {
  const timespec pause{static_cast<time_t>(nanoseconds / nanoseconds_per_second),
                       static_cast<long>(nanoseconds % nanoseconds_per_second)};
  ::nanosleep(&pause, nullptr);
}

bool contains(const pid_t* ids, std::size_t count, pid_t id) {
  for (std::size_t i = 0; i < count; ++i)
    if (ids[i] == id) return true;
  return false;
}

std::size_t with_number(char* buffer, const char* text, long long number) {
  std::size_t length = std::strlen(text);
  std::memcpy(buffer, text, length);
  char digits[24];
  std::size_t count = 0;
  // Stores the lowest digit first, so 305 becomes 5, 0, 3 and is copied out from the back; testing
  // last gives 0 its one digit.
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0) buffer[length++] = digits[--count];
  buffer[length] = '\0';
  return length;
}

ssize_t read_small_file(const char* path, char* buffer, std::size_t size) {
  const ts_resources::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return -1;
  std::size_t length = 0;
  // Keeps one byte for the terminator: with size 16, at most 15 bytes are read.
  while (length + 1 < size) {
    const ssize_t count = ::read(file.get(), buffer + length, size - 1 - length);
    if (count < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here with the bytes so far; only a failed open gives
    // -1.
    if (count <= 0) break;
    length += static_cast<std::size_t>(count);
  }
  buffer[length] = '\0';
  return static_cast<ssize_t>(length);
}

}  // namespace signal_safe
