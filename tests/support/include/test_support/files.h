#pragma once
// Files and temporary directories of the tests.
#include <string>

namespace test_support {

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes content byte for byte, creating the parent directories; throws std::runtime_error when it cannot.
void write_file(const std::string& path, const std::string& content);

// A new directory under the system's temporary directory, removed with all its content at the end.
class TempDir {
 public:
  // stem: the start of the directory's name, which tells what left it behind.
  explicit TempDir(const std::string& stem = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace test_support
