// The validators and word tests that texts from outside pass before they are used.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "fuzz_support.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_safe_values.h"
#include "ts_include/ts_validators.h"

// Passes one input through a series of independent text checks and discards their verdicts, so a
// wrong answer goes unnoticed; what shows is a crash, a sanitizer report, a hang or an escaping
// exception. The output variables are locals, so they carry nothing into the next input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text(data, size);
  using namespace ts_utils_common;
  is_decimal_number(text);
  // Widens byte by byte without decoding UTF-8: where char and wchar_t are signed, byte 0xE9
  // arrives as -23.
  is_decimal_number(std::wstring(text.begin(), text.end()));
  is_valid_time(text);
  is_valid_hostname(text);
  is_valid_email(text);
  is_valid_url(text);
  is_valid_https_ip_url(text);
  is_valid_ip_address(text);
  is_valid_base64(text);
  is_valid_uuid(text);
  std::string message;
  check_password_policy(text, message, false);
  voduvuva_common::is_valid_name(text);
  voduvuva_common::is_true_string(text);
  voduvuva_common::is_false_string(text);
  std::string host;
  voduvuva_common::get_host_from_url(text, host);
  std::string first, second, third;
  voduvuva_common::split_full_version(text, first, second, third);
  std::time_t time = 0;
  voduvuva_common::parse_utc_time(text, time);
  ts_safe::has_control_character(text);
  ts_safe::is_single_path_component(text, 24);
  return 0;
}
