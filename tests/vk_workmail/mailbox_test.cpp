// The mailbox handler and its letters: backup of letters and index databases, incremental backup,
// failures, restore whole or of letters into a folder of another user, the letter files read one at a
// time, and the folders' full paths.
#include "vk_workmail/mailbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "test_support/tls_support.h"
#include "vk_workmail/catalogue.h"
#include "vk_workmail/grpc_client.h"
#include "vk_workmail/letters.h"
#include "vk_workmail/struct_archive.h"
#include "vk_workmail/user_context.h"

namespace {

namespace fs = boost::filesystem;
using test_support::start_service;
using test_support::target_of;
using vk_workmail::Context;

// The end of the backup window in most runs. The value shows up in expected texts: index database
// files are named after it, as in xindex_db_500_0.bin, and a successful backup stores it as
// last_time. Changing it means changing those literals too.
constexpr std::int64_t end_ts = 500;
const std::string owner = "a@d.test";
const std::string other = "b@d.test";

// The content depends on the uidl alone, not on folder or time. Tests use this to recognise a
// letter after a restore: letter("u2", 1, 0).content equals the content of the seeded u2, although
// that one lies in folder 2 with time 20.
fake_workmail::Letter letter(const std::string& uidl, std::int64_t folder, std::int64_t time,
                             bool deleted = false) {
  fake_workmail::Letter result;
  result.uidl = uidl;
  result.content = "Subject: " + uidl + "\r\n\r\nbody of " + uidl;
  result.folder_id = folder;
  // Both times are equal, so a letter falls inside or outside an incremental window by one number:
  // with a start of 15, the letter of time 10 is left out and the one of time 20 is taken.
  result.created_at = result.changed_at = time;
  result.deleted = deleted;
  return result;
}

// Owner: INBOX (1) with Work (2) below it, two letters and a deleted one, three index databases.
// Other: INBOX (15) only, no letters.
fake_workmail::State seeded_state() {
  fake_workmail::State state;
  fake_workmail::Domain domain;
  domain.name = "d.test";
  fake_workmail::User a;
  a.email = owner;
  // A parent of -1 marks a folder at the top level; Work on the next line hangs below INBOX
  // through parent 1, which gives it the full path INBOX/Work.
  a.folders[1] = {1, true, "inbox", "INBOX", -1};
  a.folders[2] = {2, false, "user", "Work", 1};
  for (const auto& item : {letter("u1", 1, 10), letter("u2", 2, 20), letter("u3", 1, 30, true)})
    a.letters[item.uidl] = item;
  // The order matters: the position of a database in this list becomes the number at the end of
  // its file name, so db-one is stored as number 1.
  a.xindex_dbs = {"db-zero", "db-one", "db-two"};
  fake_workmail::User b;
  b.email = other;
  // The id differs from the owner's folder ids, so a letter found in folder 15 can only have been
  // placed by the destination's structure and not by the folder id stored with the letter.
  b.folders[15] = {15, true, "inbox", "INBOX", -1};
  domain.users = {a, b};
  state.domains.push_back(domain);
  return state;
}

// Problems are reported with EXPECT, since a function that returns a value cannot use ASSERT. The
// caller then gets whatever was parsed, possibly an unset message, and its own comparisons fail as
// well.
template <class Message>
Message read_message(const fs::path& path) {
  Message message;
  std::ifstream stream(path.string(), std::ios::binary);
  EXPECT_TRUE(stream.is_open()) << path;
  EXPECT_TRUE(message.ParseFromIstream(&stream)) << path;
  return message;
}

// An existing file is replaced as a whole. The ASSERT leaves only this helper when it fails; the
// test that called it is marked as failed but goes on.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream stream(path.string(), std::ios::binary | std::ios::trunc);
  stream << bytes;
  ASSERT_TRUE(stream.good()) << path;
}

// A directory that does not exist gives the same empty list as one without entries. The names are
// sorted because directory iteration promises no order, and callers compare the whole list.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  if (!fs::exists(directory)) return names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own service, directory tree and context, since GoogleTest builds a new
// fixture object for each. Rows of a table inside one test share them, which is why those loops
// reset the state, the stored files and, where it matters, the failure flag by hand.
class MailboxHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service has to be running before the settings are filled in, because the address to
    // connect to is taken from it.
    server = start_service(seeded_state());
    vk_workmail::ConnectionSettings settings;
    settings.url = target_of(*server);
    settings.token = "test-token";
    // The limit on one request is derived from this value and lies 64 KiB above it: 67108864 +
    // 65536 = 67174400, the number expected in the refusal of an oversized letter file.
    settings.max_message_size = 64 * 1024 * 1024;
    context = std::make_shared<Context>(settings);
    client = std::make_unique<vk_workmail::GrpcClient>(context);
    context->set_end_ts(end_ts);
    context->set_serializing_path(tree.path());
  }

  // Has to stay below the path given to set_serializing_path, so that the tests look at the same
  // tree the context works with.
  fs::path user_directory() const { return fs::path(tree.path()) / "users" / owner; }

  // One mailbox operation of the owner, with the pacing pause off.
  void run(vk_workmail::EOperation operation, vk_workmail::entities::Mailbox& status) {
    // Mailbox is handed only the user context and the status, so the operation reaches it through
    // the shared context and has to be set before execute.
    context->set_operation(operation);
    backupserver::User user;
    user.set_email(owner);
    auto user_context = std::make_shared<vk_workmail::UserContext>(context, user);
    user_context->set_user_directory(user_directory());
    // The status is passed by pointer and changed in place. A test that passes the same object
    // twice therefore sees how a second run treats the records of the first.
    vk_workmail::Mailbox mailbox(std::make_shared<vk_workmail::MailboxContext>(user_context), &status);
    mailbox.set_pause(std::chrono::milliseconds(0));
    mailbox.execute();
  }

  // The scenario decides the operation: full_replacement runs full_restore, and each other
  // scenario runs granular_restore. The e-mail and the catalog stay empty for scenarios that do
  // not use them.
  void restore(vk_workmail::EDeploymentScenario scenario, const std::string& another = "",
               const std::string& catalog = "") {
    vk_workmail::RestoreParameters parameters;
    parameters.scenario = scenario;
    parameters.another_user_email = another;
    parameters.catalog_for_letters = catalog;
    context->set_restore_parameters(parameters);
    // The status of a restore is dropped here. Tests judge a restore by the failure flag, the log
    // and what the service holds afterwards.
    vk_workmail::entities::Mailbox status;
    run(scenario == vk_workmail::full_replacement ? vk_workmail::full_restore : vk_workmail::granular_restore,
        status);
  }

  // A stored backup of the owner, then the service without what a restore brings back.
  void back_up_and_clear() {
    vk_workmail::entities::Mailbox status;
    run(vk_workmail::full_backup, status);
    // A failure here returns to the calling test without clearing the service, and the test
    // carries on; the message shown is the handler's own reason.
    ASSERT_EQ(status.state, vk_workmail::entities::success) << status.error_message;
    // Emptying the service first makes the later checks meaningful: what is found there after the
    // restore came from the stored files. The request log is cleared too, so that counts of calls
    // cover the restore alone. The failure flag of the context is left as it is.
    server->modify_state([](fake_workmail::State& state) { fake_workmail::clear_content(state); });
    server->clear_request_log();
  }

  // Members are destroyed in reverse order: the client and the context go before the service they
  // talk to, then the directory tree, and the log capture last. Keep this order when adding a
  // member.
  test_support::LogCapture log;
  test_support::TempDir tree;
  std::unique_ptr<fake_workmail::Server> server;
  std::shared_ptr<Context> context;
  std::unique_ptr<vk_workmail::GrpcClient> client;
};

