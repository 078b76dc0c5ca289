#pragma once
// Checks of values that the common functions take from callers before the values reach a shell command
// or become a file name.
#include <cstddef>
#include <string>

namespace ts_safe {

// The longest file name the file system takes.
inline constexpr std::size_t max_file_name_bytes = 255;

// Line feed, carriage return, tab, NUL and every other byte below 0x20, and DEL.
bool has_control_character(const std::string& value);

// A value that is exactly one file name: not empty, not "." or "..", no "/", no control character, and
// at most 255 bytes once affix_bytes bytes of prefix and suffix are added to it.
bool is_single_path_component(const std::string& value, std::size_t affix_bytes = 0);

}  // namespace ts_safe
