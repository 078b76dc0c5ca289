#pragma once
// White space trimming shared by the logger and the configuration files (ASCII classes of the C locale).
#include <cctype>
#include <string>

namespace ts_text {

inline bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The text without the white space at both ends.
inline std::string trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace ts_text
