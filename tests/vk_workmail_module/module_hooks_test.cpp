// The module's fixed answers and the listing headers through the hooks.
#include <gtest/gtest.h>

#include <string>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "vk_workmail_module/module.h"

namespace {

TEST(ModuleHooks, FixedAnswers) {
  TsModuleVkWorkmail module{TsModuleOptions{}};
  test_support::LogCapture log;
  EXPECT_TRUE(module.resource_exists());
  EXPECT_TRUE(module.after_restore());
  EXPECT_TRUE(module.before_deployment());
  // The stdout capture covers just the three calls below, while the log capture opened earlier
  // also spans the three boolean hooks above.
  testing::internal::CaptureStdout();
  module.print_module_usage();
  module.show_backup_options();
  module.remove_archived_resource();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log.raw_lines().empty()) << log.text();
  EXPECT_EQ(module.module_version(), "2.7.0.c06f737");
}

TEST(ModuleHooks, HeaderListing) {
  TsModuleVkWorkmail module{TsModuleOptions{}};
  testing::internal::CaptureStdout();
  // The zero is the hook's result; the header itself goes to stdout, compared whole, so an extra
  // column or a lost newline fails.
  EXPECT_EQ(module.print_list_headers(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Domain\n");
}

// -L goes through the hook table, so that a derived module's listing is the one used.
class ListingProbe : public TsModuleVkWorkmail {
 public:
  using TsModuleVkWorkmail::TsModuleVkWorkmail;
  int print_list_headers() override {
    // Each override appends its name and a space, so one string records both the order and the
    // number of calls.
    calls += "headers ";
    return 0;
  }
  int list_all_resources() override {
    calls += "resources ";
    // Nonzero, unlike the 0 from the headers hook, so the caller's result shows which of the two
    // it passed on.
    return 7;
  }
  std::string calls;
};

TEST(ModuleHooks, ListingWithHeadersUsesTheHookTable) {
  ListingProbe module{TsModuleOptions{}};
  EXPECT_EQ(module.list_all_resources_with_headers(), 7);
  EXPECT_EQ(module.calls, "headers resources ");
}

}  // namespace
