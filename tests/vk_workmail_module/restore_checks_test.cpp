// What the deployment sets the restored data against while it pushes: the users and letters it walks,
// the catalogue of the backup, and the data that the restore parameters switch off before the pushes.
#include "vk_workmail_module/restore_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <list>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/environment.h"
#include "test_support/files.h"
#include "test_support/log_capture.h"
#include "vk_workmail/catalogue.h"
#include "vk_workmail/context.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/struct_archive.h"

namespace {

namespace fs = boost::filesystem;
using Lines = std::vector<std::string>;

// Once the agent has run, the record of a user or a letter that the deployment walks and that is not in
// the restore directory is what the agent did not bring back.
TEST(EntriesNotRestored, UsersAndLettersThatAreMissing) {
  test_support::TempDir restore;
  for (const char* file :
       {"vk_workmail/users/a@x.test/UserInfo.bin", "vk_workmail/users/a@x.test/letters/u1"}) {
    fs::create_directories(fs::path(restore / file).parent_path());
    test_support::write_file(restore / file, file);
  }
  fs::create_symlink(restore / "nowhere", restore / "vk_workmail/users/a@x.test/letters/u2");
  vk_workmail::RestoreSelection selection;
  selection.users = Lines{"a@x.test", "b@x.test"};
  EXPECT_EQ(restore_checks::entries_not_restored(restore.path(), selection),
            (Lines{"vk_workmail/users/b@x.test/UserInfo.bin"}));
  selection.users = Lines{"a@x.test"};
  selection.letters = std::set<std::string>{"u1", "u2", "u3"};  // a link stays for the walk to refuse
  EXPECT_EQ(restore_checks::entries_not_restored(restore.path(), selection),
            (Lines{"vk_workmail/users/a@x.test/letters/u3"}));
  EXPECT_TRUE(restore_checks::entries_not_restored(restore.path(), vk_workmail::RestoreSelection()).empty());
}

// A user's restored directory and a new catalogue with the user's status record, whose mailbox is
// recorded with `state` (as failed, "lost") and the letters l0, l1, ...; the user record and the index
// database are restored, the letters directory is the case's to make.
struct MailboxTree {
  test_support::TempDir dir;  // first: the paths below are made from it
  const fs::path meta;
  const fs::path tree;
  const fs::path user;

