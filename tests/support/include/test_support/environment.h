#pragma once
// Environment variables of the tests, and stand-ins of system programs first on PATH.
#include <optional>
#include <string>

#include "test_support/files.h"

namespace test_support {

// An environment variable changed for the lifetime of the object: its value (or its absence) when the
// object was made comes back at the end, whatever was set in between.
class EnvOverride {
 public:
  explicit EnvOverride(std::string name);  // changes nothing yet
  EnvOverride(std::string name, const std::string& value);
  // A null value removes the variable.
  EnvOverride(std::string name, const char* value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

  void set(const std::string& value);
  void unset();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A directory put first on PATH while it lives, for stand-ins of system programs.
class FakePrograms {
 public:
  FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Installs a shell script under name.
  void install(const std::string& name, const std::string& script) const;
  const std::string& path() const { return directory_.path(); }
  std::string operator/(const std::string& name) const { return directory_ / name; }

 private:
  TempDir directory_;
  EnvOverride path_;
};

}  // namespace test_support
