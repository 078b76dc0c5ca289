#include "vk_workmail/struct_archive.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/filesystem/exception.hpp>
#include <stdexcept>

// The bounded archive is a text archive type of its own: the library's templates for it are made here.
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>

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

bounded_text_iarchive::bounded_text_iarchive(std::istringstream& stream)
    : text_iarchive_impl<bounded_text_iarchive>(stream, 0) {
  init();
}

bounded_text_iarchive::~bounded_text_iarchive() = default;

std::size_t bounded_text_iarchive::unread() const {
  const std::streamsize available = is.rdbuf()->in_avail();
  return available > 0 ? static_cast<std::size_t>(available) : 0;
}

void bounded_text_iarchive::load_override(boost::serialization::collection_size_type& count) {
  text_iarchive_impl<bounded_text_iarchive>::load_override(count);
  const std::size_t left = unread();
  if (static_cast<std::size_t>(count) > left / 2) {
    throw std::length_error("archive count " + std::to_string(static_cast<std::size_t>(count)) +
                            " is more than the remaining " + std::to_string(left) + " bytes can hold");
  }
}

void bounded_text_iarchive::load(std::string& text) {
  std::size_t size = 0;
  *this >> size;
  // The blank between the length and the bytes.
  is.get();
  const std::size_t left = unread();
  if (size > left) {
    throw std::length_error("archive string length " + std::to_string(size) + " is more than the remaining " +
                            std::to_string(left) + " bytes");
  }
  text.resize(size);
  if (size > 0) is.read(&text[0], static_cast<std::streamsize>(size));
  if (is.fail())
    throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
}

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

namespace boost {
namespace archive {

template class detail::archive_serializer_map<modules_common::struct_archive::bounded_text_iarchive>;
template class basic_text_iarchive<modules_common::struct_archive::bounded_text_iarchive>;
template class text_iarchive_impl<modules_common::struct_archive::bounded_text_iarchive>;

}  // namespace archive
}  // namespace boost
