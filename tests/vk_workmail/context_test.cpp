// The operation's Context: initial values, connection settings, restore parameters, bounds and the
// stored enumeration numbers.
#include "vk_workmail/context.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using vk_workmail::Context;

TEST(Context, FreshContextHasTheInitialValues) {
  vk_workmail::ConnectionSettings settings;
  settings.token = "t";
  settings.url = "localhost:1";
  // The context is const, so every getter this test calls has to be a const member; one that loses
  // its const stops the test from compiling.
  const Context context(settings);
  EXPECT_EQ(context.get_operation(), vk_workmail::not_set);
  EXPECT_EQ(context.get_start_ts(), 0);
  EXPECT_EQ(context.get_end_ts(), 0);
  EXPECT_EQ(context.get_threads_number(), 1);
  EXPECT_TRUE(context.get_bounds().first.empty());
  EXPECT_TRUE(context.get_bounds().second.empty());
  EXPECT_FALSE(context.get_iterative_settings().enabled);
  EXPECT_FALSE(context.get_iterative_settings().finished);
  EXPECT_EQ(context.get_iterative_settings().users_count, 100);
  EXPECT_EQ(context.get_channel(), nullptr);
  const auto& restore = context.get_restore_parameters();
  // The five flags share one check: a failure tells that at least one is off by default, not which
  // one.
  EXPECT_TRUE(restore.restore_profiles && restore.restore_mailboxes && restore.restore_calendars &&
              restore.restore_personal_ab && restore.restore_common_ab);
  EXPECT_EQ(restore.scenario, vk_workmail::full_replacement);
  EXPECT_FALSE(context.get_user_failed());
  EXPECT_EQ(context.get_token(), "t");
  EXPECT_EQ(context.get_connection_settings().url, "localhost:1");
}

TEST(Context, ConnectionSettingsDefaults) {
  const vk_workmail::ConnectionSettings settings;
  EXPECT_TRUE(settings.token.empty());
  EXPECT_TRUE(settings.url.empty());
  EXPECT_EQ(settings.max_message_size, -1);
  EXPECT_EQ(settings.keepalive_time_ms, 10000);
  EXPECT_EQ(settings.keepalive_timeout_ms, 5000);
}

TEST(Context, RestoreParametersRoundTripKeepsEveryField) {
  Context context{vk_workmail::ConnectionSettings{}};
  vk_workmail::RestoreParameters parameters;
  // Four flags and the scenario get values other than those of a fresh context (all flags true,
  // full_replacement), so a setter that drops one of them is caught. restore_mailboxes keeps its
  // initial value and catches a setter that copies a neighbour's flag into it.
  parameters.restore_profiles = false;
  parameters.restore_mailboxes = true;
  parameters.restore_calendars = false;
  parameters.restore_personal_ab = false;
  parameters.restore_common_ab = false;
  parameters.scenario = vk_workmail::mailbox_extension_specified_folder;
  parameters.another_user_email = "b@d";
  parameters.catalog_for_letters = "Inbox/Sub";
  context.set_restore_parameters(parameters);
  const auto& read = context.get_restore_parameters();
  EXPECT_FALSE(read.restore_profiles);
  EXPECT_TRUE(read.restore_mailboxes);
  EXPECT_FALSE(read.restore_calendars);
  EXPECT_FALSE(read.restore_personal_ab);
  EXPECT_FALSE(read.restore_common_ab);
  EXPECT_EQ(read.scenario, vk_workmail::mailbox_extension_specified_folder);
  EXPECT_EQ(read.another_user_email, "b@d");
  EXPECT_EQ(read.catalog_for_letters, "Inbox/Sub");
}

TEST(Context, BoundsMayBeOpenOnEitherSide) {
  Context context{vk_workmail::ConnectionSettings{}};
  // Each call must replace both ends: "m" has to be gone once {"a", ""} is set. An empty string is
  // an open end, so the last pair is the same as in a fresh context.
  context.set_bounds({"", "m"});
  EXPECT_EQ(context.get_bounds(), std::make_pair(std::string(), std::string("m")));
  context.set_bounds({"a", ""});
  EXPECT_EQ(context.get_bounds(), std::make_pair(std::string("a"), std::string()));
  context.set_bounds({"", ""});
  EXPECT_EQ(context.get_bounds(), std::make_pair(std::string(), std::string()));
}

TEST(Context, EnumerationValuesAreTheStoredNumbers) {
  // Comparing with plain numbers catches a reordered or inserted enumerator, which code that uses
  // the names would not notice. The scenarios number from 1 on their own, so 1 is both full_backup
  // and mailbox_replacement_original_user.
  EXPECT_EQ(static_cast<int>(vk_workmail::full_backup), 1);
  EXPECT_EQ(static_cast<int>(vk_workmail::full_restore), 2);
  EXPECT_EQ(static_cast<int>(vk_workmail::incremental_backup), 3);
  EXPECT_EQ(static_cast<int>(vk_workmail::granular_restore), 4);
  EXPECT_EQ(static_cast<int>(vk_workmail::mailbox_replacement_original_user), 1);
  EXPECT_EQ(static_cast<int>(vk_workmail::mailbox_replacement_specified_user), 2);
  EXPECT_EQ(static_cast<int>(vk_workmail::mailbox_extension_specified_folder), 3);
}

TEST(Context, UserFailedRaisedFromManyThreadsStaysRaised) {
  auto context = std::make_shared<Context>(vk_workmail::ConnectionSettings{});
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([context] {
      for (int k = 0; k < 1000; ++k) {
        // True for k = 0, 7, ..., 994, that is 143 writes among 1000 reads per thread. No thread
        // writes false, so the final value does not depend on scheduling.
        if (k % 7 == 0) context->set_user_failed(true);
        (void)context->get_user_failed();
      }
    });
  }
  // Destroying a thread that is still joinable ends the process, and the last read must come after
  // every write.
  for (auto& worker : workers) worker.join();
  EXPECT_TRUE(context->get_user_failed());
}

}  // namespace
