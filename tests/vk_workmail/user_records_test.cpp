// The two per-user handlers that keep one record each: the profile and the personal address book.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "test_support/handler_support.h"
#include "vk_workmail/personal_ab.h"
#include "vk_workmail/profile.h"

namespace {

using test_support::HandlerEnvironment;
using vk_workmail::entities::Entity;
using vk_workmail::entities::User;

// Runs one set of typed tests against two record handlers, with ProfileHandler and BookHandler
// supplying the file name, rpc names, expected texts and a run() that builds and executes the
// handler. A test seeds the fake service, makes a HandlerEnvironment, sets the operation on its
// context where needed and only then calls run(). Results are read from the Entity inside User,
// the file in the user directory, the service's request log and state, and the captured log.
// Restores read the file that an earlier backup run left or that the test wrote itself.
struct ProfileHandler {
  static constexpr const char* file = "Profile.bin";
  static constexpr const char* dump = "Profiles/DumpByUser";
  static constexpr const char* restore = "Profiles/RestoreByUser";
  // LogCapture::count matches the level name in the line, and the two handlers differ here: a
  // failed profile backup is an Error, a failed book backup a Warning.
  static constexpr const char* backup_failure_level = "Error";
  static constexpr const char* backup_failure =
      "void vk_workmail::Profile::common_backup(): Failed to backup profile due to: ";
  static constexpr const char* dump_failure = "DumpByUser rpc failed";
  static constexpr const char* restore_failure =
      "void vk_workmail::Profile::common_restore(): Failed to restore profile for user \"a@d.test\" due to: ";
  static constexpr const char* missing_file_line = "User profile not found for \"a@d.test\"\n";
  static constexpr const char* serialize_signature = "virtual void vk_workmail::Profile::serialize()";
  static constexpr const char* write_failure = "cannot write profile info file";
  static constexpr const char* dump_line =
      "void vk_workmail::Profile::request_profile(): for user \"a@d.test\" DumpByUser rpc reading failed "
      "with code: 14, message: boom\n";
  static constexpr const char* restore_line =
      "void vk_workmail::Profile::restore_profile(): RestoreByUser rpc reading failed for user \"a@d.test\", "
      "error code: 14, message: boom\n";

  // Returns a reference to the same field whose address run() hands to the handler, so a test can
  // set it up before the run and read the outcome after it.
  static Entity& status(User& user) { return user.profile; }
  static void seed(fake_workmail::User& user, const std::string& meta) {
    user.profile = fake_workmail::Profile{meta, 7};
  }
  // nullopt means no record at all, which differs from a record whose meta is empty.
  static std::optional<std::string> stored_meta(const fake_workmail::User& user) {
    return user.profile ? std::optional<std::string>(user.profile->meta) : std::nullopt;
  }
  // What the service sends for the user, in wire form.
  static std::string wire(const std::string& email, const std::string& meta) {
    userprofilebackup::v1::Profile profile;
    profile.set_email(email);
    profile.set_meta(meta);
    return profile.SerializeAsString();
  }
  static void run(const std::shared_ptr<vk_workmail::UserContext>& user_context, User& user) {
    // A new handler is built for each run, so between a backup and a restore only the User, the
    // context, the files and the service state carry over.
    vk_workmail::Profile handler(std::make_shared<vk_workmail::ProfileContext>(user_context), &user.profile);
    handler.execute();
  }
};

// Offers the same member names as ProfileHandler, because the typed tests are compiled for both; a
// member that a typed test uses has to exist in each.
struct BookHandler {
  static constexpr const char* file = "Book.bin";
  static constexpr const char* dump = "PersonalBooks/DumpByUser";
  static constexpr const char* restore = "PersonalBooks/RestoreByUser";
  static constexpr const char* backup_failure_level = "Warning";
  static constexpr const char* backup_failure =
      "void vk_workmail::AddressBook::common_backup(): Failed to backup address book due to: ";
  static constexpr const char* dump_failure = "personal address book DumpByUser rpc failed";
  static constexpr const char* restore_failure =
      "void vk_workmail::AddressBook::common_restore(): Failed to restore address book for user \"a@d.test\" "
      "due to: ";
  // Stops at the opening quote, so unlike the profile's text it does not check which user the line
  // names.
  static constexpr const char* missing_file_line = "Address book not found \"";
  static constexpr const char* serialize_signature = "virtual void vk_workmail::AddressBook::serialize()";
  static constexpr const char* write_failure = "cannot write address book info file";
  static constexpr const char* dump_line =
      "void vk_workmail::AddressBook::request_address_book(): personal address book for user \"a@d.test\" "
      "DumpByUser rpc reading failed with code: 14, message: boom\n";
  static constexpr const char* restore_line =
      "void vk_workmail::AddressBook::restore_address_book(): personal address book for user \"a@d.test\" "
      "RestoreByUser rpc reading failed with code: 14, message: boom\n";

