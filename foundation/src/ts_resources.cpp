#include "ts_include/ts_resources.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

extern char** environ;

namespace ts_resources {

namespace {

// The signals a module takes itself; a child starts with their default action.
constexpr int module_signals[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

// Bytes of a thread's alternate signal stack: a fault handler needs little, but a sanitizer's handler
// runs in front of it on the same stack.
constexpr std::size_t alternate_stack_bytes = 256 * 1024;

// The attributes and file actions of one start, destroyed on every way out.
struct SpawnSetup {
  SpawnSetup() noexcept {
    actions_ready = posix_spawn_file_actions_init(&actions) == 0;
    attributes_ready = posix_spawnattr_init(&attributes) == 0;
  }
  ~SpawnSetup() {
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child's end of the pipe becomes `target`; the child's signals start clean. An error number,
  // 0 when every setting was taken.
  int prepare(int child_end, int target) noexcept {
    if (!actions_ready || !attributes_ready) return ENOMEM;
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : module_signals) sigaddset(&defaults, signal);
    int error = posix_spawn_file_actions_adddup2(&actions, child_end, target);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0)
      error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return error;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_ready = false;
  bool attributes_ready = false;
};

// The children that a CommandPipe has started and not yet waited for. A child is entered under the lock
// in the same breath as it is started, so that reap_children_not_waited_for, which holds the lock too,
// never takes one of them for an adopted orphan.
struct WaitedChildren {
  std::mutex mutex;
  std::vector<pid_t> pids;
};

WaitedChildren& waited_children() {
  static WaitedChildren* const children = new WaitedChildren;  // used until the process ends
  return *children;
}

// Waits for the child, also when a signal interrupts the wait: its wait status, -1 when that fails.
int reap(pid_t pid) noexcept {
  int status = 0;
  int result = -1;
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &status, 0);
    if (reaped == pid) {
      result = status;
      break;
    }
    if (reaped < 0 && errno == EINTR) continue;
    break;
  }
  WaitedChildren& children = waited_children();
  std::lock_guard<std::mutex> lock(children.mutex);
  children.pids.erase(std::remove(children.pids.begin(), children.pids.end(), pid), children.pids.end());
  return result;
}

}  // namespace

void UniqueFd::reset(int descriptor) noexcept {
  const int held = std::exchange(descriptor_, descriptor < 0 ? -1 : descriptor);
  if (held < 0) return;
  const int saved = errno;
  ::close(held);
  errno = saved;
}

bool UniqueFd::close() noexcept {
  const int held = release();
  if (held < 0) {
    errno = EBADF;
    return false;
  }
  // Not repeated after EINTR: the descriptor is gone on this system whatever close reports.
  return ::close(held) == 0;
}

int write_all(int fd, const void* data, std::size_t size) noexcept {
  const int saved = errno;
  const char* next = static_cast<const char*>(data);
  int error = 0;
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written > 0) {
      next += written;
      size -= static_cast<std::size_t>(written);
    } else if (written == 0 || errno != EINTR) {
      error = written < 0 ? errno : EIO;
      break;
    }
  }
  errno = saved;
  return error;
}

CommandPipe::CommandPipe(const std::string& command, const char* mode) {
  const bool reading = mode != nullptr && std::strcmp(mode, "r") == 0;
  const bool writing = mode != nullptr && std::strcmp(mode, "w") == 0;
  if (!reading && !writing) {
    errno = EINVAL;
    return;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  UniqueFd ours(reading ? ends[0] : ends[1]);
  UniqueFd theirs(reading ? ends[1] : ends[0]);

  SpawnSetup setup;
  int error = setup.prepare(theirs.get(), reading ? STDOUT_FILENO : STDIN_FILENO);
  std::string text = command;  // posix_spawn takes non-const words
  char shell_name[] = "sh";
  char option[] = "-c";
  char* const words[] = {shell_name, option, text.data(), nullptr};
  pid_t pid = -1;
  {
    WaitedChildren& children = waited_children();
    std::lock_guard<std::mutex> lock(children.mutex);
    if (error == 0) error = ::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attributes, words, environ);
    // Entered before anything can be reaped; a failed entry (no memory) is not started.
    if (error == 0) {
      try {
        children.pids.push_back(pid);
      } catch (const std::bad_alloc&) {
        error = ENOMEM;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
  }
  if (error != 0) {
    errno = error;
    return;
  }
  theirs.reset();
  stream_ = ::fdopen(ours.get(), reading ? "r" : "w");
  if (stream_ == nullptr) {
    const int saved = errno;
    ours.reset();  // the shell sees the end of its pipe
    reap(pid);
    errno = saved;
    return;
  }
  ours.release();  // the stream owns it now
  pid_ = pid;
}

CommandPipe::~CommandPipe() {
  const int saved = errno;
  wait();
  errno = saved;
}

int CommandPipe::wait() noexcept {
  if (stream_ == nullptr) return status_;
  std::fclose(std::exchange(stream_, nullptr));
  status_ = reap(std::exchange(pid_, -1));
  return status_;
}

AlternateSignalStack::AlternateSignalStack() noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return;
  if ((current.ss_flags & SS_DISABLE) == 0) {
    active_ = true;
    return;
  }
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const long system_size = ::sysconf(_SC_SIGSTKSZ);
  const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
  std::size_t size =
      std::max(alternate_stack_bytes, system_size > 0 ? static_cast<std::size_t>(system_size) : 0);
  size = (size + page - 1) / page * page;
  // One page below the stack stays inaccessible, so that a handler that overruns it faults at once.
  void* mapping =
      ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  if (::mprotect(mapping, page, PROT_NONE) != 0) {
    ::munmap(mapping, size + page);
    return;
  }
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = size;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, size + page);
    return;
  }
  mapping_ = mapping;
  mapping_size_ = size + page;
  active_ = true;
}

AlternateSignalStack::~AlternateSignalStack() {
  if (mapping_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  // The stack is unmapped only when no handler can run on it any more.
  if (::sigaltstack(&off, nullptr) == 0) ::munmap(mapping_, mapping_size_);
}

std::size_t reap_children_not_waited_for(const pid_t* exited, std::size_t count) noexcept {
  WaitedChildren& children = waited_children();
  std::lock_guard<std::mutex> lock(children.mutex);
  std::size_t reaped = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::find(children.pids.begin(), children.pids.end(), exited[i]) != children.pids.end()) continue;
    int status = 0;
    if (::waitpid(exited[i], &status, WNOHANG) == exited[i]) ++reaped;
  }
  return reaped;
}

bool use_alternate_signal_stack() noexcept {
  thread_local AlternateSignalStack stack;
  return stack.active();
}

}  // namespace ts_resources