  MailboxTree(const std::string& address, int state, unsigned letters)
      : meta(fs::path(dir.path()) / "meta"),
        tree(fs::path(dir.path()) / "tree"),
        user(tree / "users" / address) {
    EXPECT_TRUE(vk_workmail::create_meta_info_subdirectories(meta));
    vk_workmail::entities::User record;
    record.email = address;
    record.mailbox.state = state;
    record.mailbox.last_time = 100;
    record.mailbox.error_message = state == vk_workmail::entities::failure ? "lost" : "";
    for (unsigned n = 0; n < letters; ++n)
      record.mailbox.letters.emplace_back().uidl = "l" + std::to_string(n);
    EXPECT_TRUE(modules_common::save_struct((meta / "users" / (address + ".txt")).string(), record));
    fs::create_directories(user / "xindex_db");
    test_support::write_file((user / "UserInfo.bin").string(), "user");
  }
};

// check_user_against_catalogue of the mailbox alone, its findings raised into the log.
std::size_t check_mailbox(const fs::path& tree, const fs::path& meta, const std::string& address) {
  restore_planning::UserKinds mailboxes;
  mailboxes.profile = mailboxes.personal_book = mailboxes.calendars = false;
  restore_checks::Findings findings;
  const std::size_t found =
      restore_checks::check_user_against_catalogue(tree, {meta, {}}, address, mailboxes, findings);
  std::set<std::string> raised;
  restore_checks::raise(findings, raised);
  return found;
}

// One user's mailbox set against one catalogue: the letters of the mailbox record and of the letter list
// must be files of the restored letters directory; past a hundred, the missing letters are counted in one
// line; a mailbox that failed after an earlier success gets a Warning of its own.
TEST(UserAgainstCatalogue, LettersOfTheRecordAndOfTheLetterList) {
  const std::string address = "a@x.test";
  struct Case {
    const char* name;
    int state;
    unsigned record_letters;  // named l0, l1, ... in the mailbox record
    Lines listed;             // in the letter list
    unsigned restored;        // l0, l1, ... in the restored letters directory
    std::size_t findings;
    int named;  // Error lines that name a letter
    std::string line;
  };
  const Case cases[] = {
      {"every letter restored", vk_workmail::entities::success, 1, {"l1"}, 2, 0, 0, ""},
      {"a letter of the list missing",
       vk_workmail::entities::success,
       1,
       {"l1", "l2"},
       2,
       1,
       1,
       "Error: std::size_t restore_checks::check_user_against_catalogue("},
      {"more missing letters than are named",
       vk_workmail::entities::success,
       103,
       {},
       0,
       103,
       100,
       "3 more letters of \"a@x.test\" that the catalogue of the backup records are not in the restored "
       "data"},
      {"failed after an earlier success",
       vk_workmail::entities::failure,
       1,
       {},
       1,
       1,
       0,
       "the mailbox of \"a@x.test\" as failed (lost): its changes since the previous backup may be missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MailboxTree at(address, c.state, c.record_letters);
    std::list<email::Message> listed;
    for (const auto& uidl : c.listed)
      listed.push_back(email::Message{uidl, "Inbox", "", "", "", "", "", "", ""});
    ASSERT_TRUE(modules_common::save_struct((at.meta / "messages" / (address + ".txt")).string(), listed));
    fs::create_directories(at.user / "letters");
    for (unsigned n = 0; n < c.restored; ++n)
      test_support::write_file((at.user / "letters" / ("l" + std::to_string(n))).string(), "letter");
    test_support::LogCapture log;
    EXPECT_EQ(check_mailbox(at.tree, at.meta, address), c.findings);
    EXPECT_EQ(log.count("Error", "as backed up, but the restored data does not hold"), c.named) << log.all();
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << log.all();
    }
  }
}

// The catalogued letters are looked for in one listing of the user's letters directory, opened as the
// tree's own: an entry of any type in a letter's place counts as restored (the walk refuses what is not
// a letter), a link or a file in the directory's place holds none of them, and a missing directory is
// named once, as the mailbox's entry.
TEST(UserAgainstCatalogue, LettersAreEntriesOfTheirOwnDirectory) {
  const std::string address = "a@x.test";
  struct Case {
    const char* name;
    std::function<void(const fs::path& letters, const fs::path& elsewhere)> make;
    std::size_t findings;
    int named;  // Error lines that name a letter
  };
  const auto files = [](const fs::path& directory) {
    fs::create_directories(directory);
    for (const char* uidl : {"l0", "l1", "l2"}) test_support::write_file((directory / uidl).string(), uidl);
  };
  const Case cases[] = {
      {"regular files", [&](const fs::path& letters, const fs::path&) { files(letters); }, 0, 0},
      {"a link, a directory and a FIFO in the letters' places",
       [](const fs::path& letters, const fs::path& elsewhere) {
         fs::create_directories(letters / "l1");
         fs::create_symlink(elsewhere / "l0", letters / "l0");
         ASSERT_EQ(::mkfifo((letters / "l2").c_str(), 0600), 0);
       },
       0, 0},
      {"the letters directory a link, not followed",
       [&](const fs::path& letters, const fs::path& elsewhere) {
         files(elsewhere);
         fs::create_directory_symlink(elsewhere, letters);
       },
       3, 3},
      {"a file in the letters directory's place",
       [](const fs::path& letters, const fs::path&) { test_support::write_file(letters.string(), "x"); }, 3,
       3},
      {"no letters directory", [](const fs::path&, const fs::path&) {}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MailboxTree at(address, vk_workmail::entities::success, 3);
    c.make(at.user / "letters", fs::path(at.dir.path()) / "elsewhere");
    test_support::LogCapture log;
    EXPECT_EQ(check_mailbox(at.tree, at.meta, address), c.findings);
    EXPECT_EQ(log.count("Error", "the letter \""), c.named) << log.all();
  }
}

// A catalogue file is read only up to a size that no record reaches: a larger one is a finding, never
// read into memory. A catalogue file that cannot be read is one line, the finding's, which says why.
TEST(UserAgainstCatalogue, ACatalogueFileLargerThanAnyIsNotRead) {
  const std::string address = "a@x.test";
  test_support::TempDir dir;
  const fs::path meta = fs::path(dir.path()) / "meta";
  const fs::path tree = fs::path(dir.path()) / "tree";
  ASSERT_TRUE(vk_workmail::create_meta_info_subdirectories(meta));
  const fs::path record = meta / "users" / (address + ".txt");
  test_support::write_file(record.string(), "");
  fs::resize_file(record, (std::uintmax_t{1} << 30) + 1);  // sparse: nothing is written
  fs::create_directories(tree / "users" / address);
  test_support::write_file((tree / "users" / address / "UserInfo.bin").string(), "user");
  test_support::LogCapture log;
  restore_checks::Findings findings;
  EXPECT_EQ(restore_checks::check_user_against_catalogue(tree, {meta, {}}, address, {}, findings), 1u);
  std::set<std::string> raised;
  restore_checks::raise(findings, raised);
  // The one line names the file itself.
  EXPECT_EQ(log.count("Error", "The catalogue file \"" + record.string() +
                                   "\" is larger than 1073741824 bytes: it is not read"),
            1)
      << log.all();
  EXPECT_FALSE(log.contains("/proc/self/fd/")) << log.all();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_TRUE(findings[0].error);
  EXPECT_NE(findings[0].line.find("cannot be read"), std::string::npos) << findings[0].line;

  // A file that holds no record: the reading logs nothing, the one finding says why.
  test_support::write_file(record.string(), "not a record");
  log.clear();
  findings.clear();
  EXPECT_EQ(restore_checks::check_user_against_catalogue(tree, {meta, {}}, address, {}, findings), 1u);
  EXPECT_EQ(log.count("Error", ""), 0) << log.all();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_NE(findings[0].line.find(": The catalogue file \"" + record.string() +
                                  "\" is a file that gives no record ("),
            std::string::npos)
      << findings[0].line;
  EXPECT_NE(findings[0].line.find("): it is not read; what it records cannot be read and is not checked"),
            std::string::npos)
      << findings[0].line;
}

// When a run is recorded, the tree that its archive was unpacked into is set against what its catalogue
// records as fetched by that very backup: a kind recorded as a success then must have its entries there;
// a kind that failed, a profile found unchanged (a success of an earlier fetch), a kind the run did not
// fetch and a run of chosen letters expect nothing.
TEST(RecordedRun, WhatItsArchiveBroughtAgainstWhatItsBackupFetched) {
  const std::string address = "a@x.test";
  namespace entities = vk_workmail::entities;
  struct Case {
    const char* name;
    Lines removed;       // from the unpacked tree
    std::string record;  // u: the profile found unchanged, m: the mailbox failed, b: the common book failed,
                         // c: the run did not fetch calendars, l: the run chose letters
    Lines kinds;         // of the findings
  };
  const std::string user = "users/" + address + "/";
  const Case cases[] = {
      {"everything brought", {}, "", {}},
      {"the calendars not brought", {user + "calendars"}, "", {"calendars"}},
      {"the profile not brought, found unchanged", {user + "Profile.bin"}, "u", {}},
      {"the profile not brought, fetched", {user + "Profile.bin"}, "", {"profile"}},
      {"the mailbox failed", {user + "letters", user + "xindex_db"}, "m", {}},
      {"the common book not brought", {"contacts"}, "", {"common_book"}},
      {"the common book failed", {"contacts"}, "b", {}},
      {"the calendars not brought, not fetched by the run", {user + "calendars"}, "c", {}},
      {"chosen letters", {user + "calendars", "contacts"}, "l", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto has = [&c](char flag) { return c.record.find(flag) != std::string::npos; };
    test_support::TempDir dir;
    const fs::path meta = fs::path(dir.path()) / "meta";
    const fs::path tree = fs::path(dir.path()) / "tree";
    ASSERT_TRUE(vk_workmail::create_meta_info_subdirectories(meta));
    // Fetched by the backup that ended at 200, or found unchanged then, or failed then.
    const auto set = [](entities::Entity& entity, int state, bool fetched) {
      entity.state = state;
      entity.last_time = state == entities::success ? 200 : 100;
      entity.start_time = fetched ? 200 : 100;
    };
    entities::User record;
    record.email = address;
    set(record.profile, entities::success, !has('u'));
    set(record.address_book, entities::success, true);
    set(record.calendars, entities::success, true);
    set(record.mailbox, has('m') ? entities::failure : entities::success, true);
    ASSERT_TRUE(modules_common::save_struct((meta / "users" / (address + ".txt")).string(), record));
    entities::CommonAddressBook book;
    set(book, has('b') ? entities::first_failure : entities::success, true);
    ASSERT_TRUE(vk_workmail::save_common_address_book_status(book, meta));
    for (const std::string file : {"UserInfo.bin", "Profile.bin", "Book.bin", "calendars/CalendarsUser.bin",
                                   "letters/l1", "xindex_db/x.bin"})
      test_support::write_file((tree / user / file).string(), file);
    test_support::write_file((tree / "contacts" / "contact_x.bin").string(), "x");
    for (const auto& entry : c.removed) fs::remove_all(tree / entry);
    restore_chain::RecordedRun run{
        {"x.test", "h:1", vk_workmail::incremental_backup, 100, 200}, {}, {}, {}, true};
    run.plan.users = Lines{address};
    run.plan.common_book = restore_planning::RestorePlan::CommonBook::before_users;
    run.plan.kinds.calendars = !has('c');
    if (has('l')) run.plan.letters = Lines{"l1"};
    test_support::LogCapture log;
    Lines kinds;
    for (const auto& finding : restore_checks::check_recorded_run(tree, {meta, {}}, run)) {
      EXPECT_TRUE(finding.error);
      EXPECT_NE(
          finding.line.find(" as backed up in that backup, but its archive did not bring \"vk_workmail/"),
          std::string::npos)
          << finding.line;
      kinds.push_back(finding.kind);
    }
    EXPECT_EQ(kinds, c.kinds) << log.all();
  }
}

// What the runs' own checks found when they were recorded is raised by the deployment for the kinds it
// pushes, each line once however many runs found it.
TEST(ChainAgainstCatalogue, FindingsOfTheRecordForWhatIsPushed) {
  test_support::TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "restore_chain" / "0");
  fs::create_directories(fs::path(dir.path()) / "restore_chain" / "1");
  using restore_chain::Finding;
  const Finding calendars{true, "calendars lost", "calendars"};
  const Finding book{true, "book lost", "common_book"};
  const Finding mailbox{true, "letters lost", "mailbox"};
  const Finding user{false, "user lost", ""};
  restore_chain::Chain chain;
  for (std::size_t n = 0; n < 2; ++n) {
    restore_chain::RecordedRun run;
    run.plan.users.emplace();
    run.findings =
        n == 0 ? std::vector<Finding>{calendars, book, mailbox} : std::vector<Finding>{mailbox, user};
    chain.runs.push_back(run);
    chain.catalogues.push_back({dir.path(), fs::path("restore_chain") / std::to_string(n)});
  }
  const auto deployment = restore_chain::deployment_of(chain);
  vk_workmail::RestoreParameters mailboxes;
  mailboxes.restore_profiles = mailboxes.restore_personal_ab = mailboxes.restore_calendars = false;
  mailboxes.restore_common_ab = false;
  test_support::LogCapture log;
  EXPECT_GT(restore_checks::check_deployment(dir.path(), chain, deployment, mailboxes), 0u);
  EXPECT_EQ(log.texts("Error"), Lines{"letters lost"}) << log.all();
  EXPECT_EQ(log.texts("Warning"), Lines{"user lost"}) << log.all();
  log.clear();
  EXPECT_GT(restore_checks::check_deployment(dir.path(), chain, deployment, vk_workmail::RestoreParameters()),
            0u);
  EXPECT_EQ(log.texts("Error"), (Lines{"calendars lost", "book lost", "letters lost"})) << log.all();
}

// The deployment's own work runs while the chain is checked: the check logs its lines without waiting
// for the deployment, the count of its findings is given once both are done, and a failure of the
// deployment goes on with the check's lines logged.
TEST(ChainAgainstCatalogue, CheckedBesideTheDeployment) {
  test_support::TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "restore_chain" / "0");
  restore_chain::Chain chain;
  restore_chain::RecordedRun run;
  run.plan.users.emplace();
  run.findings = {{true, "letters lost", "mailbox"}, {false, "user lost", ""}};
  chain.runs.push_back(run);
  chain.catalogues.push_back({dir.path(), fs::path("restore_chain") / "0"});
  const auto deployment = restore_chain::deployment_of(chain);
  const vk_workmail::RestoreParameters parameters;
  test_support::LogCapture log;
  const std::size_t alone = restore_checks::check_deployment(dir.path(), chain, deployment, parameters);
  EXPECT_GT(alone, 0u);
  log.clear();
  bool deployed = false;
  EXPECT_EQ(restore_checks::check_beside_deployment(
                dir.path(), chain, deployment, parameters,
                [&] {
                  // The check does not wait for the deployment.
                  EXPECT_TRUE(test_support::eventually([&] { return log.contains("user lost"); }));
                  deployed = true;
                }),
            alone);
  EXPECT_TRUE(deployed);
  EXPECT_EQ(log.texts("Error"), Lines{"letters lost"}) << log.all();
  EXPECT_EQ(log.texts("Warning"), Lines{"user lost"}) << log.all();
  log.clear();
  EXPECT_THROW(restore_checks::check_beside_deployment(dir.path(), chain, deployment, parameters,
                                                       [] { throw std::runtime_error("push failed"); }),
               std::runtime_error);
  EXPECT_EQ(log.texts("Error"), Lines{"letters lost"}) << log.all();
}

// ---- What the deployment leaves out ----

// Every file and directory below root, relative to it, links not followed.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> entries;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    entries.insert(it->path().lexically_relative(root).string());
  }
  return entries;
}

