#include "vk_workmail/mailbox.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "vk_workmail/catalogue.h"
#include "vk_workmail/grpc_client.h"
#include "vk_workmail/letters.h"
#include "vk_workmail/struct_archive.h"
#include "vk_workmail/user_context.h"

#include "test_support.h"
#include "tls_support.h"

namespace {

namespace fs = boost::filesystem;
using test_support::start_service;
using test_support::target_of;
using vk_workmail::Context;

constexpr std::int64_t end_ts = 500;
const std::string owner = "a@d.test";
const std::string other = "b@d.test";

fake_workmail::Letter letter(const std::string& uidl, std::int64_t folder, std::int64_t time, bool deleted = false) {
  fake_workmail::Letter result;
  result.uidl = uidl;
  result.content = "Subject: " + uidl + "\r\n\r\nbody of " + uidl;
  result.folder_id = folder;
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
  a.folders[1] = {1, true, "inbox", "INBOX", -1};
  a.folders[2] = {2, false, "user", "Work", 1};
  for (const auto& item : {letter("u1", 1, 10), letter("u2", 2, 20), letter("u3", 1, 30, true)})
    a.letters[item.uidl] = item;
  a.xindex_dbs = {"db-zero", "db-one", "db-two"};
  fake_workmail::User b;
  b.email = other;
  b.folders[15] = {15, true, "inbox", "INBOX", -1};
  domain.users = {a, b};
  state.domains.push_back(domain);
  return state;
}

template <class Message>
Message read_message(const fs::path& path) {
  Message message;
  std::ifstream stream(path.string(), std::ios::binary);
  EXPECT_TRUE(stream.is_open()) << path;
  EXPECT_TRUE(message.ParseFromIstream(&stream)) << path;
  return message;
}

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  if (!fs::exists(directory)) return names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class MailboxHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    server = start_service(seeded_state());
    vk_workmail::ConnectionSettings settings;
    settings.url = target_of(*server);
    settings.token = "test-token";
    settings.max_message_size = 64 * 1024 * 1024;
    context = std::make_shared<Context>(settings);
    client = std::make_unique<vk_workmail::GrpcClient>(context);
    context->set_end_ts(end_ts);
    context->set_serializing_path(tree.path());
  }

  fs::path user_directory() const { return tree.path() / "users" / owner; }

  // One mailbox operation of the owner, with the pacing pause off.
  void run(vk_workmail::EOperation operation, vk_workmail::entities::Mailbox& status) {
    context->set_operation(operation);
    backupserver::User user;
    user.set_email(owner);
    auto user_context = std::make_shared<vk_workmail::UserContext>(context, user);
    user_context->set_user_directory(user_directory());
    vk_workmail::Mailbox mailbox(std::make_shared<vk_workmail::MailboxContext>(user_context), &status);
    mailbox.set_pause(std::chrono::milliseconds(0));
    mailbox.execute();
  }

  void restore(vk_workmail::EDeploymentScenario scenario, const std::string& another = "",
               const std::string& catalog = "") {
    vk_workmail::RestoreParameters parameters;
    parameters.scenario = scenario;
    parameters.another_user_email = another;
    parameters.catalog_for_letters = catalog;
    context->set_restore_parameters(parameters);
    vk_workmail::entities::Mailbox status;
    run(scenario == vk_workmail::full_replacement ? vk_workmail::full_restore : vk_workmail::granular_restore,
        status);
  }

  // A stored backup of the owner, then the service without what a restore brings back.
  void back_up_and_clear() {
    vk_workmail::entities::Mailbox status;
    run(vk_workmail::full_backup, status);
    ASSERT_EQ(status.state, vk_workmail::entities::success) << status.error_message;
    server->modify_state([](fake_workmail::State& state) { fake_workmail::clear_content(state); });
    server->clear_request_log();
  }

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
  EXPECT_EQ(status.last_time, end_ts);
  EXPECT_EQ(status.start_time, end_ts);
  EXPECT_EQ(status.error_message, "");
  EXPECT_FALSE(context->get_user_failed());

  EXPECT_EQ(names_in(user_directory() / "letters"), (std::vector<std::string>{"u1", "u2"}));
  const auto u2 = read_message<backupserver::Letter>(user_directory() / "letters" / "u2");
  EXPECT_EQ(u2.uidl(), "u2");
  EXPECT_EQ(u2.content(), letter("u2", 2, 20).content);
  EXPECT_EQ(u2.fldid(), 2);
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
  EXPECT_EQ(work.messages_total, 1);
  EXPECT_TRUE(work.child);
  EXPECT_TRUE(status.folders.front().children);
  ASSERT_EQ(status.letters.size(), 2u);
  EXPECT_EQ(status.letters.front().uidl, "u1");
  EXPECT_EQ(status.letters.front().folder_id, 1);

  const auto requests = server->request_log("BackupMailbox/FullBackup");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].token_ok);
  EXPECT_EQ(requests[0].fields.at("end_ts"), "500");
  EXPECT_EQ(requests[0].fields.at("skipDeleted"), "true");
  EXPECT_EQ(requests[0].fields.at("sendPermanentlyRemoved"), "false");
  EXPECT_FALSE(log.contains("test-token"));

  // The catalogue lists each letter under its folder's full path and keeps the record for the next run.
  test_support::TempDir meta;
  ASSERT_TRUE(vk_workmail::create_meta_info_subdirectories(meta.path()));
  vk_workmail::entities::User user;
  user.email = owner;
  user.mailbox = status;
  ASSERT_TRUE(vk_workmail::save_user_info(user, meta.path()));
  std::ifstream messages((meta.path() / "messages" / (owner + ".txt")).string());
  std::stringstream text;
  text << messages.rdbuf();
  EXPECT_NE(text.str().find("2 u2 10 INBOX/Work"), std::string::npos) << text.str();
  vk_workmail::entities::User loaded;
  ASSERT_TRUE(modules_common::load_struct((meta.path() / "users" / (owner + ".txt")).string(), loaded));
  EXPECT_EQ(loaded.mailbox.letters.size(), 2u);
  EXPECT_EQ(loaded.mailbox.folders.size(), 2u);
  EXPECT_EQ(loaded.mailbox.last_time, end_ts);

  // A second backup replaces the folder list and keeps appending letter records.
  context->set_end_ts(600);
  run(vk_workmail::full_backup, status);
  EXPECT_EQ(status.folders.size(), 2u);
  EXPECT_EQ(status.letters.size(), 4u);
  EXPECT_EQ(status.last_time, 600);
}

