// The record of a restore directory read back as written, and a record whose names would leave their
// directories refused; where a run takes its place in the chain a directory holds; what the deployment
// of a chain walks.
#include "vk_workmail_module/restore_chain.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support/files.h"
#include "test_support/log_capture.h"
#include "vk_workmail/context.h"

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

  restore_chain::RecordedRun full{{"x.test", "h:1", vk_workmail::full_backup, 0, 100}, {}, {}, {}, true};
  full.plan.users = std::vector<std::string>{"a@x.test", "b@x.test"};
  full.plan.whole_users = true;
  restore_chain::RecordedRun letters{
      {"x.test", "h:1", vk_workmail::incremental_backup, 100, 200}, {}, {}, {}, true};
  letters.plan.common_book = restore_planning::RestorePlan::CommonBook::after_users;
  letters.plan.users = std::vector<std::string>{"a@x.test"};
  letters.plan.kinds.profile = false;
  letters.plan.letters = std::vector<std::string>{"u2", "u1"};
  letters.findings = {{true, "Error: a line", "calendars"}, {false, "a warning", ""}};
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
    EXPECT_EQ(runs[n].findings, expected.findings);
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
  // A record that an older build wrote, before the runs kept their findings, is read as well.
  for (const char* user : {"a@x.test", "../x", "a/b"}) {
    SCOPED_TRACE(user);
    std::string text = record;
    text.replace(text.find("USER"), 4, user);
    std::ofstream(fs::path(restore / "restore_chain.json").string(), std::ios::trunc) << text;
    if (std::string(user) == "a@x.test") {
      const auto read = restore_chain::read_record(restore);
      ASSERT_EQ(read.size(), 1u);
      EXPECT_TRUE(read[0].findings.empty());
      EXPECT_FALSE(read[0].checked);
      EXPECT_TRUE(read[0].plan.kinds.calendars);
    } else {
      EXPECT_THROW(restore_chain::read_record(restore), std::runtime_error);
    }
  }
  // A run that a build recorded with findings of a check against the tree the earlier runs had left, but
  // without the mark of a check of its own archive, was not checked either; its findings are kept, and it
  // stays so when a later run rewrites the record, while the later run is marked.
  std::string with_findings = record;
  with_findings.replace(with_findings.find("USER"), 4, "a@x.test");
  with_findings.replace(with_findings.find("}}]}"), 4,
                        "},\"findings\":[{\"level\":\"Error\",\"line\":\"L\",\"kind\":\"\"}]}]}");
  std::ofstream(fs::path(restore / "restore_chain.json").string(), std::ios::trunc) << with_findings;
  restore_chain::record_run(restore, meta, 1, letters);
  const auto rewritten = restore_chain::read_record(restore);
  ASSERT_EQ(rewritten.size(), 2u);
  EXPECT_FALSE(rewritten[0].checked);
  EXPECT_EQ(rewritten[0].findings, (std::vector<restore_chain::Finding>{{true, "L", ""}}));
  EXPECT_TRUE(rewritten[1].checked);

  // A kind that a record does not name (a kind added after the build that wrote it) was not fetched.
  std::string without_calendars = record;
  without_calendars.replace(without_calendars.find("USER"), 4, "a@x.test");
  without_calendars.replace(without_calendars.find("\"calendars\":true,"), 17, "");
  std::ofstream(fs::path(restore / "restore_chain.json").string(), std::ios::trunc) << without_calendars;
  const auto read = restore_chain::read_record(restore);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0].plan.kinds.calendars);
  EXPECT_TRUE(read[0].plan.kinds.mailbox);
}

