#include "vk_workmail/message_file.h"

#include <fcntl.h>
#include <google/protobuf/message.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_own_entry.h"
#include "ts_include/ts_resources.h"

namespace vk_workmail {
namespace message_file {

namespace {

// The wire form of the message being written or read. One per thread and kept for the next message: a
// stream of letters then costs no allocation of a letter's size per letter, and each file gets or gives
// its bytes in one call instead of one per small block.
std::string& wire_buffer() {
  thread_local std::string buffer;
  return buffer;
}

}  // namespace

ts_status::Status write(const google::protobuf::Message& message, const boost::filesystem::path& path) {
  std::string& bytes = wire_buffer();
  if (!message.SerializeToString(&bytes))
    return ts_status::Status::failure(ts_status::Step::write, path.native(), 0,
                                      "the message does not serialize");
  // A part of a message would later parse as a different message: write_file leaves no such file behind.
  return voduvuva_common::write_file(path.native(), bytes);
}

std::string failure_words(const ts_status::Status& written, const char* create_words) {
  std::ostringstream words;
  const boost::filesystem::path path(written.path());
  if (written.failed_at(ts_status::Step::open)) {
    words << create_words << path << ", errno: " << written.reason();
  } else {
    words << "Cannot write the file: " << path;
  }
  return words.str();
}

ReadResult read_file(google::protobuf::Message& message, const boost::filesystem::path& path,
                     std::uint64_t max_bytes) {
  using ts_status::Code;
  using ts_status::Status;
  using ts_status::Step;
  const auto failed = [&message](Status status) {
    message.Clear();
    return ReadResult{std::move(status), false};
  };
  // The file's own entry, a link in its place refused (the links on the way to it are followed).
  const auto opened = voduvuva_common::OwnEntry::open_at(AT_FDCWD, path.c_str(), path.native(),
                                                         voduvuva_common::OwnEntry::Type::file);
  if (!opened) {
    // An entry of another type is refused in the words of a reading, not by what it is.
    if (opened.status().code() == Code::not_regular_file)
      return failed(Status::refusal(Step::open, path.native(), Code::not_regular_file));
    return failed(opened.status());
  }
  const int fd = opened->descriptor();
  max_bytes = std::min(max_bytes, largest_message_bytes);
  const auto too_large = [&] {
    return failed(Status::refusal(Step::read, path.native(), Code::too_large,
                                  "larger than " + std::to_string(max_bytes) + " bytes"));
  };
  const auto size = static_cast<std::uint64_t>(opened->size());
  if (size > max_bytes) return too_large();
  // One read of one byte more than the size: it returns the size when the file is as the descriptor
  // said. A file that changes while it is read is read to its end, within the bound.
  std::string& buffer = wire_buffer();
  if (buffer.size() < size + 1) buffer.resize(static_cast<std::size_t>(size + 1));
  std::uint64_t held = 0;
  for (;;) {
    if (held == buffer.size()) {
      if (held > max_bytes) return too_large();
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * held, max_bytes + 1)));
    }
    const ssize_t got = ::read(fd, &buffer[held], buffer.size() - held);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(Status::failure(Step::read, path.native(), errno));
    }
    if (got == 0) break;
    held += static_cast<std::uint64_t>(got);
    if (held == size && held < buffer.size()) break;
  }
  if (held > max_bytes) return too_large();
  if (!message.ParseFromArray(buffer.data(), static_cast<int>(held))) {
    message.Clear();
    return ReadResult{Status(), false};
  }
  return ReadResult{Status(), true};
}

bool refused_as_no_file(const ReadResult& read) {
  const ts_status::Code code = read.file.code();
  return read.file.failed_at(ts_status::Step::open) &&
         (code == ts_status::Code::symbolic_link || code == ts_status::Code::not_regular_file);
}

void log_read_failure(const ReadResult& read, const boost::filesystem::path& path, const char* signature) {
  if (read.file) {
    TsLog(TsLogLvl::Error) << signature << ": Failed to parse file " << path << std::endl;
  } else {
    TsLog(TsLogLvl::Error) << signature << ": Failed to read file " << path
                           << ", errno: " << read.file.reason() << std::endl;
  }
}

void read(google::protobuf::Message& message, const boost::filesystem::path& path, const char* signature,
          std::uint64_t max_bytes) {
  const ReadResult result = read_file(message, path, max_bytes);
  if (result) return;
  log_read_failure(result, path, signature);
  throw std::runtime_error(result.file ? "failed to parse file" : "failed to read file");
}

bool holds_empty_message(const boost::filesystem::path& path) {
  boost::system::error_code error;
  if (!boost::filesystem::is_regular_file(path, error) || error) return false;
  const auto size = boost::filesystem::file_size(path, error);
  return !error && size == 0;
}

}  // namespace message_file
}  // namespace vk_workmail
