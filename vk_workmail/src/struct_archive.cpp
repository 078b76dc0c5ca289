/*
 * Saves and loads structures as Boost text archives, but parses and formats the numbers itself and
 * works on the stream's buffer directly instead of through the stream's operators. On the way in,
 * a string length or collection count is compared with the bytes still unread before anything is
 * sized by it. On the way out, fields gather in a 64 KiB block that goes to the stream when it is
 * full, on flush or in the destructor. Going past the operators means that the code has to check
 * and set the stream's error state by hand. The functions at the end build the log lines of saving
 * and loading.
 */
#include "vk_workmail/struct_archive.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/filesystem/exception.hpp>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <type_traits>

// The two archives are text archive types of their own: the library's templates for them are made here.
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/basic_text_oarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/archive/impl/text_oarchive_impl.ipp>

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
  // "[with T = Foo; U = int]" and "[with T = Foo]" both give "Foo"; without a terminator the rest
  // of the text is taken.
  return pretty.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

using char_traits = std::char_traits<char>;

// The blanks of the "C" locale, which the stream's >> skips before a number.
bool is_blank(int c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// A number as std::num_get reads it in the "C" locale with decimal numbers: blanks skipped, an optional
// sign, decimal digits up to the first other character. False where >> fails: no digits, or a value
// beyond the type; a minus sign before an unsigned type negates the value in that type, as >> does.
template <class T>
bool read_number(std::streambuf& buffer, T& value) {
  using Unsigned = std::make_unsigned_t<T>;
  // sgetc looks at a character without taking it and snextc moves on before looking, so the
  // character that ends the number stays in the buffer. The string load relies on this: it takes
  // that blank itself.
  int c = buffer.sgetc();
  while (c != char_traits::eof() && is_blank(c)) c = buffer.snextc();
  const bool negative = c == '-';
  if (negative || c == '+') c = buffer.snextc();
  // The largest magnitude allowed: for a 32-bit int 2147483647, or 2147483648 after a minus sign.
  // An unsigned type has its maximum as the limit with either sign.
  const Unsigned limit = std::is_signed<T>::value && negative
                             ? static_cast<Unsigned>(std::numeric_limits<T>::max()) + 1
                             : static_cast<Unsigned>(std::numeric_limits<T>::max());
  Unsigned magnitude = 0;
  bool digits = false;
  bool overflow = false;
  while (c >= '0' && c <= '9') {
    digits = true;
    const auto digit = static_cast<Unsigned>(c - '0');
    // Tests magnitude * 10 + digit > limit without computing a product that could wrap. With the
    // limit 2147483647 and magnitude 214748364, digit 7 gives (limit - 7) / 10 = 214748364 and
    // passes, while digit 8 gives 214748363 and overflows.
    if (magnitude > (limit - digit) / 10) {
      // The loop goes on after an overflow, so the remaining digits are consumed and not left to
      // be read as another number.
      overflow = true;
    } else {
      magnitude = static_cast<Unsigned>(magnitude * 10 + digit);
    }
    c = buffer.snextc();
  }
  // On failure the caller's value is untouched, though the characters read so far are gone from
  // the buffer.
  if (!digits || overflow) return false;
  if (!negative) {
    value = static_cast<T>(magnitude);
  } else if (std::is_signed<T>::value) {
    // -(magnitude - 1) - 1 stays within the type where the magnitude is that of its minimum.
    value = magnitude == 0 ? T(0) : static_cast<T>(-static_cast<T>(magnitude - 1) - 1);
  } else {
    // "-1" read as a 32-bit unsigned int becomes 4294967295.
    value = static_cast<T>(Unsigned(0) - magnitude);
  }
  return true;
}

// What the output archive gathers before it hands it to the stream.
constexpr std::size_t gathered_bytes = 64 * 1024;

[[noreturn]] void throw_stream_error(boost::archive::archive_exception::exception_code code) {
  throw boost::archive::archive_exception(code);
}

}  // namespace

bounded_text_iarchive::bounded_text_iarchive(std::istringstream& stream)
    : text_iarchive_impl<bounded_text_iarchive>(stream, 0) {
  // init reads the archive header through this class's own load functions, so it runs in the body,
  // once the base is built. A bad header therefore throws from the constructor.
  init();
}

bounded_text_iarchive::~bounded_text_iarchive() = default;