  static Entity& status(User& user) { return user.address_book; }
  static void seed(fake_workmail::User& user, const std::string& meta) {
    // The 7 has to agree with set_updated_at(7) in wire(), or the byte comparison of the stored
    // file fails.
    user.book = fake_workmail::Book{meta, 7};
  }
  static std::optional<std::string> stored_meta(const fake_workmail::User& user) {
    return user.book ? std::optional<std::string>(user.book->meta) : std::nullopt;
  }
  static std::string wire(const std::string& email, const std::string& meta) {
    personaladdressbooksbackup::v1::Book book;
    book.set_email(email);
    book.set_meta(meta);
    book.set_updated_at(7);
    return book.SerializeAsString();
  }
  static void run(const std::shared_ptr<vk_workmail::UserContext>& user_context, User& user) {
    vk_workmail::AddressBook handler(std::make_shared<vk_workmail::AddressBookContext>(user_context),
                                     &user.address_book);
    handler.execute();
  }
};

// Users a@d.test (with a record whose meta holds a NUL and a line feed) and b@d.test (without one).
template <class Handler>
fake_workmail::State seeded_state() {
  auto state = test_support::domain_with_users({"a@d.test", "b@d.test"});
  // The explicit length keeps the bytes after the NUL: 4 letters, NUL, line feed and 0xff make 7.
  // Without it the string would end after "meta".
  Handler::seed(state.domains[0].users[0], std::string("meta\0\n\xff", 7));
  return state;
}

// The fixture is a dependent base in a typed test, so the tests reach its members through this->.
template <class Handler>
class UserRecordHandler : public ::testing::Test {
 protected:
  test_support::LogCapture log;
  // Must stay the same bytes as in seeded_state, since tests compare stored and restored records
  // with it.
  std::string meta = std::string("meta\0\n\xff", 7);
};

using Handlers = ::testing::Types<ProfileHandler, BookHandler>;
TYPED_TEST_SUITE(UserRecordHandler, Handlers);

TYPED_TEST(UserRecordHandler, FullBackupStoresTheRecordAsSent) {
  HandlerEnvironment env(seeded_state<TypeParam>());
  auto user_context = env.user("a@d.test");
  User user;
  // An earlier success at 300 must not stop a full backup; the run replaces it with 1000.
  TypeParam::status(user).last_time = 300;
  TypeParam::run(user_context, user);

  // Compares whole files byte for byte, so a meta cut at the NUL or a changed line feed would
  // show.
  EXPECT_EQ(test_support::read_file((user_context->get_user_directory() / TypeParam::file).string()),
            TypeParam::wire("a@d.test", this->meta));
  const Entity& status = TypeParam::status(user);
  EXPECT_EQ(status.state, 1);
  EXPECT_EQ(status.last_time, 1000);
  EXPECT_EQ(status.start_time, 1000);
  EXPECT_EQ(status.error_message, "");
  EXPECT_FALSE(env.context->get_user_failed());
  const auto calls = env.server->request_log(TypeParam::dump);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].token_ok);
  EXPECT_EQ(calls[0].user, "a@d.test");
}

