#pragma once
// Tests applied to texts from configuration files, command lines and users before they are used.
// Each answers yes or no; none logs, throws or keeps state. The pattern tests match the whole text and
// are hand-written matchers (no backtracking engine), so texts of any length are safe to test.
#include <string>

namespace ts_utils_common {

// The canonical decimal form of an unsigned 64-bit number (no sign, blanks or leading zeros).
bool is_decimal_number(const std::string& text);
bool is_decimal_number(const std::wstring& text);
// The text begins with a time of day hours:minutes:seconds.
bool is_valid_time(const std::string& text);
// Labels of 1 to 63 letters, digits and hyphens (not at either end), separated by single dots.
bool is_valid_hostname(const std::string& text);
bool is_valid_email(const std::string& text);
bool is_valid_url(const std::string& text);
// "https://" followed by a dotted IPv4 address or by eight colon-separated groups of hex digits.
bool is_valid_https_ip_url(const std::string& text);
// An IPv4 or IPv6 address as the system's address parser accepts it.
bool is_valid_ip_address(const std::string& text);
bool is_valid_base64(const std::string& text);
// A UUID of version 1 to 5 (with all four hyphens or none, optionally in braces).
bool is_valid_uuid(const std::string& text);
// At least 12 characters with an upper-case letter, a special character and a digit. On failure (and
// always when reject is true) message receives the policy text; on success it is left as it is.
bool check_password_policy(const std::string& password, std::string& message, bool reject);

}  // namespace ts_utils_common

namespace voduvuva_common {

// A technical name: 4 to 63 of a-z, 0-9, "-" and "_", beginning and ending with a letter or digit.
bool is_valid_name(const std::string& text);

}  // namespace voduvuva_common
