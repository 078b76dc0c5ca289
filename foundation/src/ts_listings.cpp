/*
 * Lists directories or block devices by name, and converts six-field file listing lines to a JSON
 * file and back. The three public listing functions differ only in the kind they pass to list,
 * which settles the directory to show, reads and sorts its children and lets select_entry filter
 * them into the caller's vector. A path that cannot be examined is logged as a Warning and the
 * listing goes on. The JSON pair shares one layout, an array named Files, and reports failure by a
 * log line and the return value 1.
 */
#include "ts_include/ts_listings.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>

#include "ts_include/ts_log.h"
#include "ts_text_trim.h"

namespace voduvuva_common {
namespace {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

enum class Listing { dirs, dirs_and_files, block_devices };

const char* signature(Listing kind) {
  switch (kind) {
    case Listing::dirs:
      return "long unsigned int voduvuva_common::ls_dirs(boost::filesystem::path, "
             "std::vector<serialized_path>&)";
    case Listing::dirs_and_files:
      return "long unsigned int voduvuva_common::ls_dirs_and_files(boost::filesystem::path, "
             "std::vector<serialized_path>&)";
    case Listing::block_devices:
      break;
  }
  return "long unsigned int voduvuva_common::ls_block_devices(boost::filesystem::path, "
         "std::vector<serialized_path>&)";
}

void warn(Listing kind, const std::string& text) {
  TsLog(TsLogLvl::Warning) << signature(kind) << ": " << text << std::endl;
}

// The type of path itself, a symbolic link not followed; false (with a Warning) when it cannot be examined.
bool own_type(Listing kind, const fs::path& path, mode_t& mode) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    warn(kind, "lsstat failed");
    return false;
  }
  mode = status.st_mode;
  return true;
}

// The directory that a listing of path shows.
fs::path directory_to_list(Listing kind, const fs::path& path) {
  // A missing path is replaced by the fallback, a regular file by its directory: /etc/hosts lists
  // /etc, and for block devices /no/such lists /dev.
  const fs::path fallback = kind == Listing::block_devices ? "/dev" : "/";
  try {
    if (!fs::exists(path)) return fallback;
    if (fs::is_regular_file(path)) return path.parent_path();
    if (fs::is_directory(path)) return path;
    if (kind != Listing::block_devices) return fallback;
    mode_t mode = 0;
    if (!own_type(kind, path, mode)) return fallback;
    return S_ISBLK(mode) ? path.parent_path() : fallback;
  } catch (const fs::filesystem_error& error) {
    warn(kind, error.what());
  }
  // The path could not be examined: it is kept as given, and list makes its own attempt to read
  // it.
  return path;
}

// The entry of one directory element, if the listing shows it.
void select_entry(Listing kind, const fs::path& path, std::vector<serialized_path>& entries) {
  const std::string name = path.filename().string();
  try {
    // This test follows links, so a link to a directory is shown like a directory in all three
    // listings: log becomes log/.
    if (fs::is_directory(path)) {
      entries.emplace_back(name + "/");
      return;
    }
    if (kind == Listing::dirs_and_files) {
      entries.emplace_back(name);
    } else if (kind == Listing::block_devices) {
      mode_t mode = 0;
      // own_type does not follow links, so a link to a block device is left out.
      if (own_type(kind, path, mode) && S_ISBLK(mode)) entries.emplace_back(name);
    }
  } catch (const std::exception& error) {
    warn(kind, error.what());
    // What cannot be examined (a link loop, say) is not known as a directory: the file listing shows
    // it by its name like any other entry.
    if (kind == Listing::dirs_and_files) entries.emplace_back(name);
  }
}

// Appends the directory itself, then .. and the sorted children. For /srv holding the file a and
// the directory b, ls_dirs_and_files gives /srv, .., a, b/ and returns 4; entries already in the
// vector count too.
unsigned long list(Listing kind, const fs::path& given, std::vector<serialized_path>& entries) {
  const fs::path directory = directory_to_list(kind, given);
  std::vector<fs::path> children;
  bool read = true;
  try {
    // Children read before a failure stay in the vector, unsorted, and are still examined below.
    for (fs::directory_iterator it(directory), end; it != end; ++it) children.push_back(it->path());
    std::sort(children.begin(), children.end());
  } catch (const fs::filesystem_error& error) {
    warn(kind, error.what());
    read = false;
  }
  const std::string text = directory.string();
  // Only the file listing leaves out the name of a directory it could not read.
  if (read || kind != Listing::dirs_and_files) entries.emplace_back(text);
  if (text != "/") entries.emplace_back("..");
  for (const fs::path& child : children) select_entry(kind, child, entries);
  return entries.size();
}

