#include "vk_workmail/struct_archive.h"

#include <boost/filesystem/exception.hpp>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"

namespace modules_common {
namespace struct_archive {

namespace {

// The type between "[with T = " and the next ";" or "]" of a function's pretty name.
std::string instance_type(const std::string& pretty) {
  static const std::string marker = "[with T = ";
  const auto begin = pretty.find(marker);
  if (begin == std::string::npos) return std::string();
  const auto from = begin + marker.size();
  const auto end = pretty.find_first_of(";]", from);
  return pretty.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

std::string signature(Direction direction, const char* pretty_function) {
  const bool save = direction == Direction::save;
  return std::string("bool modules_common::") + (save ? "save_struct" : "load_struct") + "(const string&, " +
         (save ? "const T&" : "T&") + ") [with T = " + instance_type(pretty_function) +
         "; std::__cxx11::string = std::__cxx11::basic_string<char>]";
}

void log_error(Direction direction, const char* pretty_function, const std::string& text) {
  TsLog(TsLogLvl::Error) << signature(direction, pretty_function) << text << std::endl;
}

void log_exception(Direction direction, const char* pretty_function, const std::exception& error) {
  const bool filesystem = dynamic_cast<const boost::filesystem::filesystem_error*>(&error) != nullptr;
  log_error(direction, pretty_function,
            std::string(filesystem ? ": filesystem exception: " : ": std::exception: ") + error.what());
}

std::string quoted_path(const std::string& path) {
  return single_quote(path);
}

std::string error_text(int error) {
  return voduvuva_common::strerror_string(error);
}

}  // namespace struct_archive
}  // namespace modules_common