TEST_F(MailboxHandler, FullBackupWritesLettersIndexDatabasesAndStatus) {
  vk_workmail::entities::Mailbox status;
  run(vk_workmail::full_backup, status);

  EXPECT_EQ(status.state, vk_workmail::entities::success);
  // Both times become the end of the window. last_time is where the next incremental backup
  // starts, so it moves forward only when a run succeeds.
  EXPECT_EQ(status.last_time, end_ts);
  EXPECT_EQ(status.start_time, end_ts);
  EXPECT_EQ(status.error_message, "");
  EXPECT_FALSE(context->get_user_failed());

  // u3 is marked as deleted and therefore has no file. A letter's file is named by its uidl.
  EXPECT_EQ(names_in(user_directory() / "letters"), (std::vector<std::string>{"u1", "u2"}));
  const auto u2 = read_message<backupserver::Letter>(user_directory() / "letters" / "u2");
  EXPECT_EQ(u2.uidl(), "u2");
  EXPECT_EQ(u2.content(), letter("u2", 2, 20).content);
  EXPECT_EQ(u2.fldid(), 2);
  // Each database has a file of its own, named by the end of the window and its position: db-two,
  // at position 2, is in xindex_db_500_2.bin.
  const std::vector<std::string> dbs{"db-zero", "db-one", "db-two"};
  for (std::size_t n = 0; n < dbs.size(); ++n) {
    const auto path = user_directory() / "xindex_db" / ("xindex_db_500_" + std::to_string(n) + ".bin");
    EXPECT_EQ(read_message<backupserver::XindexDB>(path).db(), dbs[n]);
  }

  ASSERT_EQ(status.folders.size(), 2u);
  const auto& work = status.folders.back();
  EXPECT_EQ(work.id, 2);
  EXPECT_EQ(work.name, "Work");
  EXPECT_EQ(work.type, "user");
  EXPECT_EQ(work.parent, 1);
  // Work holds only u2, so its total is 1. It counts as a child because it has a parent, and INBOX
  // has children because Work names it as parent.
  EXPECT_EQ(work.messages_total, 1);
  EXPECT_TRUE(work.child);
  EXPECT_TRUE(status.folders.front().children);
  ASSERT_EQ(status.letters.size(), 2u);
  EXPECT_EQ(status.letters.front().uidl, "u1");
  EXPECT_EQ(status.letters.front().folder_id, 1);

  const auto requests = server->request_log("BackupMailbox/FullBackup");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].token_ok);
  // The fake service logs field values as text, hence the comparison of numbers and flags with
  // strings.
  EXPECT_EQ(requests[0].fields.at("end_ts"), "500");
  EXPECT_EQ(requests[0].fields.at("skipDeleted"), "true");
  EXPECT_EQ(requests[0].fields.at("sendPermanentlyRemoved"), "false");
  // The token travels with the request, as token_ok shows, but must not turn up in the log.
  EXPECT_FALSE(log.contains("test-token"));

  // The catalogue lists each letter under its folder's full path and keeps the record for the next run.
  test_support::TempDir meta;
  ASSERT_TRUE(vk_workmail::create_meta_info_subdirectories(meta.path()));
  vk_workmail::entities::User user;
  user.email = owner;
  user.mailbox = status;
  ASSERT_TRUE(vk_workmail::save_user_info(user, meta.path()));
  std::ifstream messages((fs::path(meta.path()) / "messages" / (owner + ".txt")).string());
  std::stringstream text;
  text << messages.rdbuf();
  // The path is put together from the folder list of the status: folder 2 is Work, its parent 1 is
  // INBOX, and -1 ends the chain.
  EXPECT_NE(text.str().find("2 u2 10 INBOX/Work"), std::string::npos) << text.str();
  // Reading the record back into a fresh object shows that letters, folders and last_time all
  // survive the file, not just that a file was written.
  vk_workmail::entities::User loaded;
  ASSERT_TRUE(
      modules_common::load_struct((fs::path(meta.path()) / "users" / (owner + ".txt")).string(), loaded));
  EXPECT_EQ(loaded.mailbox.letters.size(), 2u);
  EXPECT_EQ(loaded.mailbox.folders.size(), 2u);
  EXPECT_EQ(loaded.mailbox.last_time, end_ts);

  // A second backup replaces the folder list and keeps appending letter records.
  context->set_end_ts(600);
  // The status of the first run is passed again. Two letters are added to the two already
  // recorded, which makes four, while the folders stay at two because the list is replaced.
  run(vk_workmail::full_backup, status);
  EXPECT_EQ(status.folders.size(), 2u);
  EXPECT_EQ(status.letters.size(), 4u);
  EXPECT_EQ(status.last_time, 600);
}

TEST_F(MailboxHandler, IncrementalBackupAsksForChangesSinceTheLastSuccess) {
  // last_time alone decides which call an incremental backup makes. With 0 there is no earlier
  // success to build on, so a full backup is requested and both letters come. With 15 only u2,
  // changed at 20, is newer; u1, changed at 10, is not.
  struct Case {
    std::int64_t last_time;
    const char* method;
    std::vector<std::string> letters;
  };
  for (const Case& row : {Case{0, "BackupMailbox/FullBackup", {"u1", "u2"}},
                          Case{15, "BackupMailbox/IncrementalBackup", {"u2"}}}) {
    SCOPED_TRACE(row.last_time);
    server->clear_request_log();
    // Without this, the files of the previous row would still be there and u1 would appear in the
    // listing of the second row.
    fs::remove_all(user_directory());
    vk_workmail::entities::Mailbox status;
    status.last_time = row.last_time;
    // Stands for a record kept from an earlier run. It has to remain first in the list, with the
    // new records behind it, hence the expected size of 1 plus the letters of the row.
    status.letters.push_back({"earlier", 1, "", "", "", "", "", "", "", ""});
    run(vk_workmail::incremental_backup, status);
    EXPECT_EQ(status.state, vk_workmail::entities::success) << status.error_message;
    EXPECT_EQ(names_in(user_directory() / "letters"), row.letters);
    EXPECT_EQ(status.letters.size(), 1 + row.letters.size());
    EXPECT_EQ(status.letters.front().uidl, "earlier");
    const auto requests = server->request_log(row.method);
    ASSERT_EQ(requests.size(), 1u);
    // The first row makes a full backup, whose request has no start to compare. For the second,
    // the start is last_time and the end is the end of the window, and no full backup may be
    // requested besides.
    if (row.last_time != 0) {
      EXPECT_EQ(requests[0].fields.at("start_ts"), "15");
      EXPECT_EQ(requests[0].fields.at("end_ts"), "500");
      EXPECT_EQ(requests[0].fields.at("notSendUpdate"), "true");
      EXPECT_EQ(requests[0].fields.at("skipDeleted"), "true");
      EXPECT_TRUE(server->request_log("BackupMailbox/FullBackup").empty());
    }
  }
}

