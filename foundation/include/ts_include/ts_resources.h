#pragma once
// Owners of what must be given back on every way out of a scope, an exception included: a file
// descriptor, the stream of a shell command, a thread, a thread's alternate signal stack, and a clean-up
// of the caller's own.
//
// - UniqueFd owns one descriptor and closes it exactly once. close() closes it now and tells whether
//   the close succeeded (what a written file needs to know); reset() and the destructor close it without
//   a result and keep errno as they found it, so that an error path still reports the error that made
//   it leave. release() gives the descriptor up without closing it; moving hands it on.
//   write_all(fd, data, size) writes a whole buffer to a descriptor.
// - CommandPipe starts a command line through the shell ("/bin/sh -c", as popen does) and owns its
//   stream. wait() closes the stream and waits for the shell: the wait status, as pclose gives it. The
//   destructor does the same for a stream that nobody waited for (errno unchanged), so no child is ever
//   left unreaped. The shell starts with no signal blocked and with the default action of the signals
//   that a module takes (SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE), whatever the calling
//   thread blocks: a module blocks its stop, continue and termination signals in every thread, and a
//   child must still stop, continue and end by them. The other dispositions it inherits as from popen.
//   reap_children_not_waited_for reaps children of the process that no CommandPipe waits for: the
//   orphans that a child subreaper adopts, which nobody else reaps. It never takes the exit status of a
//   CommandPipe's shell, also one that has ended and is still to be waited for.
// - JoinedThread is a std::thread that is joined when it goes out of scope, also when an exception leaves
//   the scope; whoever holds it must make the thread's function end, or the join waits for ever.
// - AlternateSignalStack gives the calling thread a stack of its own for signal handlers (sigaltstack),
//   so that a handler installed with SA_ONSTACK runs even when the thread's stack has overflowed; the
//   thread's previous setting comes back when the object goes, on the same thread. A thread that has
//   one already (a sanitizer gives every thread one) keeps it. use_alternate_signal_stack() gives the
//   calling thread one for the rest of its life: each thread of the project that runs a module's work
//   calls it when it starts.
// - ScopeGuard runs its clean-up when it goes out of scope, unless dismiss() was called first. The
//   clean-up runs from a destructor, also while an exception is in flight: it must not throw.
//
// Each object belongs to one thread at a time; none is copied.
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace ts_resources {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of descriptor; a negative value holds nothing.
  explicit UniqueFd(int descriptor) noexcept : descriptor_(descriptor < 0 ? -1 : descriptor) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : descriptor_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return descriptor_; }
  bool valid() const noexcept { return descriptor_ >= 0; }
  // The descriptor, no longer owned; -1 when none was held.
  int release() noexcept { return std::exchange(descriptor_, -1); }
  // Closes the one held (errno unchanged) and takes descriptor instead.
  void reset(int descriptor = -1) noexcept;
  // Closes the one held: true when that close succeeded, false with errno set when it failed or when
  // nothing was held (EBADF). Holds nothing afterwards either way.
  bool close() noexcept;

 private:
  int descriptor_ = -1;
};

// Writes the size bytes at data to fd, going on after a short write and after EINTR until every byte
// is out: 0 then, else the system's error number of the write that failed (EIO for a write that took no
// byte). errno is as it was on entry either way. System calls alone, no allocation and no lock: safe in
// a signal handler and beside stuck work that may hold any lock.
[[nodiscard]] int write_all(int fd, const void* data, std::size_t size) noexcept;

class CommandPipe {
 public:
  // Starts command through the shell with the popen mode ("r" to read its output, "w" to write its
  // input). When that fails, is_open() is false and errno tells why.
  CommandPipe(const std::string& command, const char* mode);
  ~CommandPipe();
  CommandPipe(const CommandPipe&) = delete;
  CommandPipe& operator=(const CommandPipe&) = delete;

  bool is_open() const noexcept { return stream_ != nullptr; }
  // The stream while it is open; null once waited for or when the start failed.
  std::FILE* get() const noexcept { return stream_; }
  // Closes the stream and waits for the shell: its wait status, -1 when the close failed or the command
  // never started. Later calls return the same status.
  int wait() noexcept;

 private:
  std::FILE* stream_ = nullptr;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Reaps each of the given children of the process that has exited, unless a CommandPipe will wait for
// it; the number reaped.
std::size_t reap_children_not_waited_for(const pid_t* exited, std::size_t count) noexcept;

class AlternateSignalStack {
 public:
  AlternateSignalStack() noexcept;
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

  // Whether the thread has an alternate signal stack (its own or the one it had before).
  bool active() const noexcept { return active_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  bool active_ = false;
};

// The calling thread gets an alternate signal stack for the rest of its life; false when it has none.
bool use_alternate_signal_stack() noexcept;

class JoinedThread {
 public:
  JoinedThread() noexcept = default;
  template <class Function, class... Arguments,
            class = std::enable_if_t<!std::is_same<std::decay_t<Function>, JoinedThread>::value>>
  explicit JoinedThread(Function&& function, Arguments&&... arguments)
      : thread_(std::forward<Function>(function), std::forward<Arguments>(arguments)...) {}
  ~JoinedThread() { join(); }
  JoinedThread(JoinedThread&&) noexcept = default;
  // Joins the thread held before it takes over the other one.
  JoinedThread& operator=(JoinedThread&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;

  bool joinable() const noexcept { return thread_.joinable(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }
  // Waits for the thread unless it was joined already.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

template <class Cleanup>
class ScopeGuard {
 public:
  explicit ScopeGuard(Cleanup cleanup) noexcept(std::is_nothrow_move_constructible<Cleanup>::value)
      : cleanup_(std::move(cleanup)) {}
  ~ScopeGuard() {
    if (armed_) cleanup_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The clean-up will not run.
  void dismiss() noexcept { armed_ = false; }

 private:
  Cleanup cleanup_;
  bool armed_ = true;
};

}  // namespace ts_resources
