#include "ts_include/ts_validators.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cctype>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <vector>

#include "ts_time_text.h"

namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_ascii_letter(char c) {
  return is_ascii_lower(c) || (c >= 'A' && c <= 'Z');
}
bool is_ascii_alnum(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c);
}
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_word_char(char c) {
  return is_ascii_alnum(c) || c == '_';
}
bool is_base64_char(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '/';
}

bool in_set(char c, const char* set) {
  return c != '\0' && std::char_traits<char>::find(set, std::char_traits<char>::length(set), c) != nullptr;
}

template <typename Pred>
bool all_of(const std::string& text, std::size_t from, std::size_t to, Pred pred) {
  for (std::size_t i = from; i < to; ++i)
    if (!pred(text[i])) return false;
  return true;
}

// One host-name label: a letter or digit, or 2 to 63 characters with letters or digits at both ends and
// letters, digits or hyphens between.
bool is_host_label(const std::string& text, std::size_t from, std::size_t to) {
  const std::size_t length = to - from;
  if (length == 0 || length > 63) return false;
  if (!is_ascii_alnum(text[from]) || !is_ascii_alnum(text[to - 1])) return false;
  return all_of(text, from, to, [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// Decimal 0 to 255 without a leading zero.
bool is_ipv4_octet(const std::string& text, std::size_t from, std::size_t to) {
  const std::size_t length = to - from;
  if (length == 0 || length > 3 || !all_of(text, from, to, is_ascii_digit)) return false;
  if (length > 1 && text[from] == '0') return false;
  return std::stoi(text.substr(from, length)) <= 255;
}

// Splits text[from, end) at every separator and checks each piece; exactly count pieces must come out
// (any number when count is 0).
template <typename Check>
bool pieces_match(const std::string& text, std::size_t from, char separator, std::size_t count, Check check) {
  std::size_t pieces = 0;
  std::size_t start = from;
  while (true) {
    std::size_t stop = text.find(separator, start);
    if (stop == std::string::npos) stop = text.size();
    if ((count != 0 && ++pieces > count) || !check(text, start, stop)) return false;
    if (stop == text.size()) break;
    start = stop + 1;
  }
  return count == 0 || pieces == count;
}

// The text converts as an unsigned decimal number and reads back the same.
template <typename Text, typename ToText>
bool canonical_decimal(const Text& text, ToText to_text) {
  if (text.empty()) return false;
  try {
    return to_text(std::stoul(text, nullptr, 10)) == text;
  } catch (...) {
    return false;
  }
}

const std::string https_prefix = "https://";

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

namespace ts_utils_common {

bool is_decimal_number(const std::string& text) {
  return canonical_decimal(text, [](unsigned long v) { return std::to_string(v); });
}

bool is_decimal_number(const std::wstring& text) {
  return canonical_decimal(text, [](unsigned long v) { return std::to_wstring(v); });
}

bool is_valid_time(const std::string& text) {
  std::tm time{};
  // The colons and all three fields must be there.
  return ts_time_text::read_whole_format(text, "%H:%M:%S", time);
}

bool is_valid_hostname(const std::string& text) {
  return pieces_match(text, 0, '.', 0, is_host_label);
}

bool is_valid_email(const std::string& text) {
  // local part "@" domain "." 2 to 6 letters; neither part can hold an at sign.
  const std::size_t at = text.find('@');
  if (at == std::string::npos || at == 0 || text.find('@', at + 1) != std::string::npos) return false;
  if (!all_of(text, 0, at, [](char c) { return is_ascii_alnum(c) || in_set(c, "._%+-"); })) return false;
  // The letters of the end hold no dot, so they follow the last dot.
  const std::size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot <= at + 1) return false;
  const std::size_t tld = text.size() - dot - 1;
  if (tld < 2 || tld > 6 || !all_of(text, dot + 1, text.size(), is_ascii_letter)) return false;
  return all_of(text, at + 1, dot, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; });
}

bool is_valid_url(const std::string& text) {
  // [optional "https://"] body{2,256} "." [a-z]{2,6} <word boundary> tail*
  auto body_char = [](char c) { return is_ascii_alnum(c) || in_set(c, "@:%._-+~#?&/="); };
  auto tail_char = [](char c) { return is_ascii_alnum(c) || in_set(c, "-@%._/="); };
  const std::size_t n = text.size();
  // tail_from[i]: every character from i to the end is a tail character.
  std::vector<bool> tail_from(n + 1, true);
  for (std::size_t i = n; i-- > 0;) tail_from[i] = tail_from[i + 1] && tail_char(text[i]);

  std::vector<std::size_t> starts{0};
  if (starts_with(text, https_prefix)) starts.push_back(https_prefix.size());
  for (std::size_t start : starts) {
    std::size_t body_end = start;  // the body characters run from start to body_end
    while (body_end < n && body_char(text[body_end])) ++body_end;
    for (std::size_t dot = start + 2; dot <= start + 256 && dot <= body_end && dot < n; ++dot) {
      if (text[dot] != '.') continue;
      std::size_t letters = 0;
      while (letters < 6 && dot + 1 + letters < n && is_ascii_lower(text[dot + 1 + letters])) ++letters;
      for (std::size_t count = 2; count <= letters; ++count) {
        const std::size_t end = dot + 1 + count;
        if (end < n && is_word_char(text[end])) continue;  // no word boundary after the letters
        if (tail_from[end]) return true;
      }
    }
  }
  return false;
}

bool is_valid_https_ip_url(const std::string& text) {
  if (!starts_with(text, https_prefix)) return false;
  const std::size_t from = https_prefix.size();
  if (pieces_match(text, from, '.', 4, is_ipv4_octet)) return true;
  return pieces_match(text, from, ':', 8, [](const std::string& t, std::size_t a, std::size_t b) {
    return b > a && b - a <= 4 && all_of(t, a, b, is_hex_digit);
  });
}

bool is_valid_ip_address(const std::string& text) {
  boost::system::error_code error;
  boost::asio::ip::make_address(text, error);
  return !error;
}

bool is_valid_base64(const std::string& text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return false;
  if (n == 0) return true;
  if (!all_of(text, 0, n - 4, is_base64_char)) return false;
  // The last group may end in "==" after two characters or "=" after three.
  std::size_t data = 4;
  if (text[n - 1] == '=') data = text[n - 2] == '=' ? 2 : 3;
  return all_of(text, n - 4, n - 4 + data, is_base64_char) &&
         all_of(text, n - 4 + data, n, [](char c) { return c == '='; });
}

bool is_valid_uuid(const std::string& text) {
  try {
    const boost::uuids::uuid uuid = boost::uuids::string_generator()(text);
    const int version = (uuid.data[6] >> 4) & 0x0F;
    return version >= 1 && version <= 5;
  } catch (...) {
    return false;
  }
}

bool check_password_policy(const std::string& password, std::string& message, bool reject) {
  constexpr std::size_t min_length = 12;
  constexpr int min_upper = 1, min_special = 1, min_digit = 1;
  const std::string policy = "Password minimum length must be no shorter than " + std::to_string(min_length) +
                             " symbols and must contain at least " + std::to_string(min_upper) +
                             " upper case letter, " + std::to_string(min_special) + " special character, " +
                             std::to_string(min_digit) + " digit";
  if (reject || password.size() < min_length) {
    message = policy;
    return false;
  }
  auto count = [&password](int (*cls)(int)) {
    return std::count_if(password.begin(), password.end(),
                         [cls](char c) { return cls(static_cast<unsigned char>(c)) != 0; });
  };
  // The C locale is never changed, so these are the ASCII classes.
  if (count(isupper) >= min_upper && count(ispunct) >= min_special && count(isdigit) >= min_digit)
    return true;
  message = policy;
  return false;
}

}  // namespace ts_utils_common

namespace voduvuva_common {

bool is_valid_name(const std::string& text) {
  const std::size_t n = text.size();
  if (n < 4 || n > 63) return false;
  auto end_char = [](char c) { return is_ascii_lower(c) || is_ascii_digit(c); };
  if (!end_char(text.front()) || !end_char(text.back())) return false;
  return all_of(text, 1, n - 1, [&](char c) { return end_char(c) || c == '-' || c == '_'; });
}

}  // namespace voduvuva_common