std::size_t bounded_text_iarchive::unread() const {
  // A string stream holds its whole text in memory, so in_avail counts all that is left. At the
  // end it may return 0 or -1, and both become 0.
  const std::streamsize available = is.rdbuf()->in_avail();
  return available > 0 ? static_cast<std::size_t>(available) : 0;
}

void bounded_text_iarchive::load_override(boost::serialization::collection_size_type& count) {
  text_iarchive_impl<bounded_text_iarchive>::load_override(count);
  const std::size_t left = unread();
  // A field takes at least two bytes, a blank and one character. With 9 bytes left, a count of 4
  // passes and 5 throws, before the caller can reserve memory for the elements.
  if (static_cast<std::size_t>(count) > left / 2) {
    throw std::length_error("archive count " + std::to_string(static_cast<std::size_t>(count)) +
                            " is more than the remaining " + std::to_string(left) + " bytes can hold");
  }
}

void bounded_text_iarchive::load(std::string& text) {
  std::size_t size = 0;
  *this >> size;
  std::streambuf& buffer = *is.rdbuf();
  // The blank between the length and the bytes.
  const bool separated = buffer.sbumpc() != char_traits::eof();
  // Counted after the blank is taken, so it covers the text's own bytes only: for "5 hello" it is
  // at least 5.
  const std::size_t left = unread();
  if (size > left) {
    throw std::length_error("archive string length " + std::to_string(size) + " is more than the remaining " +
                            std::to_string(left) + " bytes");
  }
  // The length is known to fit by now, so a huge one, or "-1" wrapped to the maximum, has thrown
  // before any memory is taken.
  text.resize(size);
  const bool complete = size == 0 || buffer.sgetn(&text[0], static_cast<std::streamsize>(size)) ==
                                         static_cast<std::streamsize>(size);
  // A missing blank shows only here when the length is 0: a text that ends right after "0" passes
  // the length check with nothing left, yet is cut short.
  if (!separated || !complete) throw_stream_error(boost::archive::archive_exception::input_stream_error);
}

template <class T>
void bounded_text_iarchive::load_number(T& value) {
  // The buffer knows nothing of the stream's state, so an earlier failure is checked first.
  // Setting failbit makes each later number throw as well, instead of reading on from the middle
  // of a bad field.
  if (is.fail() || !read_number(*is.rdbuf(), value)) {
    is.setstate(std::ios::failbit);
    throw_stream_error(boost::archive::archive_exception::input_stream_error);
  }
}

void bounded_text_iarchive::load(bool& value) {
  // Read as a number so that values such as 2 are refused rather than taken as true.
  long number = 0;
  load_number(number);
  if (number != 0 && number != 1) {
    is.setstate(std::ios::failbit);
    throw_stream_error(boost::archive::archive_exception::input_stream_error);
  }
  value = number == 1;
}

// The argument's type sets the range: with 32-bit ints, 3000000000 is refused here and accepted by
// the unsigned overload.
void bounded_text_iarchive::load(int& value) {
  load_number(value);
}
void bounded_text_iarchive::load(unsigned int& value) {
  load_number(value);
}
void bounded_text_iarchive::load(long& value) {
  load_number(value);
}
void bounded_text_iarchive::load(unsigned long& value) {
  load_number(value);
}
void bounded_text_iarchive::load(long long& value) {
  load_number(value);
}
void bounded_text_iarchive::load(unsigned long long& value) {
  load_number(value);
}

direct_text_oarchive::direct_text_oarchive(std::ostream& stream)
    : text_oarchive_impl<direct_text_oarchive>(stream, 0), pending(new char[gathered_bytes]) {
  // The header is written through this class's own save functions, so the block must be allocated
  // before init runs.
  init();
}

direct_text_oarchive::~direct_text_oarchive() {
  try {
    // An exception must not leave a destructor, so a caller that wants one for the last bytes has
    // to call flush before the archive goes away.
    flush();
  } catch (const std::exception&) {
    // The stream failed: its state tells so.
  }
}