TEST_F(MailboxHandler, FailedBackupRecordsTheFailureAndRemovesTheDirectories) {
  using fake_workmail::FaultAction;
  // The expected state follows from last_time: a failed run gives 2 when an earlier backup
  // succeeded (last_time 100) and 3 when none has (last_time 0). A new row has to keep the two in
  // step.
  struct Case {
    const char* name;
    // The last two values of a fault are the status code and its message. Where the stream is cut
    // off, both return in the error text, such as code 10 and message cut.
    std::vector<fake_workmail::FaultKnob> faults;
    std::string uidl;  // a letter added to the owner's mailbox; empty: none
    std::int64_t last_time;
    int state;
    std::string error;
    // The default value lets rows that need no such file leave the field out.
    std::string full_file = "";  // below the user directory: a file whose writes fail as on a full disk
  };
  const std::vector<Case> cases = {
      {"letters stream fails after a letter was written",
       {{"BackupMailbox/FullBackup", owner, FaultAction::status_after, 2, 1, 0, 10, "cut"}},
       "",
       100,
       2,
       "FullBackup stream reading failed with code: 10, message: cut"},
      {"letter file cannot be written", {}, "", 100, 2, "cannot serialize a letter u2", "letters/u2"},
      {"index database file cannot be written",
       {},
       "",
       0,
       3,
       "cannot serialize a xindex_db",
       "xindex_db/xindex_db_500_1.bin"},
      {"structure stream fails",
       {{"BackupMailbox/MailboxStructure", owner, FaultAction::fail, 0, 1, 0, 14, "down"}},
       "",
       0,
       3,
       "MailboxStructure stream failed"},
      {"letters stream fails after one element",
       {{"BackupMailbox/FullBackup", owner, FaultAction::status_after, 1, 1, 0, 13, "broken"}},
       "",
       100,
       2,
       "FullBackup stream reading failed with code: 13, message: broken"},
      {"response with nothing set",
       {{"BackupMailbox/FullBackup", owner, FaultAction::empty_response, 1}},
       "",
       0,
       3,
       "unknown response is received from FullBackup stream"},
      {"uidl that leaves the directory", {}, "..", 0, 3, "cannot serialize a letter \"..\""},
      {"uidl with a slash", {}, "x/../../y", 100, 2, "cannot serialize a letter \"x/../../y\""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // /dev/full is a device whose writes fail with "no space left". Where the system does not have
    // it, only the rows that need it are passed over.
    if (!row.full_file.empty() && !fs::exists("/dev/full")) continue;
    // Done for every row, including those without faults, so that a fault of one row does not
    // reach the next.
    server->set_knobs({row.faults, std::nullopt, false});
    server->set_state(seeded_state());
    if (!row.uidl.empty()) {
      // The extra letter is not deleted and so belongs to the backup. Its uidl would be used as a
      // file name: from the letters directory, x/../../y leads to the file y in the user
      // directory, which is checked for below.
      server->modify_state([&](fake_workmail::State& state) {
        state.find_user(owner)->letters[row.uidl] = letter(row.uidl, 1, 40);
      });
    }
    fs::remove_all(user_directory());
    if (!row.full_file.empty()) {
      // The link is put where the handler will create its file, so opening works and the failure
      // comes from writing. The parent directory must exist before the link can be made.
      fs::create_directories((user_directory() / row.full_file).parent_path());
      fs::create_symlink("/dev/full", user_directory() / row.full_file);
    }
    vk_workmail::entities::Mailbox status;
    status.last_time = row.last_time;
    status.letters.push_back({"earlier", 1, "", "", "", "", "", "", "", ""});
    run(vk_workmail::full_backup, status);
    EXPECT_EQ(status.state, row.state);
    // A failed run leaves last_time alone, so the next incremental backup covers the same period
    // again and no change is lost.
    EXPECT_EQ(status.last_time, row.last_time);
    // The records of this run go with its files; those of earlier runs stay.
    ASSERT_EQ(status.letters.size(), 1u);
    EXPECT_EQ(status.letters.front().uidl, "earlier");
    // The start time is recorded for a failed run as well, unlike last_time.
    EXPECT_EQ(status.start_time, end_ts);
    EXPECT_EQ(status.error_message, row.error);
    EXPECT_TRUE(context->get_user_failed());
    // Both directories go as a whole, including files written before the failure: with u2 failing,
    // the finished file of u1 must not remain and look like part of a usable backup.
    EXPECT_FALSE(fs::exists(user_directory() / "letters"));
    EXPECT_FALSE(fs::exists(user_directory() / "xindex_db"));
    EXPECT_FALSE(fs::exists(user_directory() / "y"));
    // One capture collects the lines of all rows. Exactly one match works because no two rows have
    // the same error text; a new row that repeats one would make the count 2.
    EXPECT_EQ(log.count("Warning", "Failed to backup mailbox for user \"a@d.test\" due to: " + row.error), 1);
  }
}

TEST_F(MailboxHandler, EmptyTokenFailsBeforeAnyCall) {
  // The token is left unset. The fixture's run() cannot be used here, since it works with the
  // context that has a token.
  vk_workmail::ConnectionSettings settings;
  settings.url = target_of(*server);
  auto tokenless = std::make_shared<Context>(settings);
  vk_workmail::GrpcClient tokenless_client(tokenless);
  tokenless->set_operation(vk_workmail::full_backup);
  backupserver::User user;
  user.set_email(owner);
  auto user_context = std::make_shared<vk_workmail::UserContext>(tokenless, user);
  user_context->set_user_directory(user_directory());
  vk_workmail::entities::Mailbox status;
  vk_workmail::Mailbox mailbox(std::make_shared<vk_workmail::MailboxContext>(user_context), &status);
  mailbox.execute();
  EXPECT_EQ(status.error_message, "token is empty");
  EXPECT_TRUE(tokenless->get_user_failed());
  // Asked without a method name, the log covers all calls, so this shows that the token is checked
  // before the service is contacted at all.
  EXPECT_TRUE(server->request_log().empty());
}

TEST_F(MailboxHandler, RestoreBringsLettersAndIndexDatabasesBack) {
  // The three scenarios take both routes: the first goes through full_restore, the other two
  // through granular_restore. The last one also sends the owner's stored mailbox to a different
  // user.
  struct Case {
    vk_workmail::EDeploymentScenario scenario;
    std::string another;
    std::string destination;
  };
  for (const Case& row : {Case{vk_workmail::full_replacement, "", owner},
                          Case{vk_workmail::mailbox_replacement_original_user, "", owner},
                          Case{vk_workmail::mailbox_replacement_specified_user, other, other}}) {
    SCOPED_TRACE(row.scenario);
    server->set_state(seeded_state());
    fs::remove_all(tree / "users");
    back_up_and_clear();
    restore(row.scenario, row.another);
    EXPECT_FALSE(context->get_user_failed());
    // The state is kept in a local variable because find_user returns a pointer into it; calling
    // find_user on the temporary and keeping the pointer would leave it dangling.
    const auto state = server->state();
    const auto* user = state.find_user(row.destination);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->xindex_dbs, (std::vector<std::string>{"db-zero", "db-one", "db-two"}));
    ASSERT_EQ(user->letters.size(), 2u);
    EXPECT_EQ(user->letters.at("u1").content, letter("u1", 1, 10).content);
    // The stored folder id is sent unchanged, even when the destination is another user: u2
    // arrives with folder 2 in that mailbox too.
    EXPECT_EQ(user->letters.at("u2").folder_id, 2);
    const auto requests = server->request_log("BackupMailbox/RestoreMailbox");
    // Letters and index databases share one stream, so a single request carries two letters and
    // three databases.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].user, row.destination);
    EXPECT_EQ(requests[0].fields.at("letters"), "2");
    EXPECT_EQ(requests[0].fields.at("xindex_dbs"), "3");
  }
}

