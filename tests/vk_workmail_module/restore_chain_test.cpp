// The record of a restore directory read back as written, and a record whose names would leave their
// directories refused.
#include "vk_workmail_module/restore_chain.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support/files.h"

namespace {

namespace fs = boost::filesystem;

TEST(RestoreChainRecord, IsReadBackAsWrittenAndRefusedWhenItsNamesLeaveTheirDirectories) {
  test_support::TempDir dir;
  const fs::path restore = dir / "77.rest";
  const fs::path meta = dir / "meta";
  fs::create_directories(meta / "users");
  std::ofstream(fs::path(meta / "users.txt").string()) << "users";
  std::ofstream(fs::path(meta / "users" / "a@x.test.txt").string()) << "status";
  fs::create_symlink(meta / "users.txt", meta / "users" / "link.txt");

  restore_chain::RecordedRun full{{"x.test", "h:1", 1, 0, 100}, {}};
  full.plan.users = std::vector<std::string>{"a@x.test", "b@x.test"};
  full.plan.whole_users = true;
  restore_chain::RecordedRun letters{{"x.test", "h:1", 3, 100, 200}, {}};
  letters.plan.common_book = restore_planning::RestorePlan::CommonBook::after_users;
  letters.plan.users = std::vector<std::string>{"a@x.test"};
  letters.plan.kinds.profile = false;
  letters.plan.letters = std::vector<std::string>{"u2", "u1"};
  restore_chain::record_run(restore, meta, 0, full);
  restore_chain::record_run(restore, meta, 1, letters);
  restore_chain::record_run(restore, meta, 1, letters);  // a run repeated takes its own place
  const auto runs = restore_chain::read_record(restore);
  ASSERT_EQ(runs.size(), 2u);
  for (std::size_t n = 0; n < runs.size(); ++n) {
    const auto& expected = n == 0 ? full : letters;
    EXPECT_EQ(runs[n].backup.domain, expected.backup.domain);
    EXPECT_EQ(runs[n].backup.host, expected.backup.host);
    EXPECT_EQ(runs[n].backup.operation, expected.backup.operation);
    EXPECT_EQ(runs[n].backup.start_ts, expected.backup.start_ts);
    EXPECT_EQ(runs[n].backup.end_ts, expected.backup.end_ts);
    EXPECT_EQ(runs[n].plan.common_book, expected.plan.common_book);
    EXPECT_EQ(runs[n].plan.whole_users, expected.plan.whole_users);
    EXPECT_EQ(runs[n].plan.users, expected.plan.users);
    EXPECT_EQ(runs[n].plan.kinds.profile, expected.plan.kinds.profile);
    EXPECT_EQ(runs[n].plan.kinds.mailbox, expected.plan.kinds.mailbox);
    EXPECT_EQ(runs[n].plan.letters, expected.plan.letters);
    // The catalogue's regular files are kept, a link is not.
    const fs::path catalogue = restore / "restore_chain" / std::to_string(n);
    EXPECT_TRUE(fs::is_regular_file(catalogue / "users.txt"));
    EXPECT_TRUE(fs::is_regular_file(catalogue / "users" / "a@x.test.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(catalogue / "users" / "link.txt")));
  }

  const std::string record =
      "{\"runs\":[{\"domain\":\"x.test\",\"host\":\"\",\"operation\":1,\"start_ts\":0,"
      "\"end_ts\":1,\"plan\":{\"common_book\":\"none\",\"whole_users\":false,"
      "\"users\":[\"USER\"],\"kinds\":{\"profile\":true,\"personal_book\":true,"
      "\"calendars\":true,\"mailbox\":true},\"letters\":null}}]}";
  for (const char* user : {"a@x.test", "../x", "a/b"}) {
    SCOPED_TRACE(user);
    std::string text = record;
    text.replace(text.find("USER"), 4, user);
    std::ofstream(fs::path(restore / "restore_chain.json").string(), std::ios::trunc) << text;
    if (std::string(user) == "a@x.test") {
      EXPECT_EQ(restore_chain::read_record(restore).size(), 1u);
    } else {
      EXPECT_THROW(restore_chain::read_record(restore), std::runtime_error);
    }
  }
}

// A chain deploys every user that one of its runs fetched, each checked against the catalogue of the
// last run that fetched it; a restore of chosen letters only the runs that chose letters.
TEST(RestoreChainDeployment, UsersOfEveryRunEachWithItsLastCatalogue) {
  using Users = std::optional<std::vector<std::string>>;
  using Checks = std::vector<std::pair<fs::path, std::vector<std::string>>>;
  const auto run = [](Users users, std::optional<std::vector<std::string>> letters = std::nullopt) {
    restore_chain::RecordedRun recorded;
    recorded.plan.users = std::move(users);
    recorded.plan.letters = std::move(letters);
    return recorded;
  };
  const std::vector<fs::path> catalogues{"c0", "c1", "c2"};
  const auto chain_of = [&](const std::vector<restore_chain::RecordedRun>& runs) {
    restore_chain::Chain chain{runs, {}};
    for (std::size_t n = 0; n < runs.size(); ++n) chain.catalogues.push_back(catalogues[n]);
    return chain;
  };
  struct Case {
    const char* name;
    std::vector<restore_chain::RecordedRun> runs;
    Users users;
    std::optional<std::set<std::string>> letters;
    Checks checks;
  };
  const Case cases[] = {
      {"nothing recorded", {}, std::vector<std::string>{}, std::nullopt, {}},
      {"a user removed during the chain",
       {run(std::vector<std::string>{"a", "b", "c"}), run(std::vector<std::string>{"b", "a"})},
       std::vector<std::string>{"a", "b", "c"},
       std::nullopt,
       {{"c0", {"c"}}, {"c1", {"a", "b"}}}},
      {"a run of every user directory",
       {run(std::vector<std::string>{"a"}), run(std::nullopt)},
       std::nullopt,
       std::nullopt,
       {}},
      {"chosen letters",
       {run(std::vector<std::string>{"a", "u"}),
        run(std::vector<std::string>{"u"}, std::vector<std::string>{"x"}),
        run(std::vector<std::string>{"u"}, std::vector<std::string>{"y"})},
       std::vector<std::string>{"u"},
       std::set<std::string>{"x", "y"},
       {{"c2", {"u"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto deployment = restore_chain::deployment_of(chain_of(c.runs));
    EXPECT_EQ(deployment.selection.users, c.users);
    EXPECT_EQ(deployment.selection.letters, c.letters);
    EXPECT_EQ(deployment.checks, c.checks);
  }
}

}  // namespace
