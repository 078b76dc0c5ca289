#pragma once
// Packing chosen files into a gzip-compressed tar archive or an ISO 9660 image, and the MD5 digest of a
// file.
//
// A selection maps base directories to files under them; a file is stored under its path without as many
// leading characters as its base directory has. Paths reach the programs as single words; a path with a
// control character is refused.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace ts_utils_common {

using file_selection = std::map<std::string, std::vector<std::string>>;

// The tar program the archives are made with, "/bin/tar" unless replaced; set_tar_program replaces it
// for the whole process and returns the one in force before.
std::string tar_program();
std::string set_tar_program(const std::string& program);

// Writes archive + ".gz" and changes archive to that name (once tar was found). 0, or 12 when tar is
// missing, a path is refused or tar fails.
int make_tar_archive_from_files(const file_selection& files, std::string& archive);
// Writes the image with Rock Ridge and Joliet names, owned by uid and gid unless they are -1. 0, or 12
// when genisoimage is missing, a path is refused or genisoimage fails.
int make_isoimage_from_files(const file_selection& files, const std::string& image, uid_t uid, gid_t gid);

}  // namespace ts_utils_common

namespace voduvuva_common {

// 32 lower-case hex digits of the MD5 of the file's content; empty for an empty file and on failure.
std::string md5sum(std::string path);

}  // namespace voduvuva_common
