/*
 * Turns small texts into values and back: truth words, separated lists, JSON objects, URLs, dotted
 * versions, UTC times and system error numbers. The JSON lookup works by repetition, since
 * parse_json_string_map flattens one level into strings and get_json_value_by_path parses the
 * chosen string again for the next level. Apart from constant word and prefix lists, nothing is
 * kept between calls. Failures are reported through return values, with a log line for JSON and
 * version errors.
 */
#include "ts_include/ts_conversions.h"

#include <boost/json.hpp>
#include <cstring>
#include <iomanip>
#include <new>
#include <sstream>

#include "ts_include/ts_log.h"
#include "ts_time_text.h"

namespace {

// Changes A to Z only, whatever the locale is, so bytes of multibyte characters pass through
// untouched.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Entries must be lower case, because is_one_of lowers the word it looks for but not the list.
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

// A text that begins and ends with a double quote loses both.
void strip_quotes(std::string& text) {
  if (text.empty() || text.front() != '"' || text.back() != '"') return;
  text = text.size() < 2 ? std::string() : text.substr(1, text.size() - 2);
}

// strerror_r comes in two forms; the GNU one may return a static text instead of filling the buffer.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) {
  return text;
}
// The return type of strerror_r picks the overload, which lets strerror_string compile with either
// form.
[[maybe_unused]] const char* strerror_result(int, const char* buffer) {
  return buffer;
}

}  // namespace

namespace voduvuva_common {

bool is_one_of(const std::vector<std::string>& words, const std::string& word, bool exact) {
  const std::string key = exact ? word : ascii_lower(word);
  for (const std::string& candidate : words)
    if (candidate == key) return true;
  return false;
}

// A word in neither list, such as "on", is neither true nor false, so a negated result does not
// mean is_false_string.
bool is_true_string(const std::string& word) {
  return is_one_of(yes_words(), word, false);
}

bool is_false_string(const std::string& word) {
  return is_one_of(no_words(), word, false);
}

std::string bool_to_string(bool value) {
  return value ? "true" : "false";
}

// Gives one piece more than there are separators: "a..b" at '.' becomes "a", "" and "b", and an
// empty text gives one empty piece.
std::vector<std::string> split_at(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  for (std::size_t begin = 0;;) {
    const std::size_t end = text.find(separator, begin);
    pieces.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) return pieces;
    begin = end + 1;
  }
}

// Values become their serialized JSON without outer quotes: {"a":1,"b":"x","c":{"d":2}} maps a to
// 1, b to x and c to {"d":2}. A text that can't be parsed, or isn't an object, gives an empty map.
std::map<std::string, std::string> parse_json_string_map(const std::string& json) {
  static const char* const signature =
      "std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> > "
      "voduvuva_common::parse_json_string_map(const string&)";
  std::map<std::string, std::string> members;
  try {
    const boost::json::value value = boost::json::parse(json);
    if (!value.is_object()) {
      TsLog(TsLogLvl::Error) << signature << ": json value is not an object" << std::endl;
      return members;
    }
    for (const auto& member : value.as_object()) {
      std::string key(member.key());
      std::string text = boost::json::serialize(member.value());
      strip_quotes(key);
      strip_quotes(text);
      // emplace keeps the first value if two keys are equal once their quotes are gone.
      members.emplace(std::move(key), std::move(text));
    }
  } catch (const std::bad_alloc& error) {
    TsLog(TsLogLvl::Error) << signature << ": json parsing failed: " << error.what() << std::endl;
  } catch (const boost::system::system_error& error) {
    TsLog(TsLogLvl::Error) << signature << ": boost::json: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": " << error.what() << std::endl;
  }
  return members;
}

// An empty path returns json unchanged. A missing key gives an empty string, as does a key whose
// value is an empty string.
std::string get_json_value_by_path(const std::string& json, const std::vector<std::string>& path) {
  std::string current = json;
  for (const std::string& key : path) {
    const std::map<std::string, std::string> members = parse_json_string_map(current);
    const auto found = members.find(key);
    if (found == members.end()) return std::string();
    current = found->second;
  }
  return current;
}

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

int split_full_version(const std::string& full, std::string& first, std::string& second, std::string& third) {
  try {
    std::vector<std::string> pieces = split_at(full, '.');
    pieces.resize(4);
    first = pieces[0] + "." + pieces[1];
    second = pieces[2];
    third = pieces[3];
    return 0;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << "int voduvuva_common::split_full_version(const string&, std::__cxx11::string&, "
                              "std::__cxx11::string&, std::__cxx11::string&)"
                           << ": " << error.what() << std::endl;
    return 1;
  }
}

bool parse_utc_time(const std::string& text, time_t& time) {
  std::tm broken_down{};
  broken_down.tm_isdst = 0;
  // The fraction of six zeros and the zone letter are part of the format, not optional.
  if (!ts_time_text::read_whole_format(text, "%Y-%m-%dT%H:%M:%S.000000Z", broken_down)) return false;
  // mktime reads the UTC fields as local time, so the result compares with
  // current_utc_as_local_time and not with ::time, unless the zone is UTC.
  time = mktime(&broken_down);
  return time != -1;
}

// Shifted from the real time by the zone offset: at UTC+3 the result is 10800 seconds less than
// now.
time_t current_utc_as_local_time() {
  const time_t now = ::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return mktime(&utc);
}

std::string parenthesize(const std::string& text) {
  return "(" + text + ")";
}

std::string strerror_string(int error) noexcept {
  char buffer[1024] = {};
  // Building the string can throw, which would end the program in a noexcept function, so an empty
  // text is returned instead.
  try {
    return strerror_result(strerror_r(error, buffer, sizeof buffer), buffer);
  } catch (...) {
    return std::string();
  }
}

}  // namespace voduvuva_common
