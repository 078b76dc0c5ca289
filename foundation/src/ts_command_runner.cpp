/*
 * Runs a shell command and hands its output to a callback while it is still arriving. run_reading
 * gets admission from the supervisor, if one is installed, starts the command, reads until the end
 * or a stop, and collects the wait status. run builds on it and cuts the raw blocks into lines or
 * pieces of limited length. The supervisor pointer is the state shared between calls; it is loaded
 * once per command, so replacing it affects later commands.
 */
#include "ts_include/ts_command_runner.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_resources.h"

namespace ts_command_runner {

namespace {

// Not owned: a supervisor must outlive each command that was started under it, because its
// finished() is called at the end.
std::atomic<Supervisor*> process_supervisor{nullptr};

// The length of a piece as fgets hands it over: a line end ends it, or its 1023rd character.
constexpr std::size_t piece_length = 1023;

// Tells the supervisor on every way out that its child is done.
class Finished {
 public:
  explicit Finished(Supervisor* supervisor) : supervisor_(supervisor) {}
  // A copy would report the same child as finished twice.
  Finished(const Finished&) = delete;
  Finished& operator=(const Finished&) = delete;
  ~Finished() {
    if (supervisor_ != nullptr) supervisor_->finished();
  }

 private:
  Supervisor* supervisor_;
};

// Reads the output until its end (true) or until stop becomes readable (false); stop comes first, so that
// a process that keeps writing cannot keep the reader.
bool read_output(int output, int stop, const std::function<void(const char*, std::size_t)>& on_data) {
  char buffer[4096];
  for (;;) {
    pollfd watched[2] = {{output, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(watched, stop >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll error: " + voduvuva_common::strerror_string(errno));
    }
    if (stop >= 0 && watched[1].revents != 0) return false;
    // The end of the output may show as POLLHUP without POLLIN, so any event leads to the read,
    // which then returns 0. Waiting for POLLIN alone would spin here.
    if (watched[0].revents == 0) continue;
    const ssize_t count = ::read(output, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("read error: " + voduvuva_common::strerror_string(errno));
    }
    if (count == 0) return true;
    on_data(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

Supervisor* set_supervisor(Supervisor* supervisor) {
  return process_supervisor.exchange(supervisor);
}

int exit_code(int status) {
  // -1 is a failed wait and no status, so it is sorted out before the macros. An exit with 3 gives
  // 3; signal 9 gives 137.
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status / 256;
}

int exit_code(const Outcome& outcome) {
  if (!outcome.started()) return 1;
  if (outcome.stopped()) return -1;
  return exit_code(outcome.wait_status);
}

Outcome run_reading(const std::string& full_command,
                    const std::function<void(const char* data, std::size_t size)>& on_data) {
  Outcome outcome;
  Supervisor* const supervisor = process_supervisor.load();
  int stop = -1;
  std::unique_lock<std::mutex> hold;
  if (supervisor != nullptr) {
    const Supervisor::Admission admission = supervisor->admit(hold);
    if (!admission.admitted) {
      outcome.status = ts_status::Status::refusal(ts_status::Step::start, full_command,
                                                  ts_status::Code::refused, admission.refusal);
      return outcome;
    }
    stop = admission.read_stop;
  }
  // Declared before the pipe and so destroyed after it, also when on_data throws. A refused
  // command has already returned and is not reported as finished.
  const Finished finished(supervisor);
  ts_resources::CommandPipe pipe(full_command, "r");
  // errno is saved before the unlock, which could change it. A lock taken in admit covers just the
  // start, not the reading.
  const int start_error = pipe.is_open() ? 0 : errno;
  if (hold.owns_lock()) hold.unlock();
  if (!pipe.is_open()) {
    outcome.status = ts_status::Status::failure(ts_status::Step::start, full_command, start_error);
    return outcome;
  }
  if (!read_output(fileno(pipe.get()), stop, on_data)) {
    outcome.status =
        ts_status::Status::refusal(ts_status::Step::read, full_command, ts_status::Code::stopped);
  }
  // Also reached after a stop, so wait_status is filled then too, while exit_code still answers
  // -1.
  outcome.wait_status = pipe.wait();
  return outcome;
}

Outcome run(const std::string& full_command, const std::function<void(const char* text)>& on_read) {
  std::string piece;
  const auto hand_on = [&] {
    on_read(piece.c_str());  // the text before the piece's first zero byte
    piece.clear();
  };
  const Outcome outcome = run_reading(full_command, [&](const char* data, std::size_t size) {
    for (const char* const end = data + size; data < end;) {
      // A piece continues across reads: 2000 characters and a line end become pieces of 1023 and
      // 978. span is at least 1, since a full piece is handed on and cleared at once.
      const std::size_t span = std::min(piece_length - piece.size(), static_cast<std::size_t>(end - data));
      const void* const line_end = std::memchr(data, '\n', span);
      const std::size_t taken = line_end != nullptr
                                    ? static_cast<std::size_t>(static_cast<const char*>(line_end) - data) + 1
                                    : span;
      piece.append(data, taken);
      data += taken;
      if (line_end != nullptr || piece.size() == piece_length) hand_on();
    }
  });
  // Output that ends or is stopped without a line end still leaves its last text here.
  if (!piece.empty()) hand_on();
  return outcome;
}

}  // namespace ts_command_runner
