#include "vk_workmail/message_file.h"

#include <google/protobuf/message.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"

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
