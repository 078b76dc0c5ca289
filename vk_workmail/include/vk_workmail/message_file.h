#pragma once
// The one way the data tree keeps a protocol-buffer message: one message per file, in wire form. A file
// that was not written completely never stays behind, and a file that does not hold a whole message is
// never taken for one.
#include <boost/filesystem/path.hpp>
#include <string>

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace vk_workmail {
namespace message_file {

// Writes `message` into `path` in wire form, replacing the file. A file that cannot be opened is logged
// at Error with `signature` and `create_words` ("Cannot create a file: " unless given) and throws
// std::runtime_error(`create_error`); a write, flush or close that does not reach the file completely
// is logged as well, the partial file is removed, and it throws std::runtime_error(`write_error`).
// The wire form goes out in one write from a buffer of the calling thread, which is kept for the
// thread's next message: a worker holds at most its largest message, and writes no letter in pieces.
void write(const google::protobuf::Message& message, const boost::filesystem::path& path,
           const char* signature, const std::string& create_error, const std::string& write_error,
           const char* create_words = "Cannot create a file: ");

// Reads one message in wire form from `path` into `message`. A file that cannot be opened is logged
// at Error with `signature` and throws std::runtime_error "failed to read file"; bytes that are not a
// message of that type throw std::runtime_error "failed to parse file" rather than passing on a
// half-read message.
void read(google::protobuf::Message& message, const boost::filesystem::path& path, const char* signature);

// True when the regular file at `path` holds no bytes: the wire form of a message with nothing set, which
// a backup stores when the service sent no record. False for anything else, also for a file that cannot
// be examined (reading it then says why).
bool holds_empty_message(const boost::filesystem::path& path);

}  // namespace message_file
}  // namespace vk_workmail