TEST_F(MailboxHandler, RestoreWithoutDataSendsNothing) {
  // The two rows differ in what is missing. Without the xindex_db directory the mailbox counts as
  // not found, which is a Debug1 line; with both directories present but empty, a Warning is
  // logged. Neither is a failure, and neither opens a stream.
  struct Case {
    const char* name;
    bool letters;
    bool xindex_db;
    const char* level;
    const char* line;
  };
  for (const Case& row :
       {Case{"no index databases", true, false, "Debug1", "Mailbox not found for user \"a@d.test\""},
        Case{"both empty", true, true, "Warning",
             "There are neither letters nor xindex_db for \"a@d.test\""}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(user_directory());
    if (row.letters) fs::create_directories(user_directory() / "letters");
    if (row.xindex_db) fs::create_directories(user_directory() / "xindex_db");
    // The first row expects a Debug1 line, so that level is switched on before the restore runs.
    ts_log_state::set_log_level_mask(TsLogLvl::Debug1Mask);
    restore(vk_workmail::full_replacement);
    EXPECT_EQ(log.count(row.level, row.line), 1);
    EXPECT_FALSE(context->get_user_failed());
    EXPECT_TRUE(server->request_log("BackupMailbox/RestoreMailbox").empty());
  }
}

TEST_F(MailboxHandler, RefusedRestoreStreamRaisesTheFlag) {
  back_up_and_clear();
  server->add_fault({"BackupMailbox/RestoreMailbox", other, fake_workmail::FaultAction::refuse_writes_after,
                     1, 1, 0, 8, "quota"});
  restore(vk_workmail::mailbox_replacement_specified_user, other);
  EXPECT_TRUE(context->get_user_failed());
  EXPECT_EQ(
      log.count("Error", "RestoreMailboxRequest stream for email \"b@d.test\" writing failed with code: 8"),
      1);
  // The text includes the full signature of the method. Renaming it, or changing its parameters or
  // its virtual, changes the line and this expectation with it.
  EXPECT_EQ(log.count("Error",
                      "virtual void vk_workmail::Letters::granular_restore(): Failed to restore letters for "
                      "user \"a@d.test\" due to: RestoreMailbox streams failed"),
            1);
  EXPECT_EQ(log.count("Error", "Failed to restore folders for user \"a@d.test\""), 1);
}

// Stored files that do not hold what their name says are refused one by one: each raises the flag,
// and everything else is restored. A letter is read only as a regular file in its own place, never
// through a link, and only when a request can carry it.
TEST_F(MailboxHandler, RestoreRefusesStoredFilesThatHoldNoLetterOrIndexDatabase) {
  // The ways in which an entry is spoiled between backup and restore. Some change a stored file,
  // others add an entry the backup did not write.
  enum class Damage { truncate, directory, empty_file, link, fifo, larger_than_any_request };
  struct Case {
    const char* name;
    std::string path;  // below the user directory
    Damage damage;
    // Counted from the two stored letters: damage to u2 leaves 1, while an added entry such as u9
    // or folder leaves both.
    std::size_t letters;  // restored
    std::vector<std::string> xindex_dbs;
    std::string line;  // of the Error line that names the entry
  };
  const std::vector<std::string> all_dbs{"db-zero", "db-one", "db-two"};
  const std::vector<Case> cases = {
      {"truncated letter", "letters/u2", Damage::truncate, 1, all_dbs, "Failed to parse file \""},
      {"directory among the letters", "letters/folder", Damage::directory, 2, all_dbs,
       "void vk_workmail::Letters::deserialize_letters(): Not a letter file: \""},
      {"empty letter file", "letters/u9", Damage::empty_file, 2, all_dbs,
       "void vk_workmail::Letters::deserialize_letters(): The file \""},
      {"letter that is a link to a letter", "letters/u2", Damage::link, 1, all_dbs,
       "void vk_workmail::Letters::deserialize_letters(): Not a letter file: \""},
      {"FIFO among the letters", "letters/u9", Damage::fifo, 2, all_dbs,
       "void vk_workmail::Letters::deserialize_letters(): Not a letter file: \""},
      {"letter larger than any request (64 MiB and 64 KiB)", "letters/u9", Damage::larger_than_any_request, 2,
       all_dbs, "\", errno: larger than 67174400 bytes\n"},
      {"truncated index database",
       "xindex_db/xindex_db_500_1.bin",
       Damage::truncate,
       2,
       {"db-zero", "db-two"},
       "void vk_workmail::Letters::deserialize_xindex_db(): Failed to parse file \""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    server->set_state(seeded_state());
    fs::remove_all(tree / "users");
    back_up_and_clear();
    // The flag was raised by the previous row and back_up_and_clear does not lower it, so it is
    // reset here for the check after the restore to say something about this row.
    context->set_user_failed(false);
    const fs::path entry = user_directory() / row.path;
    switch (row.damage) {
      case Damage::truncate: {
        // The cut has to end inside a field. A protobuf message cut exactly between two fields
        // still parses, only with less in it, and the row would then test nothing.
        const std::string bytes = test_support::read_file(entry.string());
        write_file(entry, bytes.substr(0, bytes.size() - 3));
        break;
      }
      case Damage::directory:
        fs::create_directories(entry);
        break;
      case Damage::empty_file:
        // Zero bytes are the encoding of a protobuf message with no field set, so an empty file
        // needs a refusal of its own that does not rely on the parser finding broken data.
        write_file(entry, "");
        break;
      case Damage::link: {
        const fs::path outside = fs::path(tree.path()) / "outside";
        // The real letter is moved out and linked back, so the link leads to a complete, readable
        // letter. What gets it refused is being a link, not its content.
        fs::rename(entry, outside);
        fs::create_symlink(outside, entry);
        break;
      }
      case Damage::fifo:
        // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody
        // does here, so a restore that opened the entry that way before looking at its type would
        // hang.
        ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
        break;
      case Damage::larger_than_any_request: {
        // Sparse: the size is refused before anything is read.
        write_file(entry, "");
        // One byte above the bound: the limit is 67174400 and the file becomes 67174401 bytes
        // long. Growing an empty file takes hardly any disk space, though its reported size is the
        // full one.
        const int largest_request = context->get_connection_settings().max_send_message_size();
        fs::resize_file(entry, static_cast<std::uintmax_t>(largest_request) + 1);
        break;
      }
    }
    // A capture for this row alone, started after the damage is done, so that the counts are not
    // affected by earlier rows or by the backup.
    test_support::LogCapture case_log;
    restore(vk_workmail::full_replacement);

    EXPECT_TRUE(context->get_user_failed());
    EXPECT_EQ(case_log.count("Error", row.line), 1) << case_log.text();
    const auto state = server->state();
    EXPECT_EQ(state.find_user(owner)->letters.size(), row.letters);
    // Refusing one database leaves the order of the others as it was: without number 1, db-zero is
    // followed directly by db-two.
    EXPECT_EQ(state.find_user(owner)->xindex_dbs, row.xindex_dbs);
    EXPECT_EQ(server->request_log("BackupMailbox/RestoreMailbox").size(), 1u);
    // A refused file raises the flag, but the stream itself ends well, so the lines for a failed
    // restore of letters or folders must not appear.
    EXPECT_EQ(case_log.count("Error", "Failed to restore"), 0) << case_log.text();
  }
}

// A letter goes in one request with the token, the e-mail and the request's other fields, so its file
// may be within the bound of the largest request while the request that carries it is not: such a
// letter is refused by its request's size with a line that names it, and the letters after it are
// sent, over the stream of a whole restore and call by call into a folder. A request of exactly the
// largest size is sent.
TEST_F(MailboxHandler, RestoreRefusesALetterWhoseRequestIsLargerThanTheChannelSends) {
  // Requests of at most 128 KiB: the letters of the band below the bound are small for a test.
  constexpr int max_message_size = 64 * 1024;
  // The limits belong to a context, so the fixture's context is replaced by one with smaller
  // limits. The end of the window and the path were set on the old one and have to be set again,
  // and the client is rebuilt to use the new context.
  vk_workmail::ConnectionSettings settings = context->get_connection_settings();
  settings.max_message_size = max_message_size;
  context = std::make_shared<Context>(settings);
  client = std::make_unique<vk_workmail::GrpcClient>(context);
  context->set_end_ts(end_ts);
  context->set_serializing_path(tree.path());
  // 64 KiB for max_message_size plus the 64 KiB on top gives 131072 bytes, the size all three
  // cases are measured against.
  const std::size_t limit = static_cast<std::size_t>(settings.max_send_message_size());
  const std::string uidl = "a-big";  // taken before u1 and u2 in name order

  struct Mode {
    const char* name;
    vk_workmail::EDeploymentScenario scenario;
    std::string destination;
    // The sending method differs between the two routes, and its signature opens the expected log
    // line.
    const char* signature;
    // The request that carries a letter of this content.
    std::function<std::size_t(const std::string& content)> request_size;
  };
  // Each function builds the same request as the handler and measures it. If the handler starts to
  // fill another field of that request, it has to be set here as well, or the sizes at the limit
  // no longer match.
  const std::vector<Mode> modes = {
      {"whole restore over the stream", vk_workmail::full_replacement, owner,
       "void vk_workmail::Letters::restore_all_letters(const string&): ",
       [&](const std::string& content) {
         // The letter is nested in this request, so its uidl and folder id count towards the size
         // along with the token and the e-mail.
         backupserver::RestoreMailboxRequest request;
         request.set_token(settings.token);
         request.set_email(owner);
         request.mutable_letter()->set_uidl(uidl);
         request.mutable_letter()->set_content(content);
         request.mutable_letter()->set_fldid(1);
         return request.ByteSizeLong();
       }},
      {"restore into a folder", vk_workmail::mailbox_extension_specified_folder, other,
       "void vk_workmail::Letters::restore_single_letter(const string&, const backupserver::Letter&, "
       "int64_t): ",
       [&](const std::string& content) {
         // This request carries the bare content and a folder, here 15, the destination's INBOX.
         // The uidl is not part of it, which is why arrived letters are compared by content
         // further down.
         backupserver::RestoreEmlRequest request;
         request.set_token(settings.token);
         request.set_email(other);
         request.set_folder_id(15);
         request.set_eml(content);
         return request.ByteSizeLong();
       }},
  };
  // Gives the letter as it lies in its file. The file has neither token nor e-mail, so it is
  // smaller than the request made from it; this gap is what the test is about.
  const auto stored = [&](const std::string& content) {
    backupserver::Letter letter;
    letter.set_uidl(uidl);
    letter.set_content(content);
    letter.set_fldid(1);
    return letter;
  };
  // The first two cases must be refused and the last one sent. In the second, the file itself is
  // exactly 131072 bytes, still within the bound for files, while its request is larger.
  enum class Size { request_over_by_one, file_at_the_bound, request_at_the_limit };
  struct Case {
    const char* name;
    Size size;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"request one byte over the limit", Size::request_over_by_one, false},
      {"file exactly at the bound of the largest request", Size::file_at_the_bound, false},
      {"request exactly at the limit", Size::request_at_the_limit, true},
  };
  for (const Mode& mode : modes) {
    for (const Case& row : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + row.name);
      // The content whose letter file, or whose request, is of the size the case asks for.
      const std::size_t wanted = row.size == Size::request_over_by_one ? limit + 1 : limit;
      const auto size_of = [&](const std::string& content) {
        return row.size == Size::file_at_the_bound ? stored(content).ByteSizeLong()
                                                   : mode.request_size(content);
      };
      // Starts with as many characters as the whole message may have, so the surrounding fields
      // push it over; the loop then cuts the excess. With 40 bytes around it, 131072 characters
      // would make 131112 bytes, and cutting 40 gives 131072. The length prefix takes three bytes
      // before and after the cut, so one pass is enough.
      std::string content(wanted, 'x');
      while (size_of(content) > wanted) content.resize(content.size() - (size_of(content) - wanted));
      ASSERT_EQ(size_of(content), wanted);
      const std::size_t file_size = stored(content).ByteSizeLong();
      const std::size_t request_size = mode.request_size(content);
      // The file has to be within the bound, or it would be refused for its own size and the check
      // of the request would not be reached.
      ASSERT_LE(file_size, limit);
      ASSERT_EQ(request_size > limit, !row.sent);

      server->set_state(seeded_state());
      fs::remove_all(tree / "users");
      back_up_and_clear();
      context->set_user_failed(false);
      const fs::path file = user_directory() / "letters" / uidl;
      // Written after the backup, since the backup creates the directory and the service does not
      // know this letter.
      write_file(file, stored(content).SerializeAsString());
      // Names the letters to restore, the large one among them. The context outlives the row, so
      // the selection is emptied again after the restore and does not carry over to the next one.
      context->set_restore_selection({std::nullopt, std::set<std::string>{uidl, "u1", "u2"}});
      test_support::LogCapture case_log;
      if (mode.scenario == vk_workmail::full_replacement) {
        restore(mode.scenario);
      } else {
        restore(mode.scenario, other, "INBOX");
      }
      context->set_restore_selection({});

      const auto state = server->state();
      const auto& letters = state.find_user(mode.destination)->letters;
      // The contents that arrived, the large one by its letter's name.
      std::multiset<std::string> contents;
      // The large content is replaced by its short name, which keeps 128 KiB of x out of a failure
      // message. A multiset is used so that a letter sent twice would be noticed.
      for (const auto& [name, item] : letters) contents.insert(item.content == content ? uidl : item.content);
      std::multiset<std::string> expected{letter("u1", 1, 0).content, letter("u2", 1, 0).content};
      if (row.sent) expected.insert(uidl);
      EXPECT_EQ(contents, expected);
      // Streaming a Boost path puts it in double quotes; building the text the same way gives the
      // quotes the log line has.
      std::ostringstream quoted;  // as the log prints a path
      quoted << file;
      const std::string line = std::string(mode.signature) + "The letter " + quoted.str() +
                               " is larger than the service takes: its request is " +
                               std::to_string(request_size) + " bytes, the largest request sent is " +
                               std::to_string(limit) + " bytes\n";
      EXPECT_EQ(case_log.count("Error", line), row.sent ? 0 : 1) << case_log.text();
      EXPECT_EQ(context->get_user_failed(), !row.sent) << case_log.text();
      // The closing line counts the refused files and names the owner of the stored mailbox, even
      // when the letters go to the other user.
      EXPECT_EQ(case_log.count("Error", "Stored files not restored for \"a@d.test\": 1"), row.sent ? 0 : 1);
      // gRPC itself complains with these words when a message is over the channel's limit. Their
      // absence shows that the letter was held back before sending, so the stream stays usable for
      // u1 and u2.
      EXPECT_EQ(case_log.count("Error", "larger than max"), 0) << case_log.text();
      EXPECT_EQ(case_log.count("Error", "Failed to restore"), 0) << case_log.text();
    }
  }
}

