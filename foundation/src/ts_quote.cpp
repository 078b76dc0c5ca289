/*
 * Wraps text in delimiters with escapes, and makes control characters visible. The quoting
 * overloads all end in quote_bytes, which works on a length, so zero bytes in a std::string are
 * kept.
 */
#include "ts_include/ts_quote.h"

#include <cstdio>
#include <cstring>

namespace {

std::string quote_bytes(const char* text, std::size_t size, char delimiter, char escape) {
  std::string result;
  result.reserve(size + 2);
  result += delimiter;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] == delimiter || text[i] == escape) result += escape;
    result += text[i];
  }
  result += delimiter;
  return result;
}

}  // namespace

std::string quote(const std::string& text, char delimiter, char escape) {
  return quote_bytes(text.data(), text.size(), delimiter, escape);
}

std::string quote(const char* text, char delimiter, char escape) {
  // A null pointer gives an empty quoted text.
  return quote_bytes(text, text == nullptr ? 0 : std::strlen(text), delimiter, escape);
}

std::string single_quote(const std::string& text) {
  return quote(text, '\'', '\\');
}

std::string single_quote(const char* text) {
  return quote(text, '\'', '\\');
}

std::string single_quote(int value) {
  return single_quote(std::to_string(value));
}

std::string printable_text(const std::string& text) {
  std::string result;
  for (const char c : text) {
    // Unsigned, so bytes from 0x80 up, as in UTF-8, do not compare as negative and pass unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
      result += escaped;
    } else {
      result += c;
    }
  }
  return result;
}
