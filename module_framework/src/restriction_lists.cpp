// The local restriction list and the JSON resource-list files of -B and -E.
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <sstream>

#include "module_framework/json_files.h"
#include "module_framework/safe_values.h"
#include "module_framework/ts_module_options.h"
#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"

namespace {

// A text in shell single quotes: wrapped in ' with every ' inside written as '\''.
std::string shell_single_quoted(const std::string& text) {
  // For example, a'b becomes 'a'\''b', and an empty text becomes ''. Different texts never give
  // the same quoted form, so two quoted texts can be compared in place of the raw ones.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

// Walks exactly two levels of the tree: [{"path": "/a"}, {"path": "/b"}] yields /a and then /b,
// while a "path" key at the top level with a plain string value is not picked up. The list is
// cleared before reading and again on the failures below, so a false result leaves nothing from an
// earlier or partial parse.
bool ResourceList::parse_json_file(const std::string& path) {
  static const char* const signature = "bool ResourceList::parse_json_file(const string&)";
  clear();
  try {
    if (!boost::filesystem::exists(path)) {
      TsLog(TsLogLvl::Error) << signature << ": resource list file does not exist: " << path << std::endl;
      return false;
    }
    boost::property_tree::ptree tree;
    modules_common::read_json_file(path, tree);
    for (const auto& element : tree) {
      for (const auto& member : element.second) {
        if (member.first != "path") continue;
        const std::string resource = member.second.data();
        // Resources reach agent list files and command lines: a line break or other control
        // character would split them.
        if (modules_common::has_control_character(resource)) {
          // Entries before the bad one are already in the list; one bad resource rejects the whole
          // file.
          clear();
          TsLog(TsLogLvl::Error) << signature
                                 << ": a resource holds a control character in json file: " << path
                                 << std::endl;
          return false;
        }
        resources.push_back(resource);
      }
    }
    // Well-formed JSON without a single "path" member counts as a failure too.
    if (empty()) {
      TsLog(TsLogLvl::Warning) << signature << ": there is no any resource in json file: " << path
                               << std::endl;
      return false;
    }
    return true;
  } catch (const boost::property_tree::json_parser_error& e) {
    clear();
    TsLog(TsLogLvl::Error) << signature << ": json parser error: " << e.message() << std::endl;
    return false;
  } catch (const boost::filesystem::filesystem_error& e) {
    clear();
    TsLog(TsLogLvl::Error) << signature << ": filesystem error: " << e.what() << std::endl;
    return false;
  }
}

// Expects entries already in single quotes, as read_local_restrictions() returns them; an unquoted
// entry would match nothing. Whole strings are compared, so an entry for /data does not cover
// /data/a. With either list empty the result is true.
bool ResourceList::check_local_restrictions(const std::vector<std::string>& restrictions) const {
  static const char* const signature =
      "bool ResourceList::check_local_restrictions(const std::vector<std::__cxx11::basic_string<char> >&) "
      "const";
  for (const auto& entry : restrictions) {
    for (const auto& resource : resources) {
      if (entry == shell_single_quoted(resource)) {
        TsLog(TsLogLvl::Error) << signature << ": Unable to backup this resource from ResourceList: " << entry
                               << ". Local restriction" << std::endl;
        return false;
      }
    }
  }
  return true;
}

std::vector<std::string> TsModuleUniversal::read_local_restrictions() const {
  static const char* const signature =
      "std::vector<std::__cxx11::basic_string<char> > TsModuleUniversal::read_local_restrictions() const";
  std::vector<std::string> restrictions;
  const std::string& path = options_.restriction_list_file;
  boost::system::error_code error;
  // The overload with an error code reports a failed lookup as "does not exist" instead of
  // throwing.
  if (!boost::filesystem::exists(path, error)) return restrictions;
  auto content = voduvuva_common::read_regular_file(path);
  if (!content) {
    const ts_status::Status& read = content.status();
    const bool not_regular = voduvuva_common::refused_as_not_regular(read);
    TsLog(TsLogLvl::Error) << signature << ": unable to open " << path
                           << (not_regular ? ": " + read.reason() : "") << std::endl;
    return restrictions;
  }
  // Each line is taken whole, without trimming: surrounding spaces stay part of the entry, and a
  // blank line becomes the entry ''.
  std::istringstream file(std::move(*content));
  std::string line;
  while (std::getline(file, line)) restrictions.push_back(shell_single_quoted(line));
  return restrictions;
}

// Reads the file anew on each call, so an edit to it counts from the next call on.
bool TsModuleUniversal::is_resource_allowed() {
  const std::string quoted = shell_single_quoted(options_.resource);
  for (const auto& entry : read_local_restrictions()) {
    if (entry == quoted) return false;
  }
  return true;
}

// Here options.resource holds the path of the JSON file, not a resource; the parsed entries
// replace those in options.resource_list.
bool TsModuleUniversal::parse_resource_list_file(TsModuleOptions& options) {
  return options.resource_list.parse_json_file(options.resource);
}