// Index databases go out by file name, character by character: an older run first, and a database
// numbered 10 before one numbered 2 of the same run. Other files of the directory are no databases.
TEST_F(MailboxHandler, RestoreSendsIndexDatabasesInNameOrder) {
  back_up_and_clear();
  const fs::path directory = user_directory() / "xindex_db";
  // Removes the three databases of the backup, so that only the files written below can be sent.
  fs::remove_all(directory);
  fs::create_directories(directory);
  // Listed in an order that is neither the expected one nor that of the numbers, so a restore that
  // went by time of creation or by number would not pass.
  const std::vector<std::pair<std::string, std::string>> files = {{"xindex_db_500_2.bin", "two"},
                                                                  {"notes.txt", "notes"},
                                                                  {"xindex_db_500_10.bin", "ten"},
                                                                  {"xindex_db_400_0.bin", "older"}};
  for (const auto& [name, db] : files) {
    backupserver::XindexDB message;
    message.set_db(db);
    write_file(directory / name, message.SerializeAsString());
  }
  restore(vk_workmail::full_replacement);
  EXPECT_FALSE(context->get_user_failed());
  // The names first differ at the 4 of 400 against the 5 of 500, which puts the older run in
  // front, and then at the 1 of 10 against the 2, which puts ten before two.
  EXPECT_EQ(server->state().find_user(owner)->xindex_dbs, (std::vector<std::string>{"older", "ten", "two"}));
  const auto requests = server->request_log("BackupMailbox/RestoreMailbox");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].fields.at("xindex_dbs"), "3");
}