class SwitchedOffData : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = fs::path(dir_.path()) / "77.rest" / "vk_workmail";
    make_tree();
  }

  // A restored data tree with every kind of data; missing entries are made again.
  void make_tree() {
    for (const char* file :
         {"domain/Domain.info", "contacts/x@x.test.bin", "users/a@x.test/UserInfo.bin",
          "users/a@x.test/Profile.bin", "users/a@x.test/Book.bin", "users/a@x.test/calendars/c1/Calendar.bin",
          "users/a@x.test/letters/u1", "users/a@x.test/xindex_db/xindex_db_1_0.bin",
          "users/b@x.test/UserInfo.bin", "users/b@x.test/Profile.bin", "users/notes.txt"}) {
      fs::create_directories((tree_ / file).parent_path());
      test_support::write_file((tree_ / file).string(), file);
    }
  }

  vk_workmail::RestoreParameters parameters(const std::string& kinds) {
    vk_workmail::RestoreParameters p;
    p.restore_profiles = kinds.find('P') != std::string::npos;
    p.restore_personal_ab = kinds.find('A') != std::string::npos;
    p.restore_calendars = kinds.find('C') != std::string::npos;
    p.restore_mailboxes = kinds.find('M') != std::string::npos;
    p.restore_common_ab = kinds.find('B') != std::string::npos;
    return p;
  }

  test_support::TempDir dir_;
  fs::path tree_;
};

