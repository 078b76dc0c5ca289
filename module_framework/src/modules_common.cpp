/*
 * Reads JSON texts and files for single string values, masks passwords in JSON, and offers small
 * helpers for splitting, reading and joining strings. The file readers load the whole text, pass
 * it to parse_result_string, which accepts only an object at the top, and then take one member out
 * through parse_string_value. These two report a json_ok, json_unusable or json_exception code,
 * which their callers turn into false or an empty optional. The exported JSON functions catch
 * std::exception, so a parsing or file system error reaches the caller as a result. No state is
 * shared between calls.
 */
#include "module_framework/modules_common.h"

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>

#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"

namespace modules_common {

namespace {

// Reads a whole stream into a string; false when reading failed.
bool read_stream(std::istream& in, std::string& text) {
  std::ostringstream content;
  // Inserting an empty buffer sets the fail bit on content, not on in, so an empty file gives an
  // empty text and still counts as read.
  content << in.rdbuf();
  text = content.str();
  return !in.bad();
}

// Walks objects and arrays recursively and changes the value in place. Whatever stands under a
// matching key is replaced as a whole, be it a string, a number or a nested object. The whole key
// must match: "Password" is masked, while "db_password" is only searched further down.
void mask_passwords(boost::json::value& value) {
  if (value.is_object()) {
    for (auto& member : value.get_object()) {
      std::string key(member.key());
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which bytes of non-ASCII keys can be.
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "password")
        member.value() = "XXX";
      else
        mask_passwords(member.value());
    }
  } else if (value.is_array()) {
    for (auto& element : value.get_array()) mask_passwords(element);
  }
}

}  // namespace

int parse_string_value(const boost::json::value& json, const std::string& key, std::string& out,
                       bool optional) {
  static const char* const signature =
      "int modules_common::parse_string_value(const boost::json::value&, const string&, "
      "std::__cxx11::string&, "
      "bool)";
  try {
    // as_object throws when the value is no object, and the handler below turns that into
    // json_exception.
    const boost::json::object& object = json.as_object();
    const boost::json::value* member = object.if_contains(key);
    // An absent optional member leaves out untouched, so a default set by the caller survives. An
    // absent required one gives json_exception without a log line, unlike a null, empty or wrongly
    // typed one, which is logged and gives json_unusable.
    if (member == nullptr) return optional ? json_ok : json_exception;
    if (member->is_null()) {
      if (optional) return json_ok;
      TsLog(TsLogLvl::Error) << signature << ": internal string value " << key << " is null" << std::endl;
      return json_unusable;
    }
    // A wrong type is refused even for an optional member; optional excuses only an absent, null
    // or empty value.
    if (!member->is_string()) {
      TsLog(TsLogLvl::Error) << signature << ": internal " << key << " is not a string" << std::endl;
      return json_unusable;
    }
    // The assignment comes before the check for emptiness, so a required but empty member has
    // already cleared out when json_unusable is returned.
    out = std::string(member->get_string());
    if (!out.empty() || optional) return json_ok;
    TsLog(TsLogLvl::Error) << signature << ": internal " << key << " is empty" << std::endl;
    return json_unusable;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << signature << ": exception " << e.what() << " while getting "
                           << single_quote(key) << " string value" << std::endl;
    return json_exception;
  }
}

// The flag warnings_only changes just the level of the log lines, not the result. After json_ok
// the value is sure to be an object, which callers rely on when they use the unchecked get_object.
int parse_result_string(const std::string& text, boost::json::value& out, bool warnings_only) {
  static const char* const signature =
      "int modules_common::parse_result_string(const string&, boost::json::value&, bool)";
  const int level = warnings_only ? TsLogLvl::Warning : TsLogLvl::Error;
  try {
    boost::json::error_code error;
    out = boost::json::parse(text, error);
    // A syntax error does not throw here. It leaves null, which the object check below then
    // refuses, so malformed text and a valid non-object such as [1] end the same way.
    if (error) out = nullptr;
  } catch (const std::exception& e) {
    TsLog(level) << signature << ": json parsing failed: " << e.what() << std::endl;
    return json_unusable;
  }
  if (!out.is_object()) {
    TsLog(level) << signature << ": json value is not an object" << std::endl;
    return json_unusable;
  }
  return json_ok;
}