// The service ends the stream with OK before it took every letter: the letters not taken are not
// restored, so the restore fails and is flagged.
TEST_F(MailboxHandler, RestoreStreamEndedEarlyByTheServiceFails) {
  back_up_and_clear();
  // More than the transport takes ahead of a reader that stopped reading.
  constexpr int count = 64;
  for (int i = 0; i < count; ++i) {
    backupserver::Letter stored;
    stored.set_uidl("big" + std::to_string(i));
    // 64 letters of 512 KiB are 32 MiB in all, so the sender still has letters left when the
    // service stops reading.
    stored.set_content(std::string(512 * 1024, 'x'));
    stored.set_fldid(1);
    write_file(user_directory() / "letters" / stored.uidl(), stored.SerializeAsString());
  }
  // The status code is 0, which is OK in gRPC, so the final status alone looks like success. The
  // restore has to notice by itself that writing stopped before everything was sent.
  server->add_fault({"BackupMailbox/RestoreMailbox", owner, fake_workmail::FaultAction::refuse_writes_after,
                     4, 1, 0, 0, ""});
  restore(vk_workmail::full_replacement);
  EXPECT_TRUE(context->get_user_failed());
  EXPECT_EQ(log.count("Error",
                      "RestoreMailboxRequest stream for email \"a@d.test\" ended before every letter and "
                      "xindex_db was sent"),
            1)
      << log.text();
  EXPECT_EQ(
      log.count("Error",
                "Failed to restore letters for user \"a@d.test\" due to: RestoreMailbox streams failed"),
      1);
}

