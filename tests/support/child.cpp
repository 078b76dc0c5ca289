/*
 * Starts a program with posix_spawnp, feeds and reads it through pipes or files, and turns its end
 * into a result. The constructor sets one deadline that the line reads and the wait share. What
 * comes through the output pipe gathers in output_text_: read_line() hands out lines from it by
 * moving line_start_, while out() returns the whole text. wait() polls the child's end and its
 * output together, and once reaped_ is set the pid is no longer signalled or waited for.
 */
#include "test_support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {

namespace {

std::string program_of(const std::vector<std::string>& argv) {
  return argv.empty() ? "" : argv.front();
}

// This process's environment without the variables left out or set anew, then the new ones.
std::vector<std::string> environment_of(const ChildOptions& options) {
  std::vector<std::string> texts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    bool keep = options.environment.count(name) == 0;
    for (const auto& prefix : options.left_out)
      if (name.compare(0, prefix.size(), prefix) == 0) keep = false;
    if (keep) texts.push_back(text);
  }
  for (const auto& [name, value] : options.environment) texts.push_back(name + "=" + value);
  return texts;
}

// The pointers lead into texts, which must stay alive and unchanged until the spawn; the closing
// null ends the list, as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // -1 marks the descriptor closed, so a second call does nothing and cannot close a number that
  // has been reused.
  fd = -1;
}

// The spawn attributes and file actions, destroyed on every way out.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

