#include "ts_include/ts_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Restores VODUVUVA_ROOT as the test found it.
class RootGuard {
 public:
  RootGuard() {
    const char* value = std::getenv(ts_paths::root_variable);
    had_ = value != nullptr;
    if (had_) saved_ = value;
  }
  ~RootGuard() {
    if (had_)
      setenv(ts_paths::root_variable, saved_.c_str(), 1);
    else
      unsetenv(ts_paths::root_variable);
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST(FixedPaths, DefaultRootWhenUnsetOrEmpty) {
  RootGuard guard;
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr)
      unsetenv(ts_paths::root_variable);
    else
      setenv(ts_paths::root_variable, value, 1);
    EXPECT_EQ(ts_paths::root(), "/opt/voduvuva");
    EXPECT_EQ(ts_paths::logger_config_path(), "/opt/voduvuva/etc/ts_logger.config");
    EXPECT_EQ(ts_paths::tsfd_path(), "/opt/voduvuva/bin/tsfd");
    EXPECT_EQ(ts_paths::tasks_dir(), "/opt/voduvuva/var/tasks");
    EXPECT_EQ(ts_paths::lock_dir(), "/opt/voduvuva/var/voduvuva-modules");
    EXPECT_EQ(ts_paths::log_dir(), "/opt/voduvuva/log");
  }
}

TEST(FixedPaths, EnvironmentReplacesTheRoot) {
  RootGuard guard;
  setenv(ts_paths::root_variable, "/tmp/test-root//", 1);
  EXPECT_EQ(ts_paths::root(), "/tmp/test-root");
  EXPECT_EQ(ts_paths::system_config_path(), "/tmp/test-root/etc/config.file");
  EXPECT_EQ(ts_paths::master_key_path(), "/tmp/test-root/keys/master-key");
  EXPECT_EQ(ts_paths::scripts_dir(), "/tmp/test-root/scripts");
  EXPECT_EQ(ts_paths::under_root("etc/vu_zoreri_ro_zorazede.conf"),
            "/tmp/test-root/etc/vu_zoreri_ro_zorazede.conf");
}

}  // namespace