// A backup keeps nothing of a letter but its record: every letter of the stream is in its file before
// the stream ends. The service holds the end of the stream until the files are there; a handler that
// kept the letters until the end would leave the service waiting.
TEST_F(MailboxHandler, BackupWritesEachLetterBeforeTheStreamEnds) {
  // Made up of 1998 added letters and the seeded u1 and u2; the deleted u3 is not backed up and
  // not counted.
  constexpr int count = 2000;
  server->modify_state([&](fake_workmail::State& state) {
    auto& letters = state.find_user(owner)->letters;
    for (int i = 0; i < count - 2; ++i) {
      const std::string uidl = "m" + std::to_string(i);
      letters[uidl] = letter(uidl, 1, 40);
    }
  });
  // Runs while the handler is still writing. The variants with an error code are used so that a
  // directory not created yet counts as no files instead of throwing.
  const auto files_written = [&] {
    std::size_t files = 0;
    boost::system::error_code error;
    for (fs::directory_iterator it(user_directory() / "letters", error), end; !error && it != end;
         it.increment(error))
      ++files;
    return files;
  };
  // Atomic because the hook may set it on a thread of the service while the test body reads it.
  std::atomic<std::size_t> seen_before_end{0};
  server->set_stream_end_hook([&](const std::string& method) {
    if (method != "BackupMailbox/FullBackup") return;
    // Bounded so that a handler that waits for the end fails the test instead of hanging it.
    for (int round = 0; round < 60000 && files_written() < static_cast<std::size_t>(count); ++round)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Counted once more after the wait. If the handler does not write in time, the wait gives up
    // after 60000 rounds of 2 ms, about two minutes, and the lower number recorded here fails the
    // comparison.
    seen_before_end = files_written();
  });
  vk_workmail::entities::Mailbox status;
  run(vk_workmail::full_backup, status);
  // The hook refers to local variables of this test, while the service belongs to the fixture and
  // lives longer, so it is taken off before they go out of scope.
  server->set_stream_end_hook(nullptr);
  EXPECT_EQ(status.state, vk_workmail::entities::success) << status.error_message;
  EXPECT_EQ(seen_before_end.load(), static_cast<std::size_t>(count));
  EXPECT_EQ(status.letters.size(), static_cast<std::size_t>(count));
}

