#pragma once
// The one way the module reads a JSON file that reaches it from outside into a property tree: the
// resource lists of -B and -E and the granular recovery list of -g. The reader refuses what would
// hang it or exhaust its stack before the parser sees the text.
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <string>

namespace modules_common {

// Deepest nesting of arrays and objects that a JSON file of the module may have; the module's own
// files need a few levels.
inline constexpr std::size_t max_json_nesting = 32;

// Reads the JSON file at path into tree as boost::property_tree::read_json does. The file is read
// without waiting and must be a regular file; arrays and objects nested deeper than max_json_nesting
// are refused (the parser descends once per level). Every failure throws
// boost::property_tree::json_parser_error naming the path: "cannot open file: " and the reason, the
// parser's own message, or "nesting deeper than 32 levels" with the line where it goes deeper.
void read_json_file(const std::string& path, boost::property_tree::ptree& tree);

// The same for a JSON text; name stands for the file in the error.
void read_json_text(const std::string& text, const std::string& name, boost::property_tree::ptree& tree);

// The line (from 1) on which the arrays and objects of text first nest deeper than limit levels, or 0
// when they never do. Brackets inside strings do not count.
std::size_t line_nesting_deeper_than(const std::string& text, std::size_t limit);

}  // namespace modules_common