// Where a run of a backup takes its place in the chain that a restore directory holds: a full backup
// starts the chain over whatever the directory holds; an incremental one continues the run of its
// predecessor (the same domain, that run's end its start) or repeats the last run, and is refused
// otherwise; a run of chosen letters that continues nothing is a chain of its own, and a chain that would
// not begin with a full backup is refused to every other run. The service's address is recorded but not
// compared.
TEST(RestoreChainPlace, OfEachRunInEachDirectory) {
  using Facts = BackupFacts;
  constexpr int full = vk_workmail::full_backup;
  constexpr int incremental = vk_workmail::incremental_backup;
  const Facts c0{"x.test", "h:1", full, 0, 100};
  const Facts c1{"x.test", "h:1", incremental, 100, 200};
  const Facts c2{"x.test", "h:1", incremental, 200, 300};
  const std::string lone =
      "Restore the chain from its full backup, then each later backup into the same restore "
      "directory (option -i)";
  struct Case {
    const char* name;
    std::vector<Facts> recorded;
    Facts backup;
    bool letters;  // the run chooses letters
    std::optional<std::size_t> place;
    std::string line;  // of the Error line; empty: none required
  };
  const Case cases[] = {
      {"a full into an empty directory", {}, c0, false, 0, ""},
      {"a full into a directory of a chain", {c0, c1}, Facts{"x.test", "h:1", full, 0, 300}, false, 0, ""},
      {"a full of another domain", {c0}, Facts{"y.test", "h:1", full, 0, 100}, false, 0, ""},
      {"an incremental with nothing recorded",
       {},
       c1,
       false,
       std::nullopt,
       "holds no recorded run of a backup chain, and the incremental backup of the domain \"x.test\" from "
       "1970-01-01 00:01:40 UTC to 1970-01-01 00:03:20 UTC holds only what changed after the backup of "
       "\"x.test\" that ended at 1970-01-01 00:01:40 UTC: it is not restored without the backups before "
       "it. " +
           lone},
      {"the next incremental", {c0}, c1, false, 1, ""},
      {"the one after it", {c0, c1}, c2, false, 2, ""},
      {"the next incremental, the service moved",
       {c0},
       Facts{"x.test", "h:2", incremental, 100, 200},
       false,
       1,
       ""},
      {"the last run repeated", {c0, c1}, c1, false, 1, ""},
      {"the last run repeated, the service moved",
       {c0, c1},
       Facts{"x.test", "h:2", incremental, 100, 200},
       false,
       1,
       ""},
      {"an incremental of another domain",
       {c0},
       Facts{"y.test", "h:1", incremental, 100, 200},
       false,
       std::nullopt,
       "holds the full backup of the domain \"x.test\" up to 1970-01-01 00:01:40 UTC as its last run, but "
       "the "
       "incremental backup of the domain \"y.test\" from 1970-01-01 00:01:40 UTC to 1970-01-01 00:03:20 UTC "
       "continues only the backup of \"y.test\" that ended at 1970-01-01 00:01:40 UTC"},
      {"a run left out", {c0}, c2, false, std::nullopt, ""},
      {"an earlier run again",
       {c0, c1},
       Facts{"x.test", "h:1", incremental, 50, 100},
       false,
       std::nullopt,
       ""},
      {"the first run repeated after a later one", {c0, c1}, c0, false, 0, ""},
      {"chosen letters of an incremental with nothing recorded", {}, c1, true, 0, ""},
      {"chosen letters of an incremental of another chain",
       {c0},
       Facts{"y.test", "h:1", incremental, 100, 200},
       true,
       0,
       ""},
      {"chosen letters of the next incremental", {c0}, c1, true, 1, ""},
      {"chosen letters after chosen letters", {c1}, c2, true, 1, ""},
      {"the whole of the incremental after chosen letters",
       {c1},
       c2,
       false,
       std::nullopt,
       "holds a chain that begins with the incremental backup of the domain \"x.test\" from 1970-01-01 "
       "00:01:40 "
       "UTC to 1970-01-01 00:03:20 UTC, and the incremental backup"},
      {"the whole of an incremental whose chosen letters it holds", {c1}, c1, false, std::nullopt, lone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path restore = dir / "77.rest";
    const fs::path meta = dir / "meta";
    fs::create_directories(meta);
    std::ofstream(fs::path(meta / "info.json").string()) << "{}";
    for (std::size_t n = 0; n < c.recorded.size(); ++n)
      restore_chain::record_run(restore, meta, n,
                                restore_chain::RecordedRun{c.recorded[n], {}, {}, {}, true});
    fs::create_directories(restore / "vk_workmail" / "users");
    restore_planning::RestorePlan plan;
    if (c.letters) plan.letters = std::vector<std::string>{"u1"};
    test_support::LogCapture log;
    EXPECT_EQ(restore_chain::prepare_directory(restore, c.backup, plan), c.place) << log.all();
    // Refused, the directory is as it was; a run that starts a chain leaves nothing of an earlier restore;
    // one that continues it has the data tree of the runs before it set aside until it joins them.
    const bool cleared = c.place == std::optional<std::size_t>(0);
    const bool continues = c.place && *c.place > 0;
    EXPECT_EQ(fs::exists(restore / "vk_workmail"), !cleared && !continues);
    EXPECT_EQ(fs::exists(restore / "restore_chain.tree" / "users"), continues);
    restore_chain::join_run_tree(restore);
    EXPECT_EQ(fs::exists(restore / "vk_workmail" / "users"), !cleared);
    EXPECT_FALSE(fs::exists(restore / "restore_chain.tree"));
    EXPECT_EQ(restore_chain::read_record(restore).size(), cleared ? 0u : c.recorded.size());
    EXPECT_EQ(log.count("Error", "The restore directory "), c.place ? 0 : 1) << log.all();
    if (!c.line.empty()) {
      EXPECT_EQ(log.count("Error", c.line), 1) << log.all();
    }
    EXPECT_EQ(log.count("Info", "held data of an earlier restore: removed"), cleared ? 1 : 0) << log.all();
  }
  // A whole or per-user run never continues a chain that holds a run of chosen letters before its place.
  struct LettersCase {
    const char* name;
    std::vector<std::pair<Facts, bool>> recorded;  // each run's backup, and whether it chose letters
    Facts backup;
    bool letters;
    std::optional<std::size_t> place;
  };
  const LettersCase letters_cases[] = {
      {"the whole incremental after chosen letters of the full", {{c0, true}}, c1, false, std::nullopt},
      {"the whole incremental after chosen letters of the one before",
       {{c0, false}, {c1, true}},
       c2,
       false,
       std::nullopt},
      {"chosen letters after chosen letters of the full", {{c0, true}}, c1, true, 1},
      {"the chosen letters' run repeated whole", {{c0, false}, {c1, true}}, c1, false, 1},
  };
  for (const auto& c : letters_cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path restore = dir / "77.rest";
    const fs::path meta = dir / "meta";
    fs::create_directories(meta);
    for (std::size_t n = 0; n < c.recorded.size(); ++n) {
      restore_chain::RecordedRun run{c.recorded[n].first, {}, {}, {}, true};
      if (c.recorded[n].second) run.plan.letters = std::vector<std::string>{"u1"};
      restore_chain::record_run(restore, meta, n, run);
    }
    restore_planning::RestorePlan plan;
    if (c.letters) plan.letters = std::vector<std::string>{"u1"};
    test_support::LogCapture log;
    EXPECT_EQ(restore_chain::prepare_directory(restore, c.backup, plan), c.place) << log.all();
    EXPECT_EQ(log.count("Error", "restored only chosen letters of the"), c.place ? 0 : 1) << log.all();
    EXPECT_EQ(log.count("Error", "Restore the chain from its full backup"), c.place ? 0 : 1) << log.all();
  }

  // The host is kept as recorded.
  test_support::TempDir dir;
  const fs::path meta = dir / "meta";
  fs::create_directories(meta);
  restore_chain::record_run(dir / "77.rest", meta, 0, restore_chain::RecordedRun{c0, {}, {}, {}, true});
  restore_chain::record_run(
      dir / "77.rest", meta, 1,
      restore_chain::RecordedRun{Facts{"x.test", "h:2", incremental, 100, 200}, {}, {}, {}, true});
  const auto runs = restore_chain::read_record(dir / "77.rest");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].backup.host, "h:1");
  EXPECT_EQ(runs[1].backup.host, "h:2");
  // A backup that is neither full nor incremental is not placed at all.
  EXPECT_THROW(restore_chain::prepare_directory(dir / "77.rest",
                                                Facts{"x.test", "h:1", vk_workmail::not_set, 0, 100}, {}),
               std::runtime_error);
}

