#pragma once
// Small fixtures of the foundation tests: a temporary directory, a temporary installation root and a
// capture of the log lines written meanwhile.
#include <stdlib.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"

namespace foundation_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A new directory under the system's temporary directory, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (boost::filesystem::temp_directory_path() / "foundation_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    boost::system::error_code ignored;
    if (!path_.empty()) boost::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// VODUVUVA_ROOT points at a temporary directory (with etc, log, keys and var/tasks) while it lives.
class TempRoot {
 public:
  TempRoot() {
    const char* value = getenv(ts_paths::root_variable);
    had_ = value != nullptr;
    if (had_) saved_ = value;
    for (const char* sub : {"etc", "log", "keys", "var/tasks", "bin"})
      boost::filesystem::create_directories(dir_ / sub);
    setenv(ts_paths::root_variable, dir_.path().c_str(), 1);
  }
  ~TempRoot() {
    if (had_)
      setenv(ts_paths::root_variable, saved_.c_str(), 1);
    else
      unsetenv(ts_paths::root_variable);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool had_ = false;
  std::string saved_;
};

// Sends every log line of the levels in mask to one file only while it lives.
class LogCapture {
 public:
  explicit LogCapture(int mask = TsLogLvl::Debug4Mask)
      : redirect_(std::make_shared<TsDestination::FileLogger>(dir_ / "captured.log"), mask) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Everything logged so far.
  std::string text() const { return read_file(dir_ / "captured.log"); }

 private:
  TempDir dir_;
  TsLogRedirect redirect_;
};

}  // namespace foundation_test

namespace foundation_test {

// The messages of a captured log text, one per line, as "Level: text" (time, program name and colours
// left out).
inline std::vector<std::string> log_messages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1B') {
        while (i < line.size() && line[i] != 'm') ++i;
        continue;
      }
      plain += line[i];
    }
    const std::size_t end_of_time = plain.find("] ");
    if (end_of_time != std::string::npos) plain = plain.substr(end_of_time + 2);
    messages.push_back(plain);
  }
  return messages;
}

// A directory put first on PATH while it lives, for fake system programs.
class FakePrograms {
 public:
  FakePrograms() {
    const char* path = getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    setenv("PATH", (dir_.path() + ":" + saved_path_).c_str(), 1);
  }
  ~FakePrograms() { setenv("PATH", saved_path_.c_str(), 1); }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;
  // Installs a shell script under name.
  void install(const std::string& name, const std::string& script) const {
    const std::string path = dir_ / name;
    write_file(path, "#!/bin/sh\n" + script + "\n");
    boost::filesystem::permissions(path, boost::filesystem::owner_all | boost::filesystem::group_read |
                                             boost::filesystem::group_exe);
  }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::string saved_path_;
};

}  // namespace foundation_test