TEST_F(MailboxHandler, IncrementalBackupAsksForChangesSinceTheLastSuccess) {
  struct Case {
    std::int64_t last_time;
    const char* method;
    std::vector<std::string> letters;
  };
  for (const Case& row : {Case{0, "BackupMailbox/FullBackup", {"u1", "u2"}},
                          Case{15, "BackupMailbox/IncrementalBackup", {"u2"}}}) {
    SCOPED_TRACE(row.last_time);
    server->clear_request_log();
    fs::remove_all(user_directory());
    vk_workmail::entities::Mailbox status;
    status.last_time = row.last_time;
    status.letters.push_back({"earlier", 1, "", "", "", "", "", "", "", ""});
    run(vk_workmail::incremental_backup, status);
    EXPECT_EQ(status.state, vk_workmail::entities::success) << status.error_message;
    EXPECT_EQ(names_in(user_directory() / "letters"), row.letters);
    EXPECT_EQ(status.letters.size(), 1 + row.letters.size());
    EXPECT_EQ(status.letters.front().uidl, "earlier");
    const auto requests = server->request_log(row.method);
    ASSERT_EQ(requests.size(), 1u);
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
  struct Case {
    const char* name;
    std::vector<fake_workmail::FaultKnob> faults;
    std::string uidl;  // a letter added to the owner's mailbox; empty: none
    std::int64_t last_time;
    int state;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"structure stream fails", {{"BackupMailbox/MailboxStructure", owner, FaultAction::fail, 0, 1, 0, 14, "down"}},
       "", 0, 3, "MailboxStructure stream failed"},
      {"letters stream fails after one element",
       {{"BackupMailbox/FullBackup", owner, FaultAction::status_after, 1, 1, 0, 13, "broken"}}, "", 100, 2,
       "FullBackup stream reading failed with code: 13, message: broken"},
      {"response with nothing set", {{"BackupMailbox/FullBackup", owner, FaultAction::empty_response, 1}}, "", 0, 3,
       "unknown response is received from FullBackup stream"},
      {"uidl that leaves the directory", {}, "..", 0, 3, "cannot serialize a letter \"..\""},
      {"uidl with a slash", {}, "x/../../y", 100, 2, "cannot serialize a letter \"x/../../y\""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    server->set_knobs({row.faults, std::nullopt, false});
    server->set_state(seeded_state());
    if (!row.uidl.empty()) {
      server->modify_state([&](fake_workmail::State& state) {
        state.find_user(owner)->letters[row.uidl] = letter(row.uidl, 1, 40);
      });
    }
    vk_workmail::entities::Mailbox status;
    status.last_time = row.last_time;
    run(vk_workmail::full_backup, status);
    EXPECT_EQ(status.state, row.state);
    EXPECT_EQ(status.last_time, row.last_time);
    EXPECT_EQ(status.start_time, end_ts);
    EXPECT_EQ(status.error_message, row.error);
    EXPECT_TRUE(context->get_user_failed());
    EXPECT_FALSE(fs::exists(user_directory() / "letters"));
    EXPECT_FALSE(fs::exists(user_directory() / "xindex_db"));
    EXPECT_FALSE(fs::exists(user_directory() / "y"));
    EXPECT_EQ(log.count("Warning", "Failed to backup mailbox for user \"a@d.test\" due to: " + row.error), 1);
  }
}

TEST_F(MailboxHandler, EmptyTokenFailsBeforeAnyCall) {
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
  EXPECT_TRUE(server->request_log().empty());
}

TEST_F(MailboxHandler, RestoreBringsLettersAndIndexDatabasesBack) {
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
    fs::remove_all(tree.path() / "users");
    back_up_and_clear();
    restore(row.scenario, row.another);
    EXPECT_FALSE(context->get_user_failed());
    const auto state = server->state();
    const auto* user = state.find_user(row.destination);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->xindex_dbs, (std::vector<std::string>{"db-zero", "db-one", "db-two"}));
    ASSERT_EQ(user->letters.size(), 2u);
    EXPECT_EQ(user->letters.at("u1").content, letter("u1", 1, 10).content);
    EXPECT_EQ(user->letters.at("u2").folder_id, 2);
    const auto requests = server->request_log("BackupMailbox/RestoreMailbox");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].user, row.destination);
    EXPECT_EQ(requests[0].fields.at("letters"), "2");
    EXPECT_EQ(requests[0].fields.at("xindex_dbs"), "3");
  }
}

