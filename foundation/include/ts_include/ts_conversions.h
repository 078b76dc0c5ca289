#pragma once
// Small conversions between text forms: yes/no words and booleans, a text split at a separator, JSON
// members into texts, the host of a URL, the parts of a full version, a timestamp into a calendar time,
// error numbers into texts.
// None throws for a bad input.
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace voduvuva_common {

// Whether word (lower-cased first unless exact) equals one of words.
bool is_one_of(const std::vector<std::string>& words, const std::string& word, bool exact);
// "yes", "y", "true", "t" in any case.
bool is_true_string(const std::string& word);
// "no", "n", "false", "f" in any case.
bool is_false_string(const std::string& word);
// "true" or "false".
std::string bool_to_string(bool value);

// The pieces of text between the separators, in order, empty ones kept: "a/b" gives "a" and "b", "/a/"
// gives "", "a" and "", and "" gives one empty piece.
std::vector<std::string> split_at(const std::string& text, char separator);

// The members of a JSON object as texts: string values without their quotes (escapes kept), other values
// as compact JSON. The first of repeated keys stays. Failures are logged; what was read is returned.
std::map<std::string, std::string> parse_json_string_map(const std::string& json);
// Walks down nested objects by key; empty when a key is missing. An empty path gives json unchanged.
std::string get_json_value_by_path(const std::string& json, const std::vector<std::string>& path);

// The lower-cased host of an "https://" or "http://" URL, without port. False when the URL has neither
// prefix (host unchanged) or the host is empty.
bool get_host_from_url(const std::string& url, std::string& host);
// "a.b.c.d" into "a.b", "c" and "d" (missing pieces empty, more than four ignored). 0, or 1 on error.
int split_full_version(const std::string& full, std::string& first, std::string& second, std::string& third);
// Reads "%Y-%m-%dT%H:%M:%S.000000Z" as a local time without daylight saving time.
bool parse_utc_time(const std::string& text, time_t& time);
// The current UTC wall-clock reading taken as local time: now minus this is the zone's offset.
time_t current_utc_as_local_time();
// "(" + text + ")".
std::string parenthesize(const std::string& text);
// The system's text for an error number.
std::string strerror_string(int error) noexcept;

}  // namespace voduvuva_common