Child::Child(std::vector<std::string> argv, ChildOptions options)
    : options_(std::move(options)), deadline_(std::chrono::steady_clock::now() + options_.time_limit) {
  if (argv.empty()) throw std::runtime_error("a child process needs a program");
  if (!options_.output_pipe || !options_.error_to_output) files_ = std::make_unique<TempDir>("child-output");
  SpawnSetup setup;
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  const auto close_pipes = [&] {
    for (int* fd : {&input[0], &input[1], &output[0], &output[1]}) close_fd(*fd);
  };
  // O_CLOEXEC keeps the pipes' own ends out of the child, which gets only the dup2 copies made
  // below. If the child held input[1] itself, it would never see the end of its input.
  if ((options_.input_pipe && ::pipe2(input, O_CLOEXEC) != 0) ||
      (options_.output_pipe && ::pipe2(output, O_CLOEXEC) != 0)) {
    close_pipes();
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }

  if (options_.input_pipe)
    posix_spawn_file_actions_adddup2(&setup.actions, input[0], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out_path = files_ ? *files_ / "stdout" : std::string();
  const std::string err_path = files_ ? *files_ / "stderr" : std::string();
  if (options_.output_pipe)
    posix_spawn_file_actions_adddup2(&setup.actions, output[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added: standard output is already in place here, so
  // standard error follows it to the pipe or file.
  if (options_.error_to_output)
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options_.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions, options_.working_directory.c_str());
  // The child starts with a clean signal state, also when a module's signal handling in this test
  // process blocks the stop, continue and termination signals.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  if (options_.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's pid the group id, which lets kill_now() reach the whole group as
    // -pid_.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<std::string> environment = environment_of(options_);
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> environment_pointers = pointers(environment);
  const int error = ::posix_spawnp(&pid_, argv_pointers[0], &setup.actions, &setup.attributes,
                                   argv_pointers.data(), environment_pointers.data());
  // The child has its copies now. While output[1] stayed open here, reading the output would never
  // come to an end.
  close_fd(input[0]);
  close_fd(output[1]);
  input_ = input[1];
  output_ = output[0];
  // posix_spawnp returns the error number itself. The descriptors are closed by hand because the
  // destructor does not run when the constructor throws.
  if (error != 0) {
    pid_ = -1;
    close_input();
    close_fd(output_);
    throw std::runtime_error("cannot start " + program_of(argv) + ": " + std::strerror(error));
  }
  // A descriptor that becomes readable when the child ends; without one, waiting looks every few
  // milliseconds.
  process_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill_now();
    ::waitpid(pid_, nullptr, 0);
  }
  close_input();
  close_fd(output_);
  close_fd(process_fd_);
}

int Child::milliseconds_left() const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  // Never negative, since poll takes a negative timeout as no limit at all.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// True means that more may come, not that something came: an interrupted call and an expired wait
// also return true. One call takes at most 4096 bytes.
bool Child::read_output(int wait_ms) {
  if (output_ < 0) return false;
  pollfd entry{output_, POLLIN, 0};
  const int ready = ::poll(&entry, 1, wait_ms);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[4096];
  const ssize_t count = ::read(output_, buffer, sizeof buffer);
  if (count < 0) return errno == EINTR || errno == EAGAIN;
  if (count == 0) {
    close_fd(output_);
    return false;
  }
  output_text_.append(buffer, static_cast<std::size_t>(count));
  return true;
}

bool Child::read_line(std::string& line) {
  line.clear();
  for (;;) {
    // With "ab", a line feed and "cd" gathered, the first call gives "ab" and moves line_start_ to
    // 3; once the pipe has ended, the next gives "cd" and the one after returns false. An empty
    // line returns true, so callers must go by the result, not by the text.
    const std::size_t end = output_text_.find('\n', line_start_);
    if (end != std::string::npos) {
      line = output_text_.substr(line_start_, end - line_start_);
      line_start_ = end + 1;
      return true;
    }
    if (output_ < 0) {
      line = output_text_.substr(line_start_);
      line_start_ = output_text_.size();
      return !line.empty();
    }
    if (past_limit()) {
      ADD_FAILURE() << "child " << pid_ << " printed no further line within " << options_.time_limit.count()
                    << " s";
      return false;
    }
    read_output(milliseconds_left());
  }
}

bool Child::read_until(const std::string& expected, bool prefix, std::vector<std::string>* seen) {
  std::string line;
  while (read_line(line)) {
    if (seen != nullptr) seen->push_back(line);
    // Lines that do not match are used up, so a later call continues after them; when none
    // matches, last_line_ keeps its former value.
    if (prefix ? line.compare(0, expected.size(), expected) == 0 : line == expected) {
      last_line_ = line;
      return true;
    }
  }
  return false;
}

bool Child::write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = ::write(input_, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

void Child::close_input() {
  close_fd(input_);
}

std::string Child::out() {
  if (!options_.output_pipe) return read_file(*files_ / "stdout");
  while (output_ >= 0) {
    const std::size_t before = output_text_.size();
    // Stops when a round adds nothing, because read_output(0) also returns true for an empty pipe
    // that is still open. line_start_ is left alone, so read_line() can still return these lines.
    if (!read_output(0) || output_text_.size() == before) break;
  }
  return output_text_;
}

std::string Child::err() const {
  return options_.error_to_output ? std::string() : read_file(*files_ / "stderr");
}

bool Child::signal(int number) const {
  // After reaping, the number may belong to another process, and kill with -1 would reach every
  // process this user may signal.
  return pid_ > 0 && !reaped_ && ::kill(pid_, number) == 0;
}

void Child::kill_now() {
  ::kill(options_.own_process_group ? -pid_ : pid_, SIGKILL);
}

ChildResult Child::wait() {
  ChildResult result;
  bool timed_out = false;
  while (!reaped_) {
    const pid_t ended = ::waitpid(pid_, &status_, WNOHANG);
    if (ended == pid_) {
      reaped_ = true;
      break;
    }
    if (ended < 0 && errno != EINTR) {
      ADD_FAILURE() << "child " << pid_ << " cannot be waited for: " << std::strerror(errno);
      status_ = -1;
      reaped_ = true;
      break;
    }
    if (past_limit()) {
      ADD_FAILURE() << "child " << pid_ << " did not end within " << options_.time_limit.count() << " s";
      timed_out = true;
      kill_now();
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      break;
    }
    // Until the child ends, its output is read as it comes, so that it never waits on a full pipe.
    std::vector<pollfd> entries;
    if (process_fd_ >= 0) entries.push_back({process_fd_, POLLIN, 0});
    // Added last, so entries.back() below is the output whenever the pipe is open. POLLHUP counts
    // too, so that the end of the pipe is read and output_ closed.
    if (output_ >= 0) entries.push_back({output_, POLLIN, 0});
    // Without process_fd_ nothing wakes the poll when the child ends, so waitpid is asked again
    // after at most 5 ms.
    const int wait_ms = process_fd_ >= 0 ? milliseconds_left() : std::min(milliseconds_left(), 5);
    if (entries.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    } else if (::poll(entries.data(), entries.size(), wait_ms) > 0 && output_ >= 0 &&
               (entries.back().revents & (POLLIN | POLLHUP)) != 0) {
      read_output(0);
    }
  }
  // What the child wrote before it ended is in the pipe now; a process it left behind may hold the
  // pipe open, so nothing more is waited for.
  result.out = out();
  result.err = err();
  result.status = status_;
  result.timed_out = timed_out;
  // Checked first, because after a timeout the status can tell of our own SIGKILL, which would
  // give 137.
  if (timed_out || status_ == -1) {
    result.exit_code = -1;
  } else if (WIFEXITED(status_)) {
    result.exit_code = WEXITSTATUS(status_);
  } else if (WIFSIGNALED(status_)) {
    result.signal = WTERMSIG(status_);
    // SIGTERM, 15, gives 143, as a shell reports it.
    result.exit_code = 128 + result.signal;
  }
  return result;
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The condition is looked at before the clock, so one that already holds returns at once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