TEST_F(MailboxHandler, RestoreWithoutDataSendsNothing) {
  struct Case {
    const char* name;
    bool letters;
    bool xindex_db;
    const char* level;
    const char* line;
  };
  for (const Case& row : {Case{"no index databases", true, false, "Debug1", "Mailbox not found for user \"a@d.test\""},
                          Case{"both empty", true, true, "Warning", "There are neither letters nor xindex_db for \"a@d.test\""}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(user_directory());
    if (row.letters) fs::create_directories(user_directory() / "letters");
    if (row.xindex_db) fs::create_directories(user_directory() / "xindex_db");
    ts_log_state::set_log_level_mask(TsLogLvl::Debug1Mask);
    restore(vk_workmail::full_replacement);
    EXPECT_EQ(log.count(row.level, row.line), 1);
    EXPECT_FALSE(context->get_user_failed());
    EXPECT_TRUE(server->request_log("BackupMailbox/RestoreMailbox").empty());
  }
}

TEST_F(MailboxHandler, RefusedRestoreStreamRaisesTheFlag) {
  back_up_and_clear();
  server->add_fault({"BackupMailbox/RestoreMailbox", other, fake_workmail::FaultAction::refuse_writes_after, 1, 1, 0, 8,
                     "quota"});
  restore(vk_workmail::mailbox_replacement_specified_user, other);
  EXPECT_TRUE(context->get_user_failed());
  EXPECT_EQ(log.count("Error", "RestoreMailboxRequest stream for email \"b@d.test\" writing failed with code: 8"), 1);
  EXPECT_EQ(log.count("Error", "virtual void vk_workmail::Letters::granular_restore(): Failed to restore letters for "
                               "user \"a@d.test\" due to: RestoreMailbox streams failed"),
            1);
  EXPECT_EQ(log.count("Error", "Failed to restore folders for user \"a@d.test\""), 1);
}

TEST_F(MailboxHandler, RestoreIntoFolderCreatesMissingFoldersAndSendsEachLetter) {
  struct Case {
    const char* name;
    std::string catalog;
    std::vector<std::pair<std::string, std::string>> created;  // proposed id, name
    std::vector<fake_workmail::Folder> extra;                    // further folders of the destination
  };
  const std::vector<Case> cases = {
      {"both folders missing", "Restored/2024", {{"10001", "Restored"}, {"10002", "2024"}}, {}},
      {"existing folder", "INBOX", {}, {}},
      {"one missing below an existing one", "INBOX/Old", {{"10001", "Old"}}, {}},
      {"ids from 400000 up are not followed",
       "New",
       {{"120001", "New"}},
       {{120000, false, "user", "Big", -1}, {500000, false, "user", "Huge", -1}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    server->set_state(seeded_state());
    server->modify_state([&](fake_workmail::State& state) {
      for (const auto& folder : row.extra) state.find_user(other)->folders[folder.id] = folder;
    });
    fs::remove_all(tree.path() / "users");
    back_up_and_clear();
    restore(vk_workmail::mailbox_extension_specified_folder, other, row.catalog);
    EXPECT_FALSE(context->get_user_failed());

    const auto creates = server->request_log("BackupMailbox/CreateMailboxFolder");
    ASSERT_EQ(creates.size(), row.created.size());
    std::string parent = row.catalog.rfind("INBOX", 0) == 0 ? "15" : "-1";
    for (std::size_t i = 0; i < creates.size(); ++i) {
      EXPECT_EQ(creates[i].user, other);
      EXPECT_EQ(creates[i].fields.at("id"), row.created[i].first);
      EXPECT_EQ(creates[i].fields.at("name"), row.created[i].second);
      EXPECT_EQ(creates[i].fields.at("parent"), parent);
      parent = creates[i].fields.at("folderId");
    }
    const std::string folder = creates.empty() ? "15" : parent;
    const auto emls = server->request_log("BackupMailbox/RestoreEml");
    ASSERT_EQ(emls.size(), 2u);
    for (const auto& eml : emls) EXPECT_EQ(eml.fields.at("folder_id"), folder);
    EXPECT_TRUE(server->request_log("BackupMailbox/RestoreMailbox").empty());
    const auto state = server->state();
    std::vector<std::string> contents;
    for (const auto& [uidl, item] : state.find_user(other)->letters) {
      EXPECT_EQ(std::to_string(item.folder_id), folder);
      contents.push_back(item.content);
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{letter("u1", 1, 0).content, letter("u2", 1, 0).content}));
  }
}

TEST_F(MailboxHandler, RestoreIntoFolderFailures) {
  using fake_workmail::FaultAction;
  struct Case {
    const char* name;
    std::string catalog;
    std::vector<fake_workmail::FaultKnob> faults;
    std::size_t creates;
    std::size_t emls;
    std::size_t letters_stored;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"creation refused", "Restored/2024",
       {{"BackupMailbox/CreateMailboxFolder", other, FaultAction::fail, 0, 1, 0, 7, "denied"}}, 1, 0, 0,
       "CreateMailboxFolder stream failed"},
      {"one letter refused", "INBOX", {{"BackupMailbox/RestoreEml", other, FaultAction::fail, 0, 1, 1, 13, "bad"}}, 0,
       2, 1, "RestoreEml stream failed"},
      {"structure stream fails", "INBOX",
       {{"BackupMailbox/MailboxStructure", other, FaultAction::fail, 0, 1, 0, 14, "down"}}, 0, 0, 0,
       "MailboxStructure stream failed"},
      {"dot-dot element", "INBOX/../x", {}, 0, 0, 0, "catalog for restore letters is not a valid folder path"},
      {"empty element", "INBOX//x", {}, 0, 0, 0, "catalog for restore letters is not a valid folder path"},
      {"leading slash", "/INBOX", {}, 0, 0, 0, "catalog for restore letters is not a valid folder path"},
      {"control character", "IN\nBOX", {}, 0, 0, 0, "catalog for restore letters is not a valid folder path"},
      {"no catalog", "", {}, 0, 0, 0, "catalog for restore letters is not a valid folder path"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    server->set_state(seeded_state());
    server->clear_faults();
    fs::remove_all(tree.path() / "users");
    back_up_and_clear();
    server->set_knobs({row.faults, std::nullopt, false});
    restore(vk_workmail::mailbox_extension_specified_folder, other, row.catalog);
    EXPECT_TRUE(context->get_user_failed());
    EXPECT_EQ(server->request_log("BackupMailbox/CreateMailboxFolder").size(), row.creates);
    EXPECT_EQ(server->request_log("BackupMailbox/RestoreEml").size(), row.emls);
    EXPECT_EQ(server->state().find_user(other)->letters.size(), row.letters_stored);
    EXPECT_TRUE(log.contains(row.error));
  }
}

TEST(MailboxFolderPaths, FullPathsOfStructures) {
  const auto structure = [](std::int64_t id, const std::string& name, std::int64_t parent) {
    backupserver::MailboxStructure result;
    result.set_id(id);
    result.set_name(name);
    result.set_parent(parent);
    return result;
  };
  const auto map = vk_workmail::make_folder_ids_by_path(
      {structure(1, "Archive", -1), structure(2, "2023", 1), structure(3, "Q1", 2), structure(4, "x/y", -1),
       structure(5, "under", 4), structure(1, "duplicate id", -1)});
  const std::map<fs::path, long int> expected{{"Archive", 1}, {"Archive/2023", 2}, {"Archive/2023/Q1", 3}};
  EXPECT_EQ(map, expected);

  EXPECT_THROW(vk_workmail::make_folder_ids_by_path({structure(1, "a", 9)}), std::out_of_range);
  EXPECT_THROW(vk_workmail::make_folder_ids_by_path({structure(5, "a", 6), structure(6, "b", 5)}), std::runtime_error);
  EXPECT_THROW(vk_workmail::make_folder_ids_by_path({structure(7, "self", 7)}), std::runtime_error);

  EXPECT_EQ(vk_workmail::split_catalog_path("a/b/c"), (std::set<fs::path>{"a", "a/b", "a/b/c"}));
  EXPECT_EQ(vk_workmail::split_catalog_path("single"), (std::set<fs::path>{"single"}));
}

}  // namespace