TEST_F(MailboxHandler, RestoreIntoFolderCreatesMissingFoldersAndSendsEachLetter) {
  // Longer than the 255 bytes that common file systems allow for one name.
  const std::string long_name(300, 'n');
  struct Case {
    const char* name;
    std::string catalog;
    // The ids follow from the destination's folders. With only folder 15 there, proposals start at
    // 10001 and go up by one for each new folder; with a folder 120000 the next is 120001, and the
    // folder 500000 has no influence.
    std::vector<std::pair<std::string, std::string>> created;  // proposed id, name
    std::vector<fake_workmail::Folder> extra;                  // further folders of the destination
  };
  const std::vector<Case> cases = {
      {"both folders missing", "Restored/2024", {{"10001", "Restored"}, {"10002", "2024"}}, {}},
      {"existing folder", "INBOX", {}, {}},
      {"one missing below an existing one", "INBOX/Old", {{"10001", "Old"}}, {}},
      {"ids from 400000 up are not followed",
       "New",
       {{"120001", "New"}},
       {{120000, false, "user", "Big", -1}, {500000, false, "user", "Huge", -1}}},
      // A folder name never becomes a file name: it may be longer than one.
      {"a name longer than a file name", "INBOX/" + long_name, {{"10001", long_name}}, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    server->set_state(seeded_state());
    server->modify_state([&](fake_workmail::State& state) {
      for (const auto& folder : row.extra) state.find_user(other)->folders[folder.id] = folder;
    });
    fs::remove_all(tree / "users");
    back_up_and_clear();
    restore(vk_workmail::mailbox_extension_specified_folder, other, row.catalog);
    EXPECT_FALSE(context->get_user_failed());

    const auto creates = server->request_log("BackupMailbox/CreateMailboxFolder");
    ASSERT_EQ(creates.size(), row.created.size());
    // The chain of new folders starts at the destination's INBOX, id 15, when the catalog begins
    // with INBOX, and otherwise at the top level, -1. The rfind from position 0 is a test for a
    // prefix.
    std::string parent = row.catalog.rfind("INBOX", 0) == 0 ? "15" : "-1";
    for (std::size_t i = 0; i < creates.size(); ++i) {
      EXPECT_EQ(creates[i].user, other);
      EXPECT_EQ(creates[i].fields.at("id"), row.created[i].first);
      EXPECT_EQ(creates[i].fields.at("name"), row.created[i].second);
      EXPECT_EQ(creates[i].fields.at("parent"), parent);
      // The next folder must hang below the id the service returned, which need not be the
      // proposed one. For Restored/2024, the parent of 2024 is the folderId answered for Restored.
      parent = creates[i].fields.at("folderId");
    }
    // The letters belong in the last folder of the path: the last one created, or INBOX when
    // nothing had to be created.
    const std::string folder = creates.empty() ? "15" : parent;
    const auto emls = server->request_log("BackupMailbox/RestoreEml");
    // One call for each letter, and no restore stream beside them.
    ASSERT_EQ(emls.size(), 2u);
    for (const auto& eml : emls) EXPECT_EQ(eml.fields.at("folder_id"), folder);
    EXPECT_TRUE(server->request_log("BackupMailbox/RestoreMailbox").empty());
    const auto state = server->state();
    std::vector<std::string> contents;
    for (const auto& [uidl, item] : state.find_user(other)->letters) {
      EXPECT_EQ(std::to_string(item.folder_id), folder);
      contents.push_back(item.content);
    }
    // The letters arrive without their uidls, so the contents are sorted and compared as a whole.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{letter("u1", 1, 0).content, letter("u2", 1, 0).content}));
  }
}

TEST_F(MailboxHandler, RestoreIntoFolderFailures) {
  using fake_workmail::FaultAction;
  // The three numbers tell how far the restore got: folder creations tried, letters sent, and
  // letters that reached the destination.
  struct Case {
    const char* name;
    std::string catalog;
    std::vector<fake_workmail::FaultKnob> faults;
    std::size_t creates;
    std::size_t emls;
    std::size_t letters_stored;
    std::string error;
  };
  // A failed creation ends the restore after one call, before any letter is sent. A refused letter
  // does not stop the others: two are sent and one is stored. An invalid path is turned down
  // before anything is created, even when its first element, INBOX, exists.
  const std::vector<Case> cases = {
      {"creation refused",
       "Restored/2024",
       {{"BackupMailbox/CreateMailboxFolder", other, FaultAction::fail, 0, 1, 0, 7, "denied"}},
       1,
       0,
       0,
       "CreateMailboxFolder stream failed"},
      {"one letter refused",
       "INBOX",
       {{"BackupMailbox/RestoreEml", other, FaultAction::fail, 0, 1, 1, 13, "bad"}},
       0,
       2,
       1,
       "RestoreEml stream failed"},
      {"structure stream fails",
       "INBOX",
       {{"BackupMailbox/MailboxStructure", other, FaultAction::fail, 0, 1, 0, 14, "down"}},
       0,
       0,
       0,
       "MailboxStructure stream failed"},
      {"dot-dot element",
       "INBOX/../x",
       {},
       0,
       0,
       0,
       "catalog for restore letters is not a valid folder path"},
      {"empty element", "INBOX//x", {}, 0, 0, 0, "catalog for restore letters is not a valid folder path"},
      {"leading slash", "/INBOX", {}, 0, 0, 0, "catalog for restore letters is not a valid folder path"},
      {"control character", "IN\nBOX", {}, 0, 0, 0, "catalog for restore letters is not a valid folder path"},
      {"no catalog", "", {}, 0, 0, 0, "catalog for restore letters is not a valid folder path"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    server->set_state(seeded_state());
    server->clear_faults();
    fs::remove_all(tree / "users");
    back_up_and_clear();
    // Set after the backup, so that the row's faults meet only the restore; those of the previous
    // row were cleared before it.
    server->set_knobs({row.faults, std::nullopt, false});
    restore(vk_workmail::mailbox_extension_specified_folder, other, row.catalog);
    EXPECT_TRUE(context->get_user_failed());
    EXPECT_EQ(server->request_log("BackupMailbox/CreateMailboxFolder").size(), row.creates);
    EXPECT_EQ(server->request_log("BackupMailbox/RestoreEml").size(), row.emls);
    EXPECT_EQ(server->state().find_user(other)->letters.size(), row.letters_stored);
    EXPECT_TRUE(log.contains(row.error));
  }
}

// A restore reads a letter's file only when it takes that letter: a file changed after the first
// letter was taken is sent as it is then.
TEST(StoredLetters, EachFileIsReadWhenItsLetterIsTaken) {
  test_support::LogCapture log;
  test_support::TempDir directory;
  const auto store = [&](const std::string& uidl, const std::string& content) {
    backupserver::Letter stored;
    stored.set_uidl(uidl);
    stored.set_content(content);
    write_file(directory / uidl, stored.SerializeAsString());
  };
  for (const char* uidl : {"a", "b", "c"}) store(uidl, "as backed up");
  // A directory among the letters: it is not returned as a letter but adds one to refused(), which
  // is checked after the loop.
  fs::create_directories(directory / "d");

  vk_workmail::StoredLetters letters(directory.path());
  // Letters are known to be waiting before the first call of next.
  EXPECT_FALSE(letters.at_end());
  backupserver::Letter taken;
  std::vector<std::string> contents;
  while (letters.next(taken)) {
    contents.push_back(taken.content());
    // Every letter not taken yet changes on disk now.
    if (contents.size() == 1) {
      // Only the letters not taken yet are rewritten, whichever came first. Had all files been
      // read at the start, the old text would come back three times.
      for (const char* uidl : {"a", "b", "c"})
        if (taken.uidl() != uidl) store(uidl, "changed after the first was taken");
    }
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"as backed up", "changed after the first was taken",
                                                "changed after the first was taken"}));
  EXPECT_EQ(letters.refused(), 1u);
  EXPECT_TRUE(letters.at_end());

  // With names, only the named files are taken, in name order; a name that is no letter file is refused,
  // one with no file at all is passed over without an Error line (it is not a wrong file).
  vk_workmail::StoredLetters chosen(directory.path(), std::set<std::string>{"c", "a", "gone", "d"});
  // Of the four names, a and c are letters, d is a directory and counts as refused, and gone has
  // no file and does not count.
  std::vector<std::string> uidls;
  while (chosen.next(taken)) uidls.push_back(taken.uidl());
  EXPECT_EQ(uidls, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(chosen.refused(), 1u);
  EXPECT_EQ(log.count("Error", "gone"), 0) << log.all();
  EXPECT_TRUE(chosen.at_end());
  // An empty set of names selects nothing, unlike leaving the names out, which takes the whole
  // directory.
  vk_workmail::StoredLetters none(directory.path(), std::set<std::string>{});
  EXPECT_TRUE(none.at_end());
  EXPECT_FALSE(none.next(taken));
}

TEST(MailboxFolderPaths, FullPathsOfStructures) {
  const auto structure = [](std::int64_t id, const std::string& name, std::int64_t parent) {
    backupserver::MailboxStructure result;
    result.set_id(id);
    result.set_name(name);
    result.set_parent(parent);
    return result;
  };
  const std::string long_name(300, 'n');
  // Entries without a usable path are left out: x/y is not a single folder name, its child goes
  // with it, and so does the one named "..". For the repeated id 1 the first entry counts. The
  // long name stays, because nothing here is turned into a file.
  const auto map = vk_workmail::make_folder_ids_by_path(
      {structure(1, "Archive", -1), structure(2, "2023", 1), structure(3, "Q1", 2), structure(4, "x/y", -1),
       structure(5, "under", 4), structure(1, "duplicate id", -1), structure(6, long_name, 1),
       structure(7, "..", 1)});
  const std::map<fs::path, long int> expected{
      {"Archive", 1}, {"Archive/2023", 2}, {"Archive/2023/Q1", 3}, {fs::path("Archive") / long_name, 6}};
  EXPECT_EQ(map, expected);

  // Parent 9 is not in the list. Unlike an odd name, this is a broken structure and raises an
  // exception.
  EXPECT_THROW(vk_workmail::make_folder_ids_by_path({structure(1, "a", 9)}), std::out_of_range);
  // 5 and 6 name each other as parent, so following the parents would never reach -1. The folder
  // below, its own parent, is the shortest loop of this kind.
  EXPECT_THROW(vk_workmail::make_folder_ids_by_path({structure(5, "a", 6), structure(6, "b", 5)}),
               std::runtime_error);
  EXPECT_THROW(vk_workmail::make_folder_ids_by_path({structure(7, "self", 7)}), std::runtime_error);

  // Gives the path and each of its beginnings. In the ordered set a parent comes before what lies
  // below it, the order in which missing folders have to be created.
  EXPECT_EQ(vk_workmail::split_catalog_path("a/b/c"), (std::set<fs::path>{"a", "a/b", "a/b/c"}));
  EXPECT_EQ(vk_workmail::split_catalog_path("single"), (std::set<fs::path>{"single"}));
}

}  // namespace
