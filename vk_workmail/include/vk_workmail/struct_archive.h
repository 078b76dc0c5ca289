#pragma once
// Catalogue records as files: a record is written as a boost text archive (the serialization header
// first, default class traits) and read back from one. Both functions report every failure as false
// with an Error line and never throw.
#include <cerrno>
#include <exception>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem/operations.hpp>

namespace modules_common {
namespace struct_archive {

enum class Direction { save, load };

// The signature text of the save_struct or load_struct instance whose __PRETTY_FUNCTION__ is given,
// for example "bool modules_common::save_struct(const string&, const T&) [with T = ...; ...]".
std::string signature(Direction direction, const char* pretty_function);
// One Error line: the signature text followed by the text.
void log_error(Direction direction, const char* pretty_function, const std::string& text);
// The Error line of an exception: ": filesystem exception: " or ": std::exception: " and its text.
void log_exception(Direction direction, const char* pretty_function, const std::exception& error);
// The path in single quotes, the system's text for the error number.
std::string quoted_path(const std::string& path);
std::string error_text(int error);

}  // namespace struct_archive

template <class T>
bool save_struct(const std::string& path, const T& value) {
  using struct_archive::Direction;
  const char* const pretty = __PRETTY_FUNCTION__;
  try {
    std::ofstream file(path, std::ios::out);
    if (!file.is_open()) {
      const int error = errno;
      struct_archive::log_error(Direction::save, pretty,
                                ": Unable to open file for writing: " + struct_archive::quoted_path(path) +
                                    " with error: " + struct_archive::error_text(error));
      return false;
    }
    std::string text;
    {
      std::ostringstream stream;
      boost::archive::text_oarchive archive(stream);
      archive << value;
      // Taken while the archive lives: the line break it writes when it is destroyed stays out.
      text = stream.str();
    }
    file << text;
    file.close();
    if (file.fail()) {
      const int error = errno;
      struct_archive::log_error(Direction::save, pretty,
                                ": Unable to write file: " + struct_archive::quoted_path(path) +
                                    " with error: " + struct_archive::error_text(error));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    struct_archive::log_exception(Direction::save, pretty, e);
  }
  return false;
}

// On failure value may hold what was read before it; load into a fresh record to keep nothing of it.
template <class T>
bool load_struct(const std::string& path, T& value) {
  using struct_archive::Direction;
  const char* const pretty = __PRETTY_FUNCTION__;
  try {
    if (!boost::filesystem::exists(path)) {
      struct_archive::log_error(Direction::load, pretty,
                                ": " + struct_archive::quoted_path(path) + " doesn't exist");
      return false;
    }
    std::ifstream file;
    if (boost::filesystem::is_regular_file(path)) file.open(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
      struct_archive::log_error(Direction::load, pretty,
                                ": unable to open " + struct_archive::quoted_path(path));
      return false;
    }
    std::string bytes;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size > 0) {
      bytes.resize(static_cast<std::size_t>(size));
      file.read(&bytes[0], size);
    }
    if (size < 0 || file.fail()) {
      const int error = errno;
      struct_archive::log_error(Direction::load, pretty,
                                ": unable to read " + struct_archive::quoted_path(path) +
                                    " with error: " + struct_archive::error_text(error));
      return false;
    }
    std::istringstream stream(bytes);
    boost::archive::text_iarchive archive(stream);
    archive >> value;
    return true;
  } catch (const std::exception& e) {
    struct_archive::log_exception(Direction::load, pretty, e);
  }
  return false;
}

}  // namespace modules_common