void direct_text_oarchive::flush() {
  // A field written past the buffer may have failed without throwing: its stream's state tells so.
  if (os.fail()) throw_stream_error(boost::archive::archive_exception::output_stream_error);
  if (pending_size == 0) return;
  const auto size = static_cast<std::streamsize>(pending_size);
  const bool complete = os.rdbuf()->sputn(pending.get(), size) == size;
  // Reset before the failure is reported: the destructor flushes again and must not send the same
  // bytes twice.
  pending_size = 0;
  if (!complete) {
    os.setstate(std::ios::badbit);
    throw_stream_error(boost::archive::archive_exception::output_stream_error);
  }
}

void direct_text_oarchive::write(const char* bytes, std::size_t count) {
  // With 65530 bytes pending, 6 are free, so a field of 10 first empties the block and then starts
  // it anew. A field larger than the whole block always flushes here, which keeps it behind the
  // earlier ones when it goes out directly.
  if (gathering && count > gathered_bytes - pending_size) flush();
  if (!gathering || count > gathered_bytes) {
    const auto size = static_cast<std::streamsize>(count);
    // A short write only marks the stream; the next number, put or flush turns the mark into an
    // exception.
    if (os.rdbuf()->sputn(bytes, size) != size) os.setstate(std::ios::badbit);
    return;
  }
  std::memcpy(pending.get() + pending_size, bytes, count);
  pending_size += count;
}

void direct_text_oarchive::put(char c) {
  if (os.fail()) throw_stream_error(boost::archive::archive_exception::output_stream_error);
  if (gathering && pending_size < gathered_bytes) {
    pending[pending_size++] = c;
  } else {
    // A full block goes through write, which flushes it before it gathers the character.
    write(&c, 1);
  }
}

void direct_text_oarchive::save_binary(const void* address, std::size_t count) {
  // The library's routine writes to the stream itself, past the block. What is gathered must go
  // out first, and gathering stays off during the call so that the bytes keep their order.
  flush();
  gathering = false;
  text_oarchive_impl<direct_text_oarchive>::save_binary(address, count);
  gathering = true;
}

template <class T>
void direct_text_oarchive::save_number(T value) {
  newtoken();
  if (os.fail()) throw_stream_error(boost::archive::archive_exception::output_stream_error);
  // digits10 is one less than the longest number's digits: for a 32-bit int it is 9, while
  // "-2147483648" takes 11 characters and the array has 12. to_chars thus has room for each value,
  // and it adds no terminating zero.
  char digits[std::numeric_limits<T>::digits10 + 3];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  write(digits, static_cast<std::size_t>(end - digits));
}

void direct_text_oarchive::save(const std::string& text) {
  save_number(text.size());
  // The blank is written for an empty text too, giving "0 ", because the load takes one after each
  // length.
  newtoken();
  // As the stream's << does, nothing is written into a stream that failed; the next field throws.
  if (os.good()) write(text.data(), text.size());
}

void direct_text_oarchive::save(bool value) {
  save_number(value ? 1 : 0);
}
void direct_text_oarchive::save(int value) {
  save_number(value);
}
void direct_text_oarchive::save(unsigned int value) {
  save_number(value);
}
void direct_text_oarchive::save(long value) {
  save_number(value);
}
void direct_text_oarchive::save(unsigned long value) {
  save_number(value);
}
void direct_text_oarchive::save(long long value) {
  save_number(value);
}
void direct_text_oarchive::save(unsigned long long value) {
  save_number(value);
}

std::string signature(Direction direction, const char* pretty_function) {
  const bool save = direction == Direction::save;
  // Only the type comes from pretty_function; the rest is fixed text. Loading a Foo gives "bool
  // modules_common::load_struct(const string&, T&) [with T = Foo; ...", and a name without the
  // marker leaves the type empty.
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

}  // namespace struct_archive
}  // namespace modules_common

namespace boost {
namespace archive {

// The member definitions come from the .ipp headers included above, so both archives need their
// library templates instantiated explicitly for other units to link. This has to stand in a
// namespace that encloses the templates.
template class detail::archive_serializer_map<modules_common::struct_archive::bounded_text_iarchive>;
template class basic_text_iarchive<modules_common::struct_archive::bounded_text_iarchive>;
template class text_iarchive_impl<modules_common::struct_archive::bounded_text_iarchive>;
template class detail::archive_serializer_map<modules_common::struct_archive::direct_text_oarchive>;
template class basic_text_oarchive<modules_common::struct_archive::direct_text_oarchive>;
template class text_oarchive_impl<modules_common::struct_archive::direct_text_oarchive>;

}  // namespace archive
}  // namespace boost
