// Every test of this binary runs with the installation root in a temporary directory, so that the
// logger's configuration file and any fixed path land there.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <string>

#include "ts_include/ts_paths.h"

namespace {

class TemporaryRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = boost::filesystem::temp_directory_path() /
            boost::filesystem::unique_path("module-framework-%%%%-%%%%");
    boost::filesystem::create_directories(root_ / "etc");
    setenv(ts_paths::root_variable, root_.string().c_str(), 1);
  }
  void TearDown() override {
    boost::system::error_code error;
    boost::filesystem::remove_all(root_, error);
  }

 private:
  boost::filesystem::path root_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new TemporaryRoot);

}  // namespace
