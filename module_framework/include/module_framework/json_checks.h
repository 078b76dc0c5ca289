#pragma once
// Checks of JSON texts that system programs print (lsblk, the dattobd status file) and that peers send
// (signature records), with the framework's Error lines (used by the framework library and by its fuzz
// harness).
#include <boost/json/value.hpp>
#include <string>

namespace json_checks {

// Parses text (nesting depth up to 32) into out and requires a non-empty object. Each failure logs one
// Error line, signature followed by ": json parsing failed: " and the reason (out of memory), ": json
// value is not an object" (also for a text that does not parse) or ": json object value is empty".
bool parse_object(const char* signature, const std::string& text, boost::json::value& out);

// Whether value is a non-empty object; logs the not-an-object or the empty-object line otherwise.
bool is_filled_object(const char* signature, const boost::json::value& value);

// The compact JSON text of value with every double quote removed: a string gives its text, a number
// its decimal text, true and false and null their words.
std::string unquoted_text(const boost::json::value& value);

}  // namespace json_checks
