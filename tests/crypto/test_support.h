// Small helpers of the crypto tests: hex texts, byte files, the openssl command.
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/files.h"

namespace crypto_test {

using bytes = std::vector<unsigned char>;

inline bytes from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex text: " + hex);
  bytes out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const bytes& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline bytes from_text(const std::string& text) {
  return bytes(text.begin(), text.end());
}

// A deterministic buffer that is not all one pattern.
inline bytes sample_bytes(size_t len) {
  bytes out(len);
  unsigned state = 2463534242u;
  for (auto& b : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<unsigned char>(state);
  }
  return out;
}

inline void write_file(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Standard output of a shell command (its arguments here are hex texts and temporary paths only).
inline std::string run(const std::string& command) {
  test_support::Child child(test_support::Child::shell(command));
  const test_support::ChildResult result = child.wait();
  if (result.exit_code != 0) throw std::runtime_error("command failed: " + command);
  return result.out;
}

}  // namespace crypto_test