TEST_F(SwitchedOffData, IsRemovedBeforeTheDeployment) {
  struct Case {
    const char* kinds;  // P profiles, A personal books, C calendars, M mailboxes, B common book
    std::set<std::string> removed;
  };
  const Case cases[] = {
      {"PACMB", {}},
      {"ACMB", {"users/a@x.test/Profile.bin", "users/b@x.test/Profile.bin"}},
      {"PACM", {"contacts", "contacts/x@x.test.bin"}},
      {"PACB",
       {"users/a@x.test/letters", "users/a@x.test/letters/u1", "users/a@x.test/xindex_db",
        "users/a@x.test/xindex_db/xindex_db_1_0.bin"}},
      {"M",
       {"contacts", "contacts/x@x.test.bin", "users/a@x.test/Profile.bin", "users/b@x.test/Profile.bin",
        "users/a@x.test/Book.bin", "users/a@x.test/calendars", "users/a@x.test/calendars/c1",
        "users/a@x.test/calendars/c1/Calendar.bin"}},
  };
  const std::set<std::string> before = tree_of(tree_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kinds);
    make_tree();
    restore_checks::remove_switched_off_data(tree_, parameters(c.kinds));
    std::set<std::string> expected;
    for (const auto& entry : before) {
      if (c.removed.count(entry) == 0) expected.insert(entry);
    }
    EXPECT_EQ(tree_of(tree_), expected);
  }
  // Nothing restored: nothing to remove.
  restore_checks::remove_switched_off_data(dir_ / "missing", parameters("M"));
}

