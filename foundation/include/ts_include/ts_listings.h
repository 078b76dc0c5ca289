#pragma once
// Listings for choosing a path on the client (subdirectories, files, block devices of a directory) and
// the file listing of a tar archive as a JSON file. Problems are reported by the result and the log.
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>
#include <vector>

// One entry of a directory listing: its display text. The number is not used by the listings.
struct serialized_path {
  serialized_path() = default;
  explicit serialized_path(const std::string& entry_text) : text(entry_text) {}

  std::string text;
  std::int32_t number = 0;
};

namespace voduvuva_common {

// Each appends to entries the listed directory's path, ".." unless that path is "/", and then, in
// byte-wise order of their names, its subdirectories as "name/" and
//   ls_dirs: nothing else;
//   ls_dirs_and_files: every other entry as its name;
//   ls_block_devices: the block devices (not links to them) as their names.
// A missing path lists "/" ("/dev" for block devices), a regular file its directory. Each returns the
// number of elements entries then holds.
unsigned long ls_dirs(boost::filesystem::path directory, std::vector<serialized_path>& entries);
unsigned long ls_dirs_and_files(boost::filesystem::path directory, std::vector<serialized_path>& entries);
unsigned long ls_block_devices(boost::filesystem::path directory, std::vector<serialized_path>& entries);

// Writes the lines of a verbose tar listing to json_path as {"Files": [{"permissions", "owner", "size",
// "date", "time", "filename"}, ...]}; lines of tar's own messages are left out. 0, or 1 (nothing
// written) when a line has fewer than six fields or the file cannot be written.
int convert_file_listing_to_json(const std::vector<std::string>& lines, const std::string& json_path);
// Appends one line per entry of such a file: each value followed by one blank. 0, or 1 on failure.
int parse_file_listing_json(const std::string& json_path, std::vector<std::string>& lines);

}  // namespace voduvuva_common
