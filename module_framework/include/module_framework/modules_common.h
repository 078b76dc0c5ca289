#pragma once
// Small JSON and text helpers shared by the backup modules.
#include <boost/json/fwd.hpp>
#include <boost/optional.hpp>
#include <string>
#include <vector>

namespace modules_common {

// Status codes of parse_string_value and parse_result_string.
inline constexpr int json_ok = 0;
inline constexpr int json_exception = 2;  // an exception, or a required member that is missing
inline constexpr int json_unusable = 12;  // no object, null, not a string, empty

// One string member of the object json. A missing member gives 0 when optional, else 2 (no line); a
// null member 0 when optional (out unchanged), else 12; a member that is no string 12; an empty string
// 0 when optional, else 12.
int parse_string_value(const boost::json::value& json, const std::string& key, std::string& out,
                       bool optional);
// Parses text into out; 12 (with a Warning line when warnings_only, else an Error line) when the
// result is no object. A text that does not parse gives a null value.
int parse_result_string(const std::string& text, boost::json::value& out, bool warnings_only);
// When resource names an existing file, replaces it by the "ID" member of the JSON object in that file.
bool get_resource_id_from_json_file(std::string& resource);
// The text between the first "(" and the last ")" after it, or the whole text when there is no such
// pair; false for "()" and for an empty text.
bool extract_in_parentheses(const std::string& text, std::string& out);
// The string member key of the JSON object in the file at path; none on any failure.
boost::optional<std::string> read_json_string_value(const std::string& path, const std::string& key);
// The JSON text with the value of every member named "password" (in any letter case) replaced by
// "XXX", written compactly; "null" for a text that does not parse.
std::string hide_password_in_json(const std::string& json);

}  // namespace modules_common

// The whole content of the file, or the text "Unable to open file: '<path>' with error: <reason>".
std::string read_file_to_string(const std::string& path);
std::string join_strings(const std::vector<std::string>& items, const std::string& separator);
std::string join_with_comma_space(const std::vector<std::string>& items);
std::string join_with_sep_marker(const std::vector<std::string>& items);
std::string join_with_comma(const std::vector<std::string>& items);
std::string join_with_newline(const std::vector<std::string>& items);
