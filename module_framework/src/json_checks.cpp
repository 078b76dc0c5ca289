#include "json_checks.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <new>

#include "ts_include/ts_log.h"

namespace json_checks {

bool parse_object(const char* signature, const std::string& text, boost::json::value& out) {
  boost::json::parse_options options;
  options.max_depth = 32;
  boost::system::error_code error;
  try {
    out = boost::json::parse(text, error, boost::json::storage_ptr(), options);
  } catch (const std::bad_alloc& exception) {
    TsLog(TsLogLvl::Error) << signature << ": json parsing failed: " << exception.what() << std::endl;
    return false;
  }
  if (error) out = nullptr;
  return is_filled_object(signature, out);
}

bool is_filled_object(const char* signature, const boost::json::value& value) {
  if (!value.is_object()) {
    TsLog(TsLogLvl::Error) << signature << ": json value is not an object" << std::endl;
    return false;
  }
  if (value.get_object().empty()) {
    TsLog(TsLogLvl::Error) << signature << ": json object value is empty" << std::endl;
    return false;
  }
  return true;
}

std::string unquoted_text(const boost::json::value& value) {
  std::string text = boost::json::serialize(value);
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

}  // namespace json_checks
