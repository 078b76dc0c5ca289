/*
 * Reads typed values out of JSON objects and carries raw bytes through JSON text. The getters
 * share one rule: an absent or null key yields the fallback, while a value of the wrong type
 * throws std::runtime_error naming the key. Bytes are stored as plain text if they are printable
 * UTF-8 and as base64 under a "_b64" key otherwise, and get_bytes reads either form back.
 */
#include "json_fields.h"

#include <stdexcept>

namespace fake_workmail::json {

namespace {

const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of base64_alphabet. It gives -1 for foreign characters, and also for '=', which
// base64_decode handles before calling this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Printable UTF-8: well-formed sequences, no control characters but tab, line feed and carriage return.
bool is_printable_utf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
      ++i;
      continue;
    }
    // The lead byte tells how many continuation bytes follow and supplies the top bits of the code
    // point. A stray continuation byte matches none of the patterns and is refused.
    size_t extra = 0;
    std::uint32_t point = 0;
    if ((c & 0xe0) == 0xc0) {
      extra = 1;
      point = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      point = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text: a three-byte lead at index 0 of a
    // two-byte text gives 0 + 2 >= 2. It also keeps the loop below within bounds.
    if (i + extra >= text.size()) return false;
    for (size_t j = 1; j <= extra; ++j) {
      const auto next = static_cast<unsigned char>(text[i + j]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    // Smallest code point that needs each sequence length, indexed by extra. It rejects overlong
    // forms: bytes c0 80 decode to 0, below 0x80. Surrogates and values above 0x10ffff are not
    // valid UTF-8 either.
    static const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (point < minimum[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

const boost::json::object& as_object(const boost::json::value& value, const char* what) {
  if (!value.is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object");
  return value.get_object();
}

const boost::json::array& array_of(const boost::json::object& object, const char* key) {
  // Static, so that the returned reference stays valid. Otherwise the result refers into the
  // object passed in, which must outlive its use.
  static const boost::json::array empty;
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return empty;
  if (!value->is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not an array");
  return value->get_array();
}

std::string get_string(const boost::json::object& object, const char* key, const std::string& fallback) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a string");
  return std::string(value->get_string());
}

std::int64_t get_int(const boost::json::object& object, const char* key, std::int64_t fallback) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_int64()) return value->get_int64();
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so an unsigned one is taken
  // if it fits. Doubles are refused, even 1.0.
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value->get_uint64());
  throw std::runtime_error(std::string("\"") + key + "\" is not an integer");
}

std::uint64_t get_uint(const boost::json::object& object, const char* key, std::uint64_t fallback) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_uint64()) return value->get_uint64();
  // Small positive numbers are normally parsed as int64, so that kind must be accepted too; -1
  // falls through to the throw.
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  throw std::runtime_error(std::string("\"") + key + "\" is not a non-negative integer");
}

bool get_bool(const boost::json::object& object, const char* key, bool fallback) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_bool()) throw std::runtime_error(std::string("\"") + key + "\" is not a boolean");
  return value->get_bool();
}

std::string get_bytes(const boost::json::object& object, const std::string& key, bool* present) {
  if (present) *present = true;
  // The plain key wins when both are there. A key holding null counts as present and yields empty
  // bytes.
  if (object.contains(key)) return get_string(object, key.c_str());
  const std::string encoded_key = key + "_b64";
  if (object.contains(encoded_key)) return base64_decode(get_string(object, encoded_key.c_str()));
  if (present) *present = false;
  return {};
}

void put_bytes(boost::json::object& object, const std::string& key, const std::string& bytes) {
  if (is_printable_utf8(bytes))
    object[key] = bytes;
  else
    object[key + "_b64"] = base64_encode(bytes);
}

std::string base64_encode(const std::string& bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += base64_alphabet[(n >> 18) & 63];
    out += base64_alphabet[(n >> 12) & 63];
    out += base64_alphabet[(n >> 6) & 63];
    out += base64_alphabet[n & 63];
  }
  // One or two bytes may be left over, padded with zero bits and '='. The single byte "M" (0x4d)
  // becomes "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += base64_alphabet[(n >> 18) & 63];
    out += base64_alphabet[(n >> 12) & 63];
    out += rest == 2 ? base64_alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(const std::string& text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = base64_value(c);
    if (value < 0 || padding > 0) throw std::runtime_error("malformed base64 text");
    // Old bits shift out of the unsigned buffer harmlessly, as only the lowest bits are still
    // pending. For "TQ==", T brings 6 bits and Q makes 12, which emits 0x4d and leaves 4.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  // Six pending bits mean a lone last character, too little for a byte. Padding may be left out:
  // "TQ" decodes like "TQ==".
  if (padding > 2 || bits >= 6) throw std::runtime_error("malformed base64 text");
  return out;
}

boost::json::value parse(const std::string& text, const char* what) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error) throw std::runtime_error(std::string(what) + ": " + error.message());
  return value;
}

}  // namespace fake_workmail::json
