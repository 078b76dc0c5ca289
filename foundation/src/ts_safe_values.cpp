/*
 * Byte checks for strings meant as file names or command words.
 */
#include "ts_include/ts_safe_values.h"

#include <algorithm>

namespace ts_safe {

bool has_control_character(const std::string& value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and so control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

bool is_single_path_component(const std::string& value, std::size_t affix_bytes) {
  if (value.empty() || value == "." || value == "..") return false;
  if (value.find('/') != std::string::npos || has_control_character(value)) return false;
  // Comparing the affix first keeps the unsigned subtraction from wrapping round.
  return affix_bytes <= max_file_name_bytes && value.size() <= max_file_name_bytes - affix_bytes;
}

}  // namespace ts_safe
