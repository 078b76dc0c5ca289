#include "vk_workmail/message_file.h"

#include <google/protobuf/message.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"

namespace vk_workmail {
namespace message_file {

void write(const google::protobuf::Message& message, const boost::filesystem::path& path,
           const char* signature, const std::string& create_error, const std::string& write_error,
           const char* create_words) {
  std::ofstream out(path.string(), std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    const std::string reason = voduvuva_common::strerror_string(errno);
    TsLog(TsLogLvl::Error) << signature << ": " << create_words << path << ", errno: " << reason << std::endl;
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
    TsLog(TsLogLvl::Error) << signature << ": Failed to read file " << path << ", errno: " << reason
                           << std::endl;
    throw std::runtime_error("failed to read file");
  }
  if (!message.ParseFromIstream(&in)) {
    TsLog(TsLogLvl::Error) << signature << ": Failed to parse file " << path << std::endl;
    throw std::runtime_error("failed to parse file");
  }
}

}  // namespace message_file
}  // namespace vk_workmail
