/*
 * Changes this process's environment, which children started later inherit, and puts it back on
 * destruction. One EnvOverride constructor saves the old value and the others delegate to it
 * before they set or unset anything, so overrides of the same name must end in reverse order of
 * their making.
 */
#include "test_support/environment.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

namespace test_support {

EnvOverride::EnvOverride(std::string name) : name_(std::move(name)) {
  const char* value = ::getenv(name_.c_str());
  // Stays without a value when the variable is unset, which the destructor tells apart from an
  // empty one.
  if (value != nullptr) saved_ = value;
}

EnvOverride::EnvOverride(std::string name, const std::string& value) : EnvOverride(std::move(name)) {
  set(value);
}

EnvOverride::EnvOverride(std::string name, const char* value) : EnvOverride(std::move(name)) {
  if (value != nullptr)
    set(value);
  else
    unset();
}

EnvOverride::~EnvOverride() {
  if (saved_)
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void EnvOverride::set(const std::string& value) {
  if (::setenv(name_.c_str(), value.c_str(), 1) != 0) throw std::runtime_error("cannot set " + name_);
}

void EnvOverride::unset() {
  if (::unsetenv(name_.c_str()) != 0) throw std::runtime_error("cannot unset " + name_);
}

// path_ is declared after directory_, so PATH is restored before the directory is removed.
FakePrograms::FakePrograms() : directory_("fake-programs"), path_("PATH") {
  const char* path = ::getenv("PATH");
  path_.set(directory_.path() + ":" + (path != nullptr ? path : ""));
}

void FakePrograms::install(const std::string& name, const std::string& script) const {
  namespace fs = std::filesystem;
  const std::string path = directory_ / name;
  write_file(path, "#!/bin/sh\n" + script + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace test_support
