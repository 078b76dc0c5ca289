#include "ts_include/ts_resources.h"

#include <unistd.h>

#include <cerrno>

namespace ts_resources {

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

CommandPipe::CommandPipe(const std::string& command, const char* mode)
    : stream_(::popen(command.c_str(), mode)) {}

CommandPipe::~CommandPipe() {
  const int saved = errno;
  wait();
  errno = saved;
}

int CommandPipe::wait() noexcept {
  if (stream_ != nullptr) status_ = ::pclose(std::exchange(stream_, nullptr));
  return status_;
}

}  // namespace ts_resources
