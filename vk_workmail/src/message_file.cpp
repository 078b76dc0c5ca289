#include "vk_workmail/message_file.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <google/protobuf/message.h>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"

namespace vk_workmail {
namespace message_file {

void write(const google::protobuf::Message& message, const boost::filesystem::path& path, const char* signature,
           const char* create_error, const char* write_error) {
  std::ofstream out(path.string(), std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    const std::string reason = voduvuva_common::strerror_string(errno);
    TsLog(TsLogLvl::Error) << signature << ": Cannot create a file: " << path << ", errno: " << reason << std::endl;
    throw std::runtime_error(create_error);
  }
  const bool serialized = message.SerializeToOstream(&out);
  out.close();
  if (!serialized || out.fail()) {
    TsLog(TsLogLvl::Error) << signature << ": Cannot write the file: " << path << std::endl;
    // A part of a message would later parse as a different message: leave no such file behind.
    boost::system::error_code ignored;
    if (boost::filesystem::is_regular_file(path, ignored)) boost::filesystem::remove(path, ignored);
    throw std::runtime_error(write_error);
  }
}

void read(google::protobuf::Message& message, const boost::filesystem::path& path, const char* signature) {
  std::ifstream in(path.string(), std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    const std::string reason = voduvuva_common::strerror_string(errno);
    TsLog(TsLogLvl::Error) << signature << ": Failed to read file " << path << ", errno: " << reason << std::endl;
    throw std::runtime_error("failed to read file");
  }
  if (!message.ParseFromIstream(&in)) {
    TsLog(TsLogLvl::Error) << signature << ": Failed to parse file " << path << std::endl;
    throw std::runtime_error("failed to parse file");
  }
}

void record_success(entities::Entity& status, std::int64_t end_ts) {
  status.state = entities::success;
  status.last_time = end_ts;
  status.error_message.clear();
}

void record_failure(entities::Entity& status, const std::string& error) {
  status.state = status.last_time == 0 ? entities::first_failure : entities::failure;
  status.error_message = error;
}

}  // namespace message_file
}  // namespace vk_workmail
