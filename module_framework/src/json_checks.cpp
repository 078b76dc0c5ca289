/*
 * Parses JSON under a nesting limit and reports bad input in a uniform way. The json_checks
 * functions use Boost.JSON, log the reason and return false, whereas the modules_common readers
 * fill a property tree and throw json_parser_error. A file goes from read_json_file to
 * read_json_text, which scans the nesting before the recursive property tree parser sees the text.
 */
#include "module_framework/json_checks.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <new>
#include <sstream>

#include "module_framework/json_files.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"

namespace json_checks {

// A syntax error or nesting beyond 32 sets out to null, so is_filled_object logs and refuses it.
// An empty object is refused too.
bool parse_object(const char* signature, const std::string& text, boost::json::value& out) {
  boost::json::parse_options options;
  options.max_depth = 32;
  boost::system::error_code error;
  try {
    out = boost::json::parse(text, error, boost::json::storage_ptr(), options);
  } catch (const std::bad_alloc& exception) {
    TsLog(TsLogLvl::Error) << signature << ": json parsing failed: " << exception.what() << std::endl;
    return false;
  }
  if (error) out = nullptr;
  return is_filled_object(signature, out);
}

bool is_filled_object(const char* signature, const boost::json::value& value) {
  if (!value.is_object()) {
    TsLog(TsLogLvl::Error) << signature << ": json value is not an object" << std::endl;
    return false;
  }
  if (value.get_object().empty()) {
    TsLog(TsLogLvl::Error) << signature << ": json object value is empty" << std::endl;
    return false;
  }
  return true;
}

// Removes every quote, not just the outer pair: ["a","b"] becomes [a,b]. Escaping backslashes stay
// in the text.
std::string unquoted_text(const boost::json::value& value) {
  std::string text = boost::json::serialize(value);
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

}  // namespace json_checks

namespace modules_common {

// Returns the line where the limit is first passed, or 0 if it never is; lines count from 1, so 0
// is unambiguous. With limit 1, "[", a line end and "[" give 2.
std::size_t line_nesting_deeper_than(const std::string& text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t line = 1;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (c == '\n') ++line;
    if (in_string) {
      // An escaped character is skipped, so \" does not end the string and brackets inside strings
      // are not counted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return line;
        break;
      case ']':
      case '}':
        // Surplus closing brackets must not wrap the unsigned depth; the parser deals with them
        // later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return 0;
}

void read_json_text(const std::string& text, const std::string& name, boost::property_tree::ptree& tree) {
  const std::size_t line = line_nesting_deeper_than(text, max_json_nesting);
  if (line != 0) {
    throw boost::property_tree::json_parser_error(
        "nesting deeper than " + std::to_string(max_json_nesting) + " levels", name, line);
  }
  std::istringstream stream(text);
  boost::property_tree::ptree parsed;
  try {
    boost::property_tree::read_json(stream, parsed);
  } catch (const boost::property_tree::json_parser_error& error) {
    // The stream parser knows no file name.
    throw boost::property_tree::json_parser_error(error.message(), name, error.line());
  }
  // Swapped only after a complete parse, so the caller's tree is unchanged when this throws.
  tree.swap(parsed);
}

void read_json_file(const std::string& path, boost::property_tree::ptree& tree) {
  const auto text = voduvuva_common::read_regular_file(path);
  if (!text)
    throw boost::property_tree::json_parser_error("cannot open file: " + text.status().reason(), path, 0);
  read_json_text(*text, path, tree);
}

}  // namespace modules_common
