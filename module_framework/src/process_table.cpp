#include "process_table.h"

#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>

namespace process_table {

namespace {

// How long a termination lets the descendants end on SIGTERM before they get SIGKILL, and how often it
// looks meanwhile.
constexpr long long end_grace_ns = 2 * nanoseconds_per_second;
constexpr long long end_look_ns = 10LL * 1000 * 1000;

}  // namespace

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
  while (length + 1 < size) {
    const ssize_t count = ::read(file.get(), buffer + length, size - 1 - length);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    length += static_cast<std::size_t>(count);
  }
  buffer[length] = '\0';
  return static_cast<ssize_t>(length);
}

bool read_process(pid_t pid, char& state, pid_t& parent) {
  char path[64];
  with_number(path, "/proc/", pid);
  std::strcat(path, "/stat");
  char stat[512];
  if (read_small_file(path, stat, sizeof stat) <= 0) return false;
  // "pid (name) state parent ...": the name may hold blanks and parentheses.
  const char* name_end = std::strrchr(stat, ')');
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
  for (bool grew = true; grew;) {
    grew = false;
    for_each_numbered_entry("/proc", [&](pid_t pid) {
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

void kill_running_descendants(unsigned rounds) {
  for (unsigned round = 0; rounds == 0 || round < rounds; ++round) {
    Descendants found;
    find_descendants(found);
    bool left = false;
    for (std::size_t i = 0; i < found.count; ++i) {
      if (!found.running[i]) continue;
      if (::kill(found.pid[i], SIGKILL) != 0 && errno == EPERM) continue;
      left = true;
    }
    if (!left) return;
    pause_for_ns(10 * 1000 * 1000);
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
      if (contains(signalled, count, found.pid[i])) continue;
      if (count < capacity) signalled[count++] = found.pid[i];
      ::kill(found.pid[i], SIGTERM);
      ::kill(found.pid[i], SIGCONT);
    }
    if (!left) return;
    if (monotonic_ns() >= give_up) break;
    pause_for_ns(end_look_ns);
  }
  kill_running_descendants(0);
}

void signal_descendants(int signal, pid_t left_out) {
  Descendants found;
  find_descendants(found);
  for (std::size_t i = 0; i < found.count; ++i)
    if (found.running[i] && found.pid[i] != left_out) ::kill(found.pid[i], signal);
}

}  // namespace process_table
