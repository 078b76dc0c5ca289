#pragma once
// Pieces shared by the handlers that keep one protocol-buffer message per file of the data tree and
// one status record per entity.
#include <cstdint>
#include <exception>
#include <string>

#include <boost/filesystem/path.hpp>

#include "vk_workmail/context.h"
#include "vk_workmail/entities.h"

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace vk_workmail {
namespace message_file {

// Writes `message` into `path` in wire form, replacing the file. A file that cannot be opened is logged
// at Error with `signature` and throws std::runtime_error(`create_error`); a write that does not reach
// the file completely is logged as well, the partial file is removed, and it throws
// std::runtime_error(`write_error`), so that a truncated file never counts as stored.
void write(const google::protobuf::Message& message, const boost::filesystem::path& path, const char* signature,
           const char* create_error, const char* write_error);

// Reads one message in wire form from `path` into `message`. A file that cannot be opened is logged
// at Error with `signature` and throws std::runtime_error "failed to read file"; bytes that are not a
// message of that type throw std::runtime_error "failed to parse file" rather than passing on a
// half-read message.
void read(google::protobuf::Message& message, const boost::filesystem::path& path, const char* signature);

// The outcome of one backup attempt in a status record.
void record_success(entities::Entity& status, std::int64_t end_ts);
// state 2 after an earlier success (last_time set), 3 when there was none; last_time unchanged.
void record_failure(entities::Entity& status, const std::string& error);

// One backup attempt of a single-record entity. A record marked skip (unchanged since the previous
// backup) becomes a success without `work`; otherwise the attempt starts at the end time, and any
// exception of `work` is handed to `report`, recorded in the status record and raises the context's
// user-failed flag. Nothing escapes.
template <class Work, class Report>
void backup_attempt(entities::Entity& status, Context& context, Work&& work, Report&& report) {
  const std::int64_t end_ts = context.get_end_ts();
  if (status.state == entities::skip) {
    record_success(status, end_ts);
    return;
  }
  try {
    status.start_time = end_ts;
    work();
    record_success(status, end_ts);
  } catch (const std::exception& e) {
    report(e.what());
    record_failure(status, e.what());
    context.set_user_failed(true);
  }
}

}  // namespace message_file
}  // namespace vk_workmail
