/*
 * Converts numbers and bytes to text and back, and wraps environment variables and bounded string
 * copying. The functions keep no state of their own, but the environment ones act on the whole
 * process, and scoped_env_variable ties a variable to an object's lifetime. Failure is reported in
 * different ways: string_to_int returns false, the Base64 functions an empty string, strncpy0 a
 * null pointer, and set_env and unset_env throw.
 */
#include "ts_include/ts_numbers.h"

#include <sys/time.h>

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ts_include/ts_digest.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_validators.h"

namespace {

const std::vector<std::string>& size_units() {
  static const std::vector<std::string> units{"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  return units;
}

const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

namespace ts_utils_common {

// Leaves value untouched when the text is refused.
bool string_to_int(const std::string& text, int& value) {
  if (!is_decimal_number(text)) return false;
  value = static_cast<int>(static_cast<std::uint32_t>(std::stoul(text)));
  return true;
}

// Divides by 1024 until the size fits a unit and drops a fraction made only of zeros: with two
// decimals, 1536 gives "1.50 kB" and 2048 gives "2 kB".
std::string human_readable_size(float size, int decimals) {
  std::size_t step = 0;
  if (std::isinf(size) && size > 0) {
    // Dividing would never bring it below 1024: it is past every unit.
    step = size_units().size();
  } else {
    while (size >= 1024) {
      size /= 1024;
      ++step;
    }
  }
  std::ostringstream formatted;
  formatted << std::fixed << std::setprecision(decimals) << size;
  std::string text = formatted.str();
  const std::string zeros = "." + std::string(static_cast<std::size_t>(std::max(decimals, 0)), '0');
  for (std::size_t at = text.find(zeros); at != std::string::npos; at = text.find(zeros, at))
    text.erase(at, zeros.size());
  // A finite float can take more than eight divisions, so step may lie past the last unit; the
  // check keeps the index in range.
  return text + " " + (step < size_units().size() ? size_units()[step] : "Unknown");
}

std::string human_readable_duration(const std::uint32_t& seconds) {
  // For 3725 this is 1, 125 / 60 = 2 and 5, giving "1h, 2m, 5s". Zero parts are skipped, so 3600
  // gives "1h" and 0 gives an empty string.
  const std::uint32_t parts[] = {seconds / 3600, seconds % 3600 / 60, seconds % 60};
  const char* suffixes[] = {"h", "m", "s"};
  std::string text;
  for (int i = 0; i < 3; ++i) {
    if (parts[i] == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(parts[i]) + suffixes[i];
  }
  return text;
}

std::string random_number_string(int upper_bound) {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::random_device device("default");
  std::mt19937 generator(device() ^ static_cast<std::uint32_t>(now.tv_sec + now.tv_usec));
  // Both ends are included, and upper_bound must be at least 1 for the range to be valid.
  std::uniform_int_distribution<int> distribution(1, upper_bound);
  return std::to_string(distribution(generator));
}

std::string to_hex(const unsigned char* bytes, unsigned int count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * static_cast<std::size_t>(count));
  for (unsigned int i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

// Prints whole bytes only: 20 bits give two bytes.
void print_hex(const unsigned char* bytes, unsigned int bits) {
  for (unsigned int i = 0; i < bits / 8; ++i) std::cout << to_hex(bytes + i, 1) << ' ';
  std::cout << std::endl;
}

std::string hash_to_hex(const unsigned char* bytes, unsigned long count) {
  unsigned char digest[32] = {};
  voduvuva_common::calculate_hash(3, 256, bytes, count, digest);
  return to_hex(digest, sizeof digest);
}

std::string base64_encode(const std::string& bytes) {
  try {
    using namespace boost::archive::iterators;
    using encoder = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
    std::string text(encoder(bytes.begin()), encoder(bytes.end()));
    // Fills up to a multiple of four characters: one leftover byte gets two signs, two get one,
    // and none gets (3 - 0) % 3 = 0.
    text.append((3 - bytes.size() % 3) % 3, '=');
    return text;
  } catch (...) {
    return std::string();
  }
}

std::string base64_decode(const std::string& text) {
  // One character beyond a group of four carries only 6 bits, too few for a byte. Other lengths
  // pass, so padding is not required.
  if (text.size() % 4 == 1) return std::string();
  std::string bytes;
  unsigned int bits = 0;
  int count = 0;
  for (const char c : text) {
    unsigned int value = 0;
    if (c != '=') {
      // strchr would also find the terminator of the alphabet, so a zero byte is ruled out first.
      const char* found = c == '\0' ? nullptr : std::strchr(base64_alphabet, c);
      if (found == nullptr) return std::string();
      value = static_cast<unsigned int>(found - base64_alphabet);
    }
    bits = (bits << 6) | value;
    count += 6;
    // At most 12 bits are pending here, so one byte per character is enough. Older bits shifted
    // out of the top were already written.
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return bytes;
}

void set_env(const std::string& name, const std::string& value, bool overwrite) {
  // With overwrite false an existing variable keeps its value, and that counts as success.
  if (setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0) != 0)
    throw std::runtime_error("environment variable \"" + name + "\" set failure");
}

void unset_env(const std::string& name) {
  if (unsetenv(name.c_str()) != 0)
    throw std::runtime_error("environment variable \"" + name + "\" unset failure");
}

std::string get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An unset variable and an empty one look the same to the caller.
  return value != nullptr ? value : std::string();
}

scoped_env_variable::scoped_env_variable(const std::string& name, const std::string& value) : name_(name) {
  set_env(name_, value, true);
}

scoped_env_variable::scoped_env_variable(const std::string& name)
    : scoped_env_variable(name, std::string()) {}

scoped_env_variable::~scoped_env_variable() {
  // An exception leaving a destructor would end the program. A variable already removed through
  // unset() is no error for unsetenv.
  try {
    unset_env(name_);
  } catch (...) {
  }
}

std::string scoped_env_variable::value() const {
  return get_env(name_);
}

std::string scoped_env_variable::name() const {
  return name_;
}

void scoped_env_variable::set(const std::string& value) {
  set_env(name_, value, true);
}

void scoped_env_variable::unset() {
  unset_env(name_);
}

}  // namespace ts_utils_common

namespace voduvuva_common {

std::string bytes_to_hex(const unsigned char* bytes, int count) {
  // Checked before the cast, which would turn -1 into a huge count.
  return count > 0 ? ts_utils_common::to_hex(bytes, static_cast<unsigned int>(count)) : std::string();
}

char* strncpy0(char* destination, const char* source, std::size_t size) {
  if (size == 0) return nullptr;
  std::strncpy(destination, source, size);
  // strncpy fills the rest with zeros, so the last byte is zero exactly when the source fitted.
  // With size 4, "abc" fits; "abcd" is cut to "abc" and null is returned.
  if (destination[size - 1] == '\0') return destination;
  TsLog(TsLogLvl::Warning) << "char* voduvuva_common::strncpy0(char*, const char*, size_t)"
                           << " : destination buffer size : " << size
                           << " is not enough. Data in destination buffer is truncated." << std::endl;
  destination[size - 1] = '\0';
  return nullptr;
}

// Returns the quotient rounded up and the remainder: 10 and 4 give {3, 2}, 8 and 4 give {2, 0}.
// The divisor must not be zero.
std::pair<unsigned long, unsigned long> ceil_div(unsigned long dividend, unsigned long divisor) {
  const unsigned long remainder = dividend % divisor;
  return {dividend / divisor + (remainder != 0 ? 1 : 0), remainder};
}

}  // namespace voduvuva_common
