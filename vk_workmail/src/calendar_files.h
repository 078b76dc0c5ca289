#pragma once
// Directories of the calendar part of the data tree: the check that a uid from the service names exactly
// one directory, and the walk over the stored files of a directory's subdirectories.
#include <boost/filesystem.hpp>
#include <string>

#include "ts_include/ts_log.h"
#include "ts_include/ts_safe_values.h"

namespace vk_workmail {
namespace calendar_files {

// A uid that becomes a directory name must be one component: not empty, ".", "..", no "/" and no
// control character, at most a file name long.
inline bool is_one_component(const std::string& uid) {
  return ts_safe::is_single_path_component(uid, 0);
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