const char* const convert_signature =
    "int voduvuva_common::convert_file_listing_to_json(const std::vector<std::__cxx11::basic_string<char> "
    ">&, "
    "const string&)";
const char* const parse_signature =
    "int voduvuva_common::parse_file_listing_json(const string&, "
    "std::vector<std::__cxx11::basic_string<char> >&)";

// In the order in which listing_fields_of returns the values, since the two are paired by index.
const char* const listing_keys[] = {"permissions", "owner", "size", "date", "time", "filename"};
constexpr std::size_t listing_fields = sizeof(listing_keys) / sizeof(listing_keys[0]);

// The fields of a listing line: split at runs of blanks; the file name is everything from the sixth
// field on, its inner runs of blanks reduced to one.
std::vector<std::string> listing_fields_of(const std::string& line) {
  // For example, -rw- root 12 D T my   file gives six fields, the last being my file.
  std::vector<std::string> fields;
  const std::string text = ts_text::trim(line);
  for (std::size_t start = 0; start < text.size();) {
    if (text[start] == ' ') {
      ++start;
      continue;
    }
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string field = text.substr(start, end - start);
    if (fields.size() < listing_fields)
      fields.push_back(field);
    else
      fields.back() += " " + field;
    start = end;
  }
  // A device has its numbers where other entries have a size.
  if (fields.size() >= 3 && (fields[0][0] == 'b' || fields[0][0] == 'c')) fields[2] = "0";
  return fields;
}

}  // namespace

unsigned long ls_dirs(boost::filesystem::path directory, std::vector<serialized_path>& entries) {
  return list(Listing::dirs, directory, entries);
}

unsigned long ls_dirs_and_files(boost::filesystem::path directory, std::vector<serialized_path>& entries) {
  return list(Listing::dirs_and_files, directory, entries);
}

unsigned long ls_block_devices(boost::filesystem::path directory, std::vector<serialized_path>& entries) {
  return list(Listing::block_devices, directory, entries);
}

// The file is written only after all lines are converted, so a line with too few fields, a blank
// one included, returns 1 and leaves an existing file as it was.
int convert_file_listing_to_json(const std::vector<std::string>& lines, const std::string& json_path) {
  try {
    pt::ptree files;
    for (const std::string& line : lines) {
      // Passed over before the field count, which could otherwise fail the whole conversion.
      if (line.find("/bin/tar:") != std::string::npos) continue;
      const std::vector<std::string> fields = listing_fields_of(line);
      if (fields.size() < listing_fields) {
        TsLog(TsLogLvl::Error) << convert_signature
                               << ": Can't convert to json: number of keys not equals to number of values"
                               << std::endl;
        return 1;
      }
      pt::ptree entry;
      // push_back keeps the members in this order, which parse_file_listing_json relies on when it
      // joins them.
      for (std::size_t i = 0; i < listing_fields; ++i)
        entry.push_back({listing_keys[i], pt::ptree(fields[i])});
      // Children without a key are written as the elements of a JSON array.
      files.push_back({std::string(), entry});
    }
    pt::ptree root;
    root.add_child("Files", files);
    pt::write_json(json_path, root, std::locale(), true);
    return 0;
  } catch (const pt::json_parser_error& error) {
    TsLog(TsLogLvl::Error) << convert_signature << ": Json parser error: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << convert_signature << ": Exception: " << error.what() << std::endl;
  }
  return 1;
}

// Joins the members of each element in file order, with a blank after each, the last one too, and
// appends the lines to what the vector holds. A file without Files makes get_child throw, which
// returns 1 with the vector unchanged.
int parse_file_listing_json(const std::string& json_path, std::vector<std::string>& lines) {
  try {
    pt::ptree root;
    pt::read_json(json_path, root);
    for (const auto& element : root.get_child("Files")) {
      std::string line;
      for (const auto& member : element.second) line += member.second.data() + " ";
      lines.push_back(line);
    }
    return 0;
  } catch (const pt::json_parser_error& error) {
    TsLog(TsLogLvl::Error) << parse_signature << ": Json parser exception occurred: " << error.what()
                           << std::endl;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << parse_signature << ": Exception occurred: " << error.what() << std::endl;
  }
  return 1;
}

}  // namespace voduvuva_common
