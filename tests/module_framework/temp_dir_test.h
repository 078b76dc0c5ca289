#pragma once
// A fixture with a fresh temporary directory per test, and a way to write small files into it.
#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <string>

#include "test_support/files.h"

class TempDirTest : public ::testing::Test {
 protected:
  // Writes content byte for byte into dir_/name and returns the path.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    test_support::write_file(path, content);
    return path;
  }

  test_support::TempDir temp_dir_{"framework"};
  const boost::filesystem::path dir_{temp_dir_.path()};
};
