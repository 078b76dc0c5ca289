#pragma once
// Numbers, bytes and environment variables: checked conversion, readable sizes and durations, random
// numbers, hexadecimal and base64 forms, bounded C-string copies and scoped environment variables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace ts_utils_common {

// A canonical unsigned decimal text into value (its low 32 bits); false and value unchanged otherwise.
bool string_to_int(const std::string& text, int& value);
// "1.50 kB", "1 MB", "500 B": steps of 1024 from "B" to "YB", "Unknown" beyond.
std::string human_readable_size(float size, int decimals);
// "1h, 1m, 1s"; parts that are 0 are left out (0 gives an empty text).
std::string human_readable_duration(const std::uint32_t& seconds);
// A random number from 1 to upper_bound (at least 1) in decimal.
std::string random_number_string(int upper_bound);

// Two lower-case hex digits per byte.
std::string to_hex(const unsigned char* bytes, unsigned int count);
// The first bits / 8 bytes as hex digits, each followed by a blank, and a line end on standard output.
void print_hex(const unsigned char* bytes, unsigned int bits);
// SHA-256 of the bytes in hex (64 digits).
std::string hash_to_hex(const unsigned char* bytes, unsigned long count);
// Standard base64 with "=" padding, no line breaks; empty on error.
std::string base64_encode(const std::string& bytes);
// Empty when text holds a character outside the alphabet and "=" or its length leaves 1 over 4.
std::string base64_decode(const std::string& text);

// setenv and unsetenv; std::runtime_error on failure.
void set_env(const std::string& name, const std::string& value, bool overwrite);
void unset_env(const std::string& name);
// The value, empty when not set.
std::string get_env(const std::string& name);

// An environment variable set for the lifetime of the object and removed at its end.
class scoped_env_variable {
 public:
  scoped_env_variable(const std::string& name, const std::string& value);
  explicit scoped_env_variable(const std::string& name);
  ~scoped_env_variable();
  scoped_env_variable(const scoped_env_variable&) = delete;
  scoped_env_variable& operator=(const scoped_env_variable&) = delete;

  std::string value() const;
  std::string name() const;
  void set(const std::string& value);
  void unset();

 private:
  std::string name_;
};

}  // namespace ts_utils_common

namespace voduvuva_common {

// The same text as ts_utils_common::to_hex (empty for a negative count).
std::string bytes_to_hex(const unsigned char* bytes, int count);
// Copies at most size characters; the destination when the source fitted, else null with the copy cut to
// size - 1 characters and a terminating zero (and a Warning line).
char* strncpy0(char* destination, const char* source, std::size_t size);
// (dividend / divisor rounded up, dividend % divisor); divisor must not be 0.
std::pair<unsigned long, unsigned long> ceil_div(unsigned long dividend, unsigned long divisor);

}  // namespace voduvuva_common
