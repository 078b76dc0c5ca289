// The fixed paths of the installation and the root that VODUVUVA_ROOT sets.
#include "ts_include/ts_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/environment.h"

namespace {

// Checks that the installation's paths are built from one root, taken from an environment variable
// or else a default. Each test sets the variable first and then asks for the paths, so a root
// remembered from an earlier call would show up here.
TEST(FixedPaths, DefaultRootWhenUnsetOrEmpty) {
  test_support::EnvOverride root(ts_paths::root_variable);
  // The cast gives both list elements the type const char*, without which the braced list has no
  // common type.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr)
      root.unset();
    else
      root.set(value);
    EXPECT_EQ(ts_paths::root(), "/opt/voduvuva");
    EXPECT_EQ(ts_paths::logger_config_path(), "/opt/voduvuva/etc/ts_logger.config");
    EXPECT_EQ(ts_paths::tsfd_path(), "/opt/voduvuva/bin/tsfd");
    EXPECT_EQ(ts_paths::tasks_dir(), "/opt/voduvuva/var/tasks");
    EXPECT_EQ(ts_paths::lock_dir(), "/opt/voduvuva/var/voduvuva-modules");
    EXPECT_EQ(ts_paths::log_dir(), "/opt/voduvuva/log");
  }
}

TEST(FixedPaths, EnvironmentReplacesTheRoot) {
  // Both trailing slashes are dropped, so the joined paths contain a single one.
  const test_support::EnvOverride root(ts_paths::root_variable, "/tmp/test-root//");
  EXPECT_EQ(ts_paths::root(), "/tmp/test-root");
  EXPECT_EQ(ts_paths::system_config_path(), "/tmp/test-root/etc/config.file");
  EXPECT_EQ(ts_paths::master_key_path(), "/tmp/test-root/keys/master-key");
  EXPECT_EQ(ts_paths::scripts_dir(), "/tmp/test-root/scripts");
  EXPECT_EQ(ts_paths::under_root("etc/vu_zoreri_ro_zorazede.conf"),
            "/tmp/test-root/etc/vu_zoreri_ro_zorazede.conf");
}

}  // namespace
