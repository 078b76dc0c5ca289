#pragma once
// The one way the data tree keeps a protocol-buffer message: one message per file, in wire form. A file
// that was not written completely never stays behind, and a file that does not hold a whole message is
// never taken for one.
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <limits>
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

// The largest file that is read as a message: the largest message that protocol buffers parse (2 GiB
// less a byte). A larger file holds no message and is refused before it is read.
inline constexpr std::uint64_t largest_message_bytes = std::numeric_limits<int>::max();

// How read_file ended: the status of the file's open and read (OK when its bytes were read), and
// whether those bytes were a message of the type asked for.
struct [[nodiscard]] ReadResult {
  ts_status::Status file;
  bool parsed = false;

  bool ok() const noexcept { return file.ok() && parsed; }
  explicit operator bool() const noexcept { return ok(); }
};

// Reads one message in wire form from `path` into `message` and says how that ended, logging nothing.
// The file is opened without following a symbolic link in its place and without waiting for a writer,
// and only a regular file is read: its size as the open descriptor gives it, in one read into a buffer of
// the calling thread (the one `write` serializes into), which is kept for the thread's next file, so
// that a worker holds at most its largest file and reads no file in pieces. A failure of the file at
// ts_status::Step::open is an entry that was not opened as a regular file: Code::not_found for none
// (ts_status::is_not_found), the system's error, or the refusal Code::symbolic_link or
// Code::not_regular_file (reason "not a regular file"); one at Step::read a regular
// file that was not read whole: the system's error, or Code::too_large with the reason "larger than
// <max_bytes> bytes", refused before more than max_bytes are held. On any failure `message` is left
// cleared.
ReadResult read_file(google::protobuf::Message& message, const boost::filesystem::path& path,
                     std::uint64_t max_bytes = largest_message_bytes);

// Whether a failure of read_file is an entry that is there and is no regular file: a symbolic link
// (never followed), a directory, a device or a FIFO.
bool refused_as_no_file(const ReadResult& read);

// Logs a failure of read_file at Error after "<signature>: ": "Failed to parse file <path>" for bytes
// that are not a message, "Failed to read file <path>, errno: <reason>" for a file that was not opened or
// read; the path quoted as the log prints paths.
void log_read_failure(const ReadResult& read, const boost::filesystem::path& path, const char* signature);

// Reads one message in wire form from `path` into `message`, as read_file does. A failure is logged
// (log_read_failure) and throws std::runtime_error: "failed to parse file" for bytes that are not a
// message of that type, rather than passing on a half-read message, and "failed to read file" for a file
// that was not opened as a regular file or not read.
void read(google::protobuf::Message& message, const boost::filesystem::path& path, const char* signature,
          std::uint64_t max_bytes = largest_message_bytes);

// True when the regular file at `path` holds no bytes: the wire form of a message with nothing set, which
// a backup stores when the service sent no record. False for anything else, also for a file that cannot
// be examined (reading it then says why).
bool holds_empty_message(const boost::filesystem::path& path);

}  // namespace message_file
}  // namespace vk_workmail
