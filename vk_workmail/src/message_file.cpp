#include "vk_workmail/message_file.h"

#include <fcntl.h>
#include <google/protobuf/message.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_resources.h"

namespace vk_workmail {
namespace message_file {

namespace {

// The wire form of the message being written. One per thread and kept for the next message: a stream
// of letters then costs no allocation of a letter's size per letter, and the file gets its bytes in one
// write instead of a write per small block.
std::string& wire_buffer() {
  thread_local std::string buffer;
  return buffer;
}

}  // namespace

std::string WriteStatus::describe(const boost::filesystem::path& path, const char* create_words) const {
  std::ostringstream words;
  if (outcome == not_created) {
    words << create_words << path << ", errno: " << voduvuva_common::strerror_string(error_number);
  } else if (outcome == not_written) {
    words << "Cannot write the file: " << path;
  }
  return words.str();
}

WriteStatus write(const google::protobuf::Message& message, const boost::filesystem::path& path) {
  ts_resources::UniqueFd descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!descriptor.valid()) return WriteStatus{WriteStatus::not_created, errno};
  std::string& bytes = wire_buffer();
  const bool written = message.SerializeToString(&bytes) &&
                       ts_resources::write_all(descriptor.get(), bytes.data(), bytes.size()) == 0;
  const bool closed = descriptor.close();
  if (!written || !closed) {
    // A part of a message would later parse as a different message: leave no such file behind.
    boost::system::error_code ignored;
    if (boost::filesystem::is_regular_file(path, ignored)) boost::filesystem::remove(path, ignored);
    return WriteStatus{WriteStatus::not_written, 0};
  }
  return WriteStatus{};
}

void read(google::protobuf::Message& message, const boost::filesystem::path& path, const char* signature) {
  std::ifstream in(path.string(), std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    const std::string reason = voduvuva_common::strerror_string(errno);
    TsLog(TsLogLvl::Error) << signature << ": Failed to read file " << path << ", errno: " << reason
                           << std::endl;
    throw std::runtime_error("failed to read file");
  }
  if (!message.ParseFromIstream(&in)) {
    TsLog(TsLogLvl::Error) << signature << ": Failed to parse file " << path << std::endl;
    throw std::runtime_error("failed to parse file");
  }
}

bool holds_empty_message(const boost::filesystem::path& path) {
  boost::system::error_code error;
  if (!boost::filesystem::is_regular_file(path, error) || error) return false;
  const auto size = boost::filesystem::file_size(path, error);
  return !error && size == 0;
}

}  // namespace message_file
}  // namespace vk_workmail
