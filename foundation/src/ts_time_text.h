#pragma once
// Reading a time text with std::get_time so that the whole format must be matched (internal to the
// foundation).
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>

namespace ts_time_text {

// Reads text into time by format; true only when every field and every literal of the format was
// found. The library's reader stops without a failure when the text ends inside the format ("12:30"
// would pass "%H:%M:%S"), so a character that no field takes marks the end of the text.
inline bool read_whole_format(const std::string& text, const char* format, std::tm& time) {
  std::istringstream stream(text + '\x01');
  stream >> std::get_time(&time, format);
  return !stream.fail();
}

}  // namespace ts_time_text