// Links are removed as links, and a link where the removal would have to look inside stops the
// deployment: whatever it points to stays untouched.
TEST_F(SwitchedOffData, LinksAreNeverFollowed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  test_support::write_file((outside / "Profile.bin").string(), "live profile");
  fs::remove(tree_ / "users/a@x.test/Book.bin");
  fs::create_symlink(outside / "Profile.bin", tree_ / "users/a@x.test/Book.bin");
  restore_checks::remove_switched_off_data(tree_, parameters("PCMB"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_ / "users/a@x.test/Book.bin")));
  EXPECT_TRUE(fs::exists(outside / "Profile.bin"));

  fs::create_directory_symlink(outside, tree_ / "users/c@x.test");
  EXPECT_THROW(restore_checks::remove_switched_off_data(tree_, parameters("ACMB")), std::runtime_error);
  EXPECT_TRUE(fs::exists(outside / "Profile.bin"));
  restore_checks::remove_switched_off_data(tree_,
                                           parameters("PACMB"));  // nothing switched off: nothing looked at

  fs::remove_all(tree_ / "users");
  fs::create_directory_symlink(outside, tree_ / "users");
  EXPECT_THROW(restore_checks::remove_switched_off_data(tree_, parameters("ACMB")), std::runtime_error);
  EXPECT_TRUE(fs::exists(outside / "Profile.bin"));
}

}  // namespace
