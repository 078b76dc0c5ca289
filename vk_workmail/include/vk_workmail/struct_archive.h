#pragma once
// Catalogue records as files: a record is written as a boost text archive (the serialization header
// first, default class traits) and read back from one. Both functions report every failure as false
// with an Error line and never throw. A stored file that is damaged, truncated or hostile is refused
// with memory bounded by its size: every count and length it holds is checked against what the rest of
// the file can hold before anything is allocated for it. The archives below move numbers and strings
// straight between the stream's buffer and the record, in the bytes and with the outcomes of boost's
// text archives in the "C" locale (the locale of the streams here: the module never sets another);
// what frames them (header, class information, versions, tracking) stays boost's.
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <cstdint>
#include <exception>
#include <ios>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "ts_include/ts_files.h"

namespace modules_common {
namespace struct_archive {

// The largest record file that load_struct reads: far above the records of the largest mailbox (the
// status record and the letter list take about a hundred bytes a letter), so that a file that is not a
// record is refused before it is read into memory.
inline constexpr std::uint64_t max_file_bytes = std::uint64_t{1} << 30;

// boost's text input archive with two checks before it allocates: a collection count may not exceed
// half the bytes still unread (every element takes at least a blank and one character) and a string
// length may not exceed them. The plain text archive allocates whatever a count or a length says, so
// a count of -1 would make it grow without bound and a length of 999999999 take a gigabyte before the
// file runs out. A refused value throws std::length_error; the format read is that of text_iarchive.
class bounded_text_iarchive : public boost::archive::text_iarchive_impl<bounded_text_iarchive> {
 public:
  // Reads and checks the archive header from stream.
  explicit bounded_text_iarchive(std::istringstream& stream);
  ~bounded_text_iarchive() override;

  // Entry points that the serialization library calls on the archive.
  template <class T>
  void load_override(T& t) {
    text_iarchive_impl<bounded_text_iarchive>::load_override(t);
  }
  void load_override(boost::serialization::collection_size_type& count);
  template <class T>
  void load(T& t) {
    text_iarchive_impl<bounded_text_iarchive>::load(t);
  }
  void load(std::string& text);
  // Numbers as the stream's >> reads them: blanks skipped, a sign, decimal digits; a value beyond the
  // type or no digits throw archive_exception (input_stream_error), and so does a bool other than 0 or 1.
  void load(bool& value);
  void load(int& value);
  void load(unsigned int& value);
  void load(long& value);
  void load(unsigned long& value);
  void load(long long& value);
  void load(unsigned long long& value);

 private:
  // Bytes of the stream not read yet.
  std::size_t unread() const;
  template <class T>
  void load_number(T& value);
};

// boost's text output archive, numbers, strings and the blanks between them gathered in a buffer of
// the archive (64 KiB) and handed to the stream's buffer in blocks; what boost writes itself
// goes to the stream after what was gathered. Every byte is in the stream once flush has returned or
// the archive has ended. A write to a stream that failed throws archive_exception
// (output_stream_error), as text_oarchive does.
class direct_text_oarchive : public boost::archive::text_oarchive_impl<direct_text_oarchive> {
 public:
  // Writes the archive header to stream.
  explicit direct_text_oarchive(std::ostream& stream);
  ~direct_text_oarchive() override;

  // Hands what was gathered to the stream; throws archive_exception if the stream failed or takes less.
  void flush();

  // Entry points that the serialization library calls on the archive.
  template <class T>
  void save(const T& t) {
    flush();
    gathering = false;
    text_oarchive_impl<direct_text_oarchive>::save(t);
    gathering = true;
  }
  void save(const std::string& text);
  void save(bool value);
  void save(int value);
  void save(unsigned int value);
  void save(long value);
  void save(unsigned long value);
  void save(long long value);
  void save(unsigned long long value);
  void save_binary(const void* address, std::size_t count);
  // The blank or line break between two fields.
  void put(char c);

 private:
  template <class T>
  void save_number(T value);
  void write(const char* bytes, std::size_t count);

  std::unique_ptr<char[]> pending;
  std::size_t pending_size = 0;
  bool gathering = true;  // false while boost writes to the stream itself
};

enum class Direction { save, load };

// The signature text of the save_struct or load_struct instance whose __PRETTY_FUNCTION__ is given,
// for example "bool modules_common::save_struct(const string&, const T&) [with T = ...; ...]".
std::string signature(Direction direction, const char* pretty_function);
// One Error line: the signature text followed by the text.
void log_error(Direction direction, const char* pretty_function, const std::string& text);
// The Error line of an exception: ": filesystem exception: " or ": std::exception: " and its text.
void log_exception(Direction direction, const char* pretty_function, const std::exception& error);
// The path in single quotes.
std::string quoted_path(const std::string& path);

// Reads value from the text of a record file; throws what the archive throws for a text that is not one.
template <class T>
void parse(std::string text, T& value) {
  std::istringstream stream(std::move(text));
  bounded_text_iarchive archive(stream);
  archive >> value;
}

}  // namespace struct_archive

template <class T>
bool save_struct(const std::string& path, const T& value) {
  using struct_archive::Direction;
  const char* const pretty = __PRETTY_FUNCTION__;
  try {
    std::string text;
    {
      std::ostringstream stream;
      struct_archive::direct_text_oarchive archive(stream);
      archive << value;
      archive.flush();
      // Taken while the archive lives: the line break it writes when it is destroyed stays out.
      text = stream.str();
    }
    // The file gets the text in one write; one that is not written whole is removed.
    const ts_status::Status written = voduvuva_common::write_file(path, text);
    if (written) return true;
    struct_archive::log_error(
        Direction::save, pretty,
        (written.failed_at(ts_status::Step::open) ? ": Unable to open file for writing: "
                                                  : ": Unable to write file: ") +
            struct_archive::quoted_path(path) + " with error: " + written.reason());
    return false;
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
    // Read without waiting: a FIFO or another file that is not regular counts as one that does not open.
    ts_status::StatusOr<std::string> bytes =
        voduvuva_common::read_regular_file(path, struct_archive::max_file_bytes);
    if (!bytes) {
      struct_archive::log_error(Direction::load, pretty,
                                bytes.status().failed_at(ts_status::Step::open)
                                    ? ": unable to open " + struct_archive::quoted_path(path)
                                    : ": unable to read " + struct_archive::quoted_path(path) +
                                          " with error: " + bytes.status().reason());
      return false;
    }
    struct_archive::parse(std::move(*bytes), value);
    return true;
  } catch (const std::exception& e) {
    struct_archive::log_exception(Direction::load, pretty, e);
  }
  return false;
}

// load_struct without a line of its own, for a reader that words the failure itself: OK, or why the file
// gave no record, the failure of its reading as read_regular_file gives it (Step::open or Step::read), or
// a failure at Step::read whose reason is the text of the exception of a text that is not a record. On
// failure value may hold what was read before it, as with load_struct.
template <class T>
ts_status::Status read_struct(const std::string& path, T& value) {
  ts_status::StatusOr<std::string> bytes =
      voduvuva_common::read_regular_file(path, struct_archive::max_file_bytes);
  if (!bytes) return bytes.status();
  try {
    struct_archive::parse(std::move(*bytes), value);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    return ts_status::Status::failure(ts_status::Step::read, path, 0, what.empty() ? "not a record" : what);
  }
  return ts_status::Status();
}

}  // namespace modules_common
