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

// How a write ended: written, the file not created (the open failed, with its errno), or not written
// completely (a failed serialization, write, flush or close; the partial file is removed).
struct WriteStatus {
  enum Outcome { written, not_created, not_written };
  Outcome outcome = written;
  int error_number = 0;  // of the failed open, for not_created

  explicit operator bool() const { return outcome == written; }
  bool created() const { return outcome != not_created; }
  // The words that a failed write logs after "<signature>: ": `create_words` (the caller's wording),
  // the path and ", errno: " with the reason for not_created; "Cannot write the file: " and the path for
  // not_written. The path is quoted as the log prints paths.
  std::string describe(const boost::filesystem::path& path,
                       const char* create_words = "Cannot create a file: ") const;
};

// Writes `message` into `path` in wire form, replacing the file, and says how that ended; it logs
// nothing and throws nothing of its own (a failure to allocate passes), so that each caller logs the
// failure under its own signature and throws its own error:
//   const message_file::WriteStatus written = message_file::write(profile, path);
//   if (!written) {
//     TsLog(TsLogLvl::Error) << signature << ": " << written.describe(path) << std::endl;
//     throw std::runtime_error(written.created() ? "cannot write ..." : "cannot create ...");
//   }
// The file's descriptor is held by a UniqueFd. The wire form goes out in one write from a buffer of the
// calling thread, which is kept for the thread's next message: a worker holds at most its largest
// message, and writes no letter in pieces.
[[nodiscard]] WriteStatus write(const google::protobuf::Message& message,
                                const boost::filesystem::path& path);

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