// The agent unpacks each later run of a chain into an empty data tree, which then joins the tree of the
// runs before it as if unpacked over it: a file replaces the earlier one, directories are merged, an entry
// of another type takes the earlier one's place, and a link stays a link, never followed. A data tree that
// an interrupted run left set aside is taken back by the next run, and what that run unpacked goes.
TEST(RestoreChainTree, EachLaterRunIsUnpackedAloneAndJoinsTheTreeOfTheRunsBeforeIt) {
  test_support::TempDir dir;
  const fs::path restore = dir / "77.rest";
  const fs::path meta = dir / "meta";
  const fs::path outside = dir / "outside";
  fs::create_directories(meta);
  fs::create_directories(outside);
  test_support::write_file((outside / "kept").string(), "outside");
  const BackupFacts c0{"x.test", "h:1", vk_workmail::full_backup, 0, 100};
  const BackupFacts c1{"x.test", "h:1", vk_workmail::incremental_backup, 100, 200};
  const fs::path tree = restore / "vk_workmail";
  const auto write = [](const fs::path& file, const std::string& text) {
    test_support::write_file(file.string(), text);
  };
  ASSERT_EQ(restore_chain::prepare_directory(restore, c0, {}), std::optional<std::size_t>(0));
  write(tree / "users/a/letters/l1", "l1");
  write(tree / "users/a/Profile.bin", "old profile");
  write(tree / "users/a/calendars/c1/Calendar.bin", "c1");
  write(tree / "contacts/contact_x.bin", "x");
  restore_chain::record_run(restore, meta, 0, restore_chain::RecordedRun{c0, {}, {}, {}, true});

  ASSERT_EQ(restore_chain::prepare_directory(restore, c1, {}), std::optional<std::size_t>(1));
  EXPECT_FALSE(fs::exists(tree));
  write(tree / "users/a/letters/l2", "l2");
  write(tree / "users/a/Profile.bin", "new profile");
  write(tree / "users/a/calendars", "a file in place of a directory");
  write(tree / "users/b/UserInfo.bin", "b");
  fs::create_directories(tree / "contacts");
  fs::create_directory_symlink(outside, tree / "users/a/xindex_db");
  restore_chain::join_run_tree(restore);
  EXPECT_EQ(test_support::read_file((tree / "users/a/letters/l1").string()), "l1");
  EXPECT_EQ(test_support::read_file((tree / "users/a/letters/l2").string()), "l2");
  EXPECT_EQ(test_support::read_file((tree / "users/a/Profile.bin").string()), "new profile");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree / "users/a/calendars")));
  EXPECT_TRUE(fs::exists(tree / "users/b/UserInfo.bin"));
  EXPECT_TRUE(fs::exists(tree / "contacts/contact_x.bin"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tree / "users/a/xindex_db")));
  EXPECT_FALSE(fs::exists(restore / "restore_chain.tree"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(test_support::read_file((outside / "kept").string()), "outside");
  restore_chain::record_run(restore, meta, 1, restore_chain::RecordedRun{c1, {}, {}, {}, true});

  // The next run ends after the agent's run, before it joins the trees: the run after it finds the tree
  // of the recorded runs again.
  const BackupFacts c2{"x.test", "h:1", vk_workmail::incremental_backup, 200, 300};
  ASSERT_EQ(restore_chain::prepare_directory(restore, c2, {}), std::optional<std::size_t>(2));
  write(tree / "users/a/letters/l3", "l3");
  test_support::LogCapture log;
  ASSERT_EQ(restore_chain::prepare_directory(restore, c2, {}), std::optional<std::size_t>(2));
  EXPECT_EQ(log.count("Warning", "by a run that did not end: taken back as"), 1) << log.all();
  restore_chain::join_run_tree(restore);
  EXPECT_TRUE(fs::exists(tree / "users/a/letters/l2"));
  EXPECT_FALSE(fs::exists(tree / "users/a/letters/l3"));
}

// A chain deploys every user that one of its runs fetched; a restore of chosen letters only the runs that
// chose letters.
TEST(RestoreChainDeployment, UsersOfEveryRunThatCounts) {
  using Users = std::optional<std::vector<std::string>>;
  using Runs = std::vector<std::size_t>;
  const auto run = [](Users users, std::optional<std::vector<std::string>> letters = std::nullopt) {
    restore_chain::RecordedRun recorded;
    recorded.plan.users = std::move(users);
    recorded.plan.letters = std::move(letters);
    return recorded;
  };
  const auto chain_of = [](const std::vector<restore_chain::RecordedRun>& runs) {
    restore_chain::Chain chain{runs, {}};
    for (std::size_t n = 0; n < runs.size(); ++n) chain.catalogues.push_back({"r", std::to_string(n)});
    return chain;
  };
  struct Case {
    const char* name;
    std::vector<restore_chain::RecordedRun> runs;
    Users users;
    std::optional<std::set<std::string>> letters;
    Runs counted;
  };
  const Case cases[] = {
      {"nothing recorded", {}, std::vector<std::string>{}, std::nullopt, {}},
      {"a user removed during the chain",
       {run(std::vector<std::string>{"a", "b", "c"}), run(std::vector<std::string>{"b", "a"})},
       std::vector<std::string>{"a", "b", "c"},
       std::nullopt,
       {0, 1}},
      {"a run of every user directory",
       {run(std::vector<std::string>{"a"}), run(std::nullopt)},
       std::nullopt,
       std::nullopt,
       {0, 1}},
      {"chosen letters",
       {run(std::vector<std::string>{"a", "u"}),
        run(std::vector<std::string>{"u"}, std::vector<std::string>{"x"}),
        run(std::vector<std::string>{"u"}, std::vector<std::string>{"y"})},
       std::vector<std::string>{"u"},
       std::set<std::string>{"x", "y"},
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto deployment = restore_chain::deployment_of(chain_of(c.runs));
    EXPECT_EQ(deployment.selection.users, c.users);
    EXPECT_EQ(deployment.selection.letters, c.letters);
    EXPECT_EQ(deployment.runs, c.counted);
  }
}

}  // namespace
