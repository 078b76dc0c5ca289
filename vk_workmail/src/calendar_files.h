#pragma once
// Files of the calendar part of the data tree: one protocol-buffer message per file, and the check that
// a uid from the service names exactly one directory.
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "module_framework/safe_values.h"
#include "ts_include/ts_log.h"

namespace vk_workmail {
namespace calendar_files {

// A uid that becomes a directory name must be one component: not empty, ".", "..", no "/" and no
// control character, at most a file name long.
inline bool is_one_component(const std::string& uid) {
  return modules_common::is_single_path_component(uid, 0);
}

// Writes the message into the file, replacing it. A file that cannot be opened or written fails with
// `failure`, after an Error line that begins with `signature`.
template <class Message>
void write_message(const boost::filesystem::path& path, const Message& message, const char* signature,
                   const char* failure) {
  std::ofstream out(path.string(), std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open()) {
    const int error = errno;
    TsLog(TsLogLvl::Error) << signature << ": Cannot create a file: " << path
                           << ", errno: " << std::strerror(error) << std::endl;
    throw std::runtime_error(failure);
  }
  if (!message.SerializeToOstream(&out) || !out.flush()) {
    const int error = errno;
    TsLog(TsLogLvl::Error) << signature << ": Cannot write a file: " << path
                           << ", errno: " << std::strerror(error) << std::endl;
    throw std::runtime_error(failure);
  }
}

// Reads one message from the file; a file that cannot be opened or parsed fails with "failed to read
// file".
template <class Message>
Message read_message(const boost::filesystem::path& path, const char* signature) {
  std::ifstream in(path.string(), std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    const int error = errno;
    TsLog(TsLogLvl::Error) << signature << ": Failed to read file " << path
                           << ", errno: " << std::strerror(error) << std::endl;
    throw std::runtime_error("failed to read file");
  }
  Message message;
  if (!message.ParseFromIstream(&in)) {
    TsLog(TsLogLvl::Error) << signature << ": Failed to parse file " << path << std::endl;
    throw std::runtime_error("failed to read file");
  }
  return message;
}

// Calls `take` with the path of the file `file_name` in each subdirectory of `directory`, in the order
// of the listing; a subdirectory without that file is passed over with the Warning line `missing` and
// the file's path. Entries that are not directories are passed over.
template <class Take>
void for_each_stored_file(const boost::filesystem::path& directory, const char* file_name,
                          const char* missing, Take take) {
  for (const auto& entry : boost::filesystem::directory_iterator(directory)) {
    if (!boost::filesystem::is_directory(entry.path())) continue;
    const boost::filesystem::path file = entry.path() / file_name;
    if (!boost::filesystem::exists(file)) {
      TsLog(TsLogLvl::Warning) << missing << file << '\n';
      continue;
    }
    take(file);
  }
}

}  // namespace calendar_files
}  // namespace vk_workmail
