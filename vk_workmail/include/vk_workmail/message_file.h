#pragma once
// The one way the data tree keeps a protocol-buffer message: one message per file, in wire form. A file
// that was not written completely never stays behind, and a file that does not hold a whole message is
// never taken for one.
#include <boost/filesystem/path.hpp>
#include <string>

#include "ts_include/ts_status.h"

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace vk_workmail {
namespace message_file {

// Writes `message` into `path` in wire form, replacing the file, and says how that ended: OK, a failure
// at ts_status::Step::open (the file was not created; the open's error), or at Step::write (a failed
// serialization, write or close; the partial file is removed). It logs nothing and throws nothing of its
// own (a failure to allocate passes), so that each caller logs the failure under its own signature and
// throws its own error:
//   const ts_status::Status written = message_file::write(profile, path);
//   if (!written) {
//     TsLog(TsLogLvl::Error) << signature << ": " << message_file::failure_words(written) << std::endl;
//     const bool created = !written.failed_at(ts_status::Step::open);
//     throw std::runtime_error(created ? "cannot write ..." : "cannot create ...");
//   }
// The wire form goes out in one write (voduvuva_common::write_file) from a buffer of the calling thread,
// which is kept for the thread's next message: a worker holds at most its largest message, writes no
// letter in pieces, and allocates only to grow the buffer for a message larger than any before it.
[[nodiscard]] ts_status::Status write(const google::protobuf::Message& message,
                                      const boost::filesystem::path& path);

// The words that the handlers log after "<signature>: " for a failed write: create_words (the caller's
// wording), the path and ", errno: " with the system's text for a file that was not created; "Cannot
// write the file: " and the path otherwise. The path is quoted as the log prints paths.
std::string failure_words(const ts_status::Status& written,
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
