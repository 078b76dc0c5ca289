#include "ts_include/ts_conversions.h"

#include <cstring>
#include <iomanip>
#include <sstream>

namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

const std::vector<std::string>& yes_words() {
  static const std::vector<std::string> words{"yes", "y", "true", "t"};
  return words;
}

const std::vector<std::string>& no_words() {
  static const std::vector<std::string> words{"no", "n", "false", "f"};
  return words;
}

const std::vector<std::string>& url_prefixes() {
  static const std::vector<std::string> prefixes{"https://", "http://"};
  return prefixes;
}

// strerror_r comes in two forms; the GNU one may return a static text instead of filling the buffer.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_result(int, const char* buffer) { return buffer; }

}  // namespace

namespace voduvuva_common {

bool is_one_of(const std::vector<std::string>& words, const std::string& word, bool exact) {
  const std::string key = exact ? word : ascii_lower(word);
  for (const std::string& candidate : words)
    if (candidate == key) return true;
  return false;
}

bool is_true_string(const std::string& word) { return is_one_of(yes_words(), word, false); }

bool is_false_string(const std::string& word) { return is_one_of(no_words(), word, false); }

std::string bool_to_string(bool value) { return value ? "true" : "false"; }

bool get_host_from_url(const std::string& url, std::string& host) {
  const std::string lowered = ascii_lower(url);
  for (const std::string& prefix : url_prefixes()) {
    if (lowered.compare(0, prefix.size(), prefix) != 0) continue;
    const std::size_t start = prefix.size();
    const std::size_t slash = lowered.find('/', start + 1);
    const std::string authority =
        slash == std::string::npos ? lowered.substr(start) : lowered.substr(start, slash - start);
    host = authority.substr(0, authority.find(':'));
    return !host.empty();
  }
  return false;
}

bool parse_utc_time(const std::string& text, time_t& time) {
  std::tm broken_down{};
  broken_down.tm_isdst = 0;
  std::istringstream stream(text);
  stream >> std::get_time(&broken_down, "%Y-%m-%dT%H:%M:%S.000000Z");
  if (stream.fail()) return false;
  time = mktime(&broken_down);
  return time != -1;
}

time_t current_utc_as_local_time() {
  const time_t now = ::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return mktime(&utc);
}

std::string parenthesize(const std::string& text) { return "(" + text + ")"; }

std::string strerror_string(int error) noexcept {
  char buffer[1024] = {};
  try {
    return strerror_result(strerror_r(error, buffer, sizeof buffer), buffer);
  } catch (...) {
    return std::string();
  }
}

}  // namespace voduvuva_common