// The argument goes in as a path or an identifier and comes out as the identifier. When no file of
// that name exists, the text is taken as the identifier itself and stays as it is, which counts as
// success.
bool get_resource_id_from_json_file(std::string& resource) {
  static const char* const signature =
      "bool modules_common::get_resource_id_from_json_file(std::__cxx11::string&)";
  try {
    if (!boost::filesystem::exists(resource)) return true;
    TsLog(TsLogLvl::Debug) << "Resource provided as a file: " << single_quote(resource) << std::endl;
    std::ifstream file(resource, std::ios::binary);
    if (!file.is_open()) {
      // errno is saved at once, since the logging that follows may overwrite it.
      const int error = errno;
      TsLog(TsLogLvl::Error) << signature << ": unable to open resource file: " << single_quote(resource)
                             << ", error:" << voduvuva_common::strerror_string(error) << std::endl;
      return false;
    }
    std::string text;
    read_stream(file, text);
    file.close();
    boost::json::value value;
    if (parse_result_string(text, value, false) != json_ok) {
      TsLog(TsLogLvl::Error) << signature << ": unable to parse json: " << single_quote(text) << std::endl;
      return false;
    }
    const boost::json::object& object = value.get_object();
    if (object.empty()) {
      TsLog(TsLogLvl::Error) << signature << ": main json object is empty. "
                             << "Expected info for resource object" << std::endl;
      return false;
    }
    if (!object.contains("ID")) {
      TsLog(TsLogLvl::Error) << signature << ": main json object doesn't contain resource object key: "
                             << single_quote("ID") << ". json: " << single_quote(text) << std::endl;
      return false;
    }
    if (parse_string_value(value, "ID", resource, false) != json_ok) {
      TsLog(TsLogLvl::Error) << signature << ": unable to get VM uuid from resource json string. json: "
                             << single_quote(text) << std::endl;
      return false;
    }
    return true;
  } catch (const boost::filesystem::filesystem_error& e) {
    TsLog(TsLogLvl::Error) << signature << ": boost::filesystem: " << e.what() << std::endl;
    return false;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << signature << " exception:" << e.what() << std::endl;
    return false;
  }
}

// Takes what lies between the first opening and the last closing parenthesis, so nested pairs stay
// whole: in "vm (a (b))" they are at 3 and 9, and the 5 characters from position 4 give "a (b)".
// An empty pair returns false and leaves out untouched. Without a pair in the right order the
// whole text is the result, and only an empty text gives false.
bool extract_in_parentheses(const std::string& text, std::string& out) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    if (close == open + 1) return false;
    out = text.substr(open + 1, close - open - 1);
    return true;
  }
  out = text;
  return !text.empty();
}

// Every failure gives boost::none, so the caller cannot tell an absent file from an unusable
// value; parsing errors are logged by the two parse functions. A present but empty string is also
// none, because the value is read as required.
boost::optional<std::string> read_json_string_value(const std::string& path, const std::string& key) {
  try {
    if (!boost::filesystem::exists(path)) return boost::none;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return boost::none;
    std::string text;
    read_stream(file, text);
    file.close();
    boost::json::value value;
    if (parse_result_string(text, value, false) != json_ok) return boost::none;
    const boost::json::object& object = value.get_object();
    if (object.empty() || !object.contains(key)) return boost::none;
    std::string result;
    if (parse_string_value(value, key, result, false) != json_ok) return boost::none;
    return result;
  } catch (const std::exception&) {
    return boost::none;
  }
}

std::string hide_password_in_json(const std::string& json) {
  static const char* const signature =
      "std::__cxx11::string modules_common::hide_password_in_json(const string&)";
  try {
    boost::json::error_code error;
    boost::json::value value = boost::json::parse(json, error);
    // Text that does not parse comes out as the word null, not as it went in, so an unmasked
    // password in it is not passed on.
    if (error) value = nullptr;
    mask_passwords(value);
    return boost::json::serialize(value);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Debug) << signature << ": Failed to hide password in JSON: " << e.what() << std::endl;
    return std::string();
  }
}

}  // namespace modules_common

int TsModuleUniversal::split_version(const std::string& version, std::string& first_two, std::string& third,
                                     std::string& fourth) {
  return voduvuva_common::split_full_version(version, first_two, third, fourth);
}

// A file that cannot be opened yields the error message in place of the content, so the result
// alone does not tell the two apart.
std::string read_file_to_string(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    const int error = errno;
    return "Unable to open file: " + single_quote(path) +
           " with error: " + voduvuva_common::strerror_string(error);
  }
  std::string text;
  modules_common::read_stream(file, text);
  return text;
}

// The separator goes only between items, and empty items keep their place: "a", "" and "b" with a
// comma give "a,,b". An empty list gives an empty string. Items are not escaped.
std::string join_strings(const std::vector<std::string>& items, const std::string& separator) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) joined += separator;
    joined += items[i];
  }
  return joined;
}

std::string join_with_comma_space(const std::vector<std::string>& items) {
  return join_strings(items, ", ");
}
std::string join_with_sep_marker(const std::vector<std::string>& items) {
  return join_strings(items, "##SEP##");
}
std::string join_with_comma(const std::vector<std::string>& items) {
  return join_strings(items, ",");
}
std::string join_with_newline(const std::vector<std::string>& items) {
  return join_strings(items, "\n");
}