// A skip mark saves the fetch only where the last successful backup reaches the start time of this
// run; otherwise the record is fetched, so that some backup of the chain holds it.
TYPED_TEST(UserRecordHandler, SkipMarkHoldsOnlyOverASuccessThatCoversTheStart) {
  struct Case {
    const char* name;
    Entity before;
    bool fetched;
  };
  // With the start at 300, the marks holding 300 and 400 are honoured and those holding 200 and 0
  // lead to a fetch, so reaching the start time exactly is enough.
  const Case cases[] = {
      {"success at the start time", Entity{4, 300, 250, ""}, false},
      {"success after the start time", Entity{4, 400, 400, ""}, false},
      {"success before the start time", Entity{4, 200, 200, ""}, true},
      {"never backed up", Entity{4, 0, 0, ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case gives it its own request log, so the call counts below do
    // not add up across cases.
    HandlerEnvironment env(seeded_state<TypeParam>());
    env.context->set_operation(vk_workmail::incremental_backup);
    env.context->set_start_ts(300);
    auto user_context = env.user("a@d.test");
    User user;
    Entity& status = TypeParam::status(user);
    status = c.before;
    TypeParam::run(user_context, user);

    EXPECT_EQ(status.state, 1);
    // last_time moves to 1000 even when the fetch is skipped, while start_time moves only with a
    // real fetch and otherwise keeps the value it had before.
    EXPECT_EQ(status.last_time, 1000);
    EXPECT_EQ(status.start_time, c.fetched ? 1000 : c.before.start_time);
    EXPECT_EQ(status.error_message, "");
    // A skipped run leaves no file and makes no dump call; a fetched one has both.
    EXPECT_EQ(boost::filesystem::exists(user_context->get_user_directory() / TypeParam::file), c.fetched);
    EXPECT_EQ(env.server->request_log(TypeParam::dump).size(), c.fetched ? 1u : 0u);
  }
}

TYPED_TEST(UserRecordHandler, FailedBackupIsRecordedAndFlagged) {
  struct Case {
    const char* name;
    std::int64_t previous_last_time;
    const char* token;
    bool fail_call;
    bool make_directory;
    std::string error;
    int state;
  };
  // The two refusal cases differ only in the earlier success: with last_time 0 the run ends in
  // state 3, with 300 in state 2. An empty error marks the case whose message is checked by a
  // piece of it only.
  const Case cases[] = {
      {"service refuses, never backed up", 0, test_support::service_token, true, true,
       TypeParam::dump_failure, 3},
      {"service refuses, backed up before", 300, test_support::service_token, true, true,
       TypeParam::dump_failure, 2},
      {"empty token", 0, "", false, true, "token is empty", 3},
      {"user directory missing", 300, test_support::service_token, false, false, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the lines of this case alone; in the fixture's log the counts of 1 would grow with
    // every case.
    test_support::LogCapture case_log;
    HandlerEnvironment env(seeded_state<TypeParam>(), c.token);
    if (c.fail_call)
      env.server->add_fault({TypeParam::dump, "", fake_workmail::FaultAction::fail, 0, 1, 0, 14, "boom"});
    // Without the directory the handler has no place to create its file, which makes the last case
    // fail although the service answers.
    auto user_context = env.user("a@d.test", c.make_directory);
    User user;
    Entity& status = TypeParam::status(user);
    status.last_time = c.previous_last_time;
    TypeParam::run(user_context, user);

    EXPECT_EQ(status.state, c.state);
    // A failed run records its own start but leaves last_time at the earlier success, so the
    // failure never passes for a backup.
    EXPECT_EQ(status.last_time, c.previous_last_time);
    EXPECT_EQ(status.start_time, 1000);
    EXPECT_TRUE(env.context->get_user_failed());
    if (!c.error.empty()) {
      EXPECT_EQ(status.error_message, c.error);
      EXPECT_EQ(case_log.count(TypeParam::backup_failure_level, TypeParam::backup_failure + c.error + "\n"),
                1)
          << case_log.text();
    } else {
      EXPECT_NE(status.error_message.find("cannot create"), std::string::npos) << status.error_message;
      // This line is an Error for both handlers, whatever backup_failure_level says.
      EXPECT_EQ(case_log.count("Error", ": Cannot create a file: \""), 1) << case_log.text();
    }
    if (c.fail_call) {
      EXPECT_EQ(case_log.count("Error", " DumpByUser rpc reading failed with code: 14, message: boom\n"), 1)
          << case_log.text();
    }
  }
}

// Each handler words a failed call in its own way: the whole line of a refused dump and of a refused
// restore.
TYPED_TEST(UserRecordHandler, FailedCallsSayTheirOwnLines) {
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "backup");
    test_support::LogCapture case_log;
    HandlerEnvironment env(seeded_state<TypeParam>());
    auto user_context = env.user("a@d.test");
    User user;
    // The restore needs a file from a backup first: with no file nothing is sent, and the fault
    // would never be met.
    if (restore) {
      TypeParam::run(user_context, user);
      env.context->set_operation(vk_workmail::full_restore);
    }
    // Added after the preparing backup and tied to one rpc name, so it hits only the call under
    // test.
    env.server->add_fault({restore ? TypeParam::restore : TypeParam::dump, "",
                           fake_workmail::FaultAction::fail, 0, 1, 0, 14, "boom"});
    TypeParam::run(user_context, user);
    EXPECT_EQ(case_log.count("Error", restore ? TypeParam::restore_line : TypeParam::dump_line), 1)
        << case_log.text();
    EXPECT_TRUE(env.context->get_user_failed());
  }
}

// A file that takes the record only in part fails the backup: logged under the handler's signature,
// recorded and flagged.
TYPED_TEST(UserRecordHandler, WriteThatDoesNotReachTheFileFailsTheBackup) {
  if (!boost::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  HandlerEnvironment env(seeded_state<TypeParam>());
  auto user_context = env.user("a@d.test");
  const auto file = user_context->get_user_directory() / TypeParam::file;
  // The link stands where the handler writes its file. /dev/full can be opened but refuses written
  // data with "no space left", so the failure comes at the write, not at the creation.
  boost::filesystem::create_symlink("/dev/full", file);
  User user;
  TypeParam::run(user_context, user);

  const Entity& status = TypeParam::status(user);
  // State 3 as in the cases never backed up above, since this User is new.
  EXPECT_EQ(status.state, 3);
  EXPECT_EQ(status.error_message, TypeParam::write_failure);
  EXPECT_TRUE(env.context->get_user_failed());
  // The line names the path of the link in the user directory, not the device behind it.
  EXPECT_EQ(this->log.count("Error", std::string(TypeParam::serialize_signature) +
                                         ": Cannot write the file: \"" + file.string() + "\"\n"),
            1)
      << this->log.text();
}

// A reply without a record stores an empty file. The user had nothing to back up, so restoring that
// file sends nothing (an empty record would name no user, which the service refuses) and fails nothing.
TYPED_TEST(UserRecordHandler, ReplyWithoutRecordStoresAnEmptyFile) {
  HandlerEnvironment env(seeded_state<TypeParam>());
  auto user_context = env.user("b@d.test");
  User user;
  TypeParam::run(user_context, user);
  const auto file = user_context->get_user_directory() / TypeParam::file;
  // Has to be an ASSERT, because file_size throws when the file is missing.
  ASSERT_TRUE(boost::filesystem::exists(file));
  EXPECT_EQ(boost::filesystem::file_size(file), 0u);
  EXPECT_EQ(TypeParam::status(user).state, 1);

  // Opened after the backup, so the counts below cover the two restores only.
  test_support::LogCapture restore_log;
  test_support::show_debug1_lines();
  for (auto operation : {vk_workmail::full_restore, vk_workmail::granular_restore}) {
    env.context->set_operation(operation);
    TypeParam::run(user_context, user);
  }
  EXPECT_TRUE(env.server->request_log(TypeParam::restore).empty());
  EXPECT_FALSE(env.context->get_user_failed());
  // One line from the full and one from the granular restore.
  EXPECT_EQ(restore_log.count("Debug1", "is empty: the backup found none, nothing is restored\n"), 2)
      << restore_log.text();
  // An empty piece is found in every line, so this counts all Error lines and asks for none.
  EXPECT_EQ(restore_log.count("Error", ""), 0) << restore_log.text();
}

TYPED_TEST(UserRecordHandler, RestoreSendsBackWhatWasStored) {
  HandlerEnvironment env(seeded_state<TypeParam>());
  auto user_context = env.user("a@d.test");
  User user;
  TypeParam::run(user_context, user);
  const auto before = fake_workmail::state_to_json(env.server->state(), fake_workmail::DumpMode::content);
  for (auto operation : {vk_workmail::full_restore, vk_workmail::granular_restore}) {
    // Cleared before each restore and checked on the next line; otherwise a restore that sends
    // nothing would still find the old record and pass.
    env.server->modify_state(fake_workmail::clear_content);
    ASSERT_FALSE(TypeParam::stored_meta(*env.server->state().find_user("a@d.test")));
    env.context->set_operation(operation);
    // A copy from before the run, to show that restoring leaves the state set by the backup as it
    // was.
    User before_restore = user;
    TypeParam::run(user_context, user);
    EXPECT_EQ(TypeParam::stored_meta(*env.server->state().find_user("a@d.test")), this->meta);
    EXPECT_EQ(fake_workmail::state_to_json(env.server->state(), fake_workmail::DumpMode::content), before);
    EXPECT_EQ(TypeParam::status(user).state, TypeParam::status(before_restore).state);
  }
  EXPECT_FALSE(env.context->get_user_failed());
  EXPECT_EQ(this->log.count("Error", ""), 0) << this->log.text();
}

TYPED_TEST(UserRecordHandler, RestoreFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool fail_call;
    std::string error;  // "": nothing is sent and nothing fails
  };
  // The broken file announces field 1 with a length of 5 bytes but holds only "ab", so parsing
  // runs out of data. Its literal is split because a hex escape takes every hex digit that
  // follows, and "\x05ab" would be read as one character.
  const Case cases[] = {
      {"no file", std::nullopt, false, ""},
      {"service refuses", TypeParam::wire("a@d.test", "stored"), true, "RestoreByUser rpc failed"},
      {"file is not a record",
       std::string("\x0a\x05"
                   "ab"),
       false, "failed to parse file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture case_log;
    test_support::show_debug1_lines();
    HandlerEnvironment env(seeded_state<TypeParam>());
    env.context->set_operation(vk_workmail::full_restore);
    if (c.fail_call)
      env.server->add_fault({TypeParam::restore, "", fake_workmail::FaultAction::fail, 0, 1, 0, 13, "no"});
    auto user_context = env.user("a@d.test");
    if (c.file)
      test_support::write_file((user_context->get_user_directory() / TypeParam::file).string(), *c.file);
    User user;
    TypeParam::run(user_context, user);
    // The user was never backed up here, and neither a failed nor an empty restore writes a state.
    EXPECT_EQ(TypeParam::status(user).state, 0);
    if (c.error.empty()) {
      // Without a name the log covers every rpc, so no call at all was made.
      EXPECT_TRUE(env.server->request_log().empty());
      EXPECT_FALSE(env.context->get_user_failed());
      EXPECT_EQ(case_log.count("Debug1", TypeParam::missing_file_line), 1) << case_log.text();
      EXPECT_EQ(case_log.count("Error", ""), 0) << case_log.text();
      // A missing file is not a failure, so the checks below, which expect one, do not apply.
      continue;
    }
    EXPECT_TRUE(env.context->get_user_failed());
    // Checks the handler's prefix only; the reason after it differs by case and is looked up
    // separately on the next line.
    EXPECT_EQ(case_log.count("Error", TypeParam::restore_failure), 1) << case_log.text();
    EXPECT_TRUE(case_log.contains(c.error)) << case_log.text();
    // A file that cannot be parsed is found out before any call, whereas a refusal needs the call
    // to be made.
    if (!c.fail_call) {
      EXPECT_TRUE(env.server->request_log().empty());
    }
  }
}

TYPED_TEST(UserRecordHandler, IncompleteContextRunsNothing) {
  HandlerEnvironment env(seeded_state<TypeParam>());
  // The user context has no parent context, and run() must throw whether the constructor or
  // execute() notices it.
  auto user_context = std::make_shared<vk_workmail::UserContext>(nullptr);
  User user;
  EXPECT_THROW(TypeParam::run(user_context, user), std::invalid_argument);
  EXPECT_EQ(TypeParam::status(user).state, 0);
}

// The book goes to another user when the restore names one; with none it keeps its stored owner.
TEST(PersonalBookRestore, OwnerFollowsAnotherUserEmail) {
  test_support::LogCapture log;
  for (const std::string another : {"", "b@d.test"}) {
    SCOPED_TRACE(another);
    HandlerEnvironment env(seeded_state<BookHandler>());
    auto user_context = env.user("a@d.test");
    User user;
    BookHandler::run(user_context, user);
    // Removes the seeded books, so a book found afterwards can only come from the restore.
    env.server->modify_state(fake_workmail::clear_content);
    vk_workmail::RestoreParameters parameters;
    parameters.another_user_email = another;
    // The parameters have to be in the context before the second run, which takes the target user
    // from them.
    env.context->set_restore_parameters(parameters);
    env.context->set_operation(vk_workmail::granular_restore);
    BookHandler::run(user_context, user);

    const auto state = env.server->state();
    const std::string owner = another.empty() ? "a@d.test" : another;
    const std::string other = another.empty() ? "b@d.test" : "a@d.test";
    // Stops the test if there is no book, as the next lines dereference it.
    ASSERT_TRUE(state.find_user(owner)->book);
    EXPECT_EQ(state.find_user(owner)->book->meta, std::string("meta\0\n\xff", 7));
    EXPECT_EQ(state.find_user(owner)->book->updated_at, 7);
    // The book is redirected, not copied to both users.
    EXPECT_FALSE(state.find_user(other)->book);
  }
}

}  // namespace
