// The user task against the stand-in service: user record, the four entity subtrees, the catalogue
// record, the failure layers of each operation and a restore round trip.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "test_support/handler_support.h"
#include "vk_workmail/catalogue.h"
#include "vk_workmail/user.h"

namespace {

namespace fs = boost::filesystem;
using vk_workmail::entities::EState;

// Makes one domain with one user, then sets the real name, shared flag, profile and book by hand,
// because the tests compare those with exact values. The two letters are what RestoreRoundTrip
// counts at the end. The at(0) calls throw if the generator gave no domain or user, so a changed
// spec fails here at once.
fake_workmail::State seeded_state() {
  fake_workmail::GenerateSpec spec;
  spec.domain = "d.test";
  spec.users = 1;
  spec.letters = 2;
  spec.letter_size = 64;
  spec.calendars = 1;
  spec.events = 1;
  spec.contacts = 0;
  auto state = fake_workmail::generate_state(spec);
  auto& user = state.domains.at(0).users.at(0);
  user.real_name = "Owner Name";
  user.shared = true;
  user.profile = fake_workmail::Profile{"profile-meta", 1};
  user.book = fake_workmail::Book{"book-meta", 1};
  return state;
}

// The generated user, whose letters and calendars are keyed by its e-mail.
const std::string& owner_email() {
  // Made once, from a state generated separately from the one the service holds. This works only
  // while generate_state gives the same e-mail for the same spec; otherwise the paths and log
  // texts built from it would miss.
  static const std::string email = seeded_state().domains.at(0).users.at(0).email;
  return email;
}

constexpr std::int64_t end_ts = 1800000000;

// GoogleTest builds this fixture anew for each test, so the service, the context and both
// directories start fresh. Members are made in declaration order: log comes before env, so it
// exists while the environment starts and outlives it.
class UserTask : public ::testing::Test {
 protected:
  UserTask() : env(seeded_state()) {
    // After every generated letter, so that a full backup takes them all.
    env.context->set_end_ts(end_ts);
    env.context->set_meta_info_directory(meta / "now");
    env.context->set_previous_meta_info_directory(meta / "before");
    EXPECT_TRUE(vk_workmail::create_meta_info_subdirectories(meta / "now"));
    EXPECT_TRUE(vk_workmail::create_meta_info_subdirectories(meta / "before"));
  }

  // Must agree with seeded_state(), since it is the user the task is told to back up while the
  // service holds the generated one.
  backupserver::User record() const {
    backupserver::User user;
    user.set_email(owner_email());
    user.set_realname("Owner Name");
    user.set_shared(true);
    return user;
  }

  // One backup of the owner; returns the status record the task built.
  vk_workmail::entities::User back_up(vk_workmail::EOperation operation,
                                      const vk_workmail::ChangedEntities& flags = {}) {
    env.context->set_operation(operation);
    vk_workmail::User user(std::make_shared<vk_workmail::UserContext>(env.context, record()));
    user.set_changed_entities(flags);
    user.execute();
    return user.get_status();
  }

  void restore_from(const fs::path& directory) {
    env.context->set_operation(vk_workmail::full_restore);
    // No user record is passed here, unlike in back_up(): the directory is the task's source for
    // whom to restore, and RestoreWithoutUserRecordRaisesTheFlag gives it a directory with none.
    auto user_context = std::make_shared<vk_workmail::UserContext>(env.context);
    user_context->set_user_directory(directory);
    vk_workmail::User(user_context).execute();
  }

  fs::path user_directory() const { return fs::path(env.tree.path()) / "users" / owner_email(); }
  fs::path catalogue_record() const {
    return fs::path(meta.path()) / "now" / "users" / (owner_email() + ".txt");
  }

  test_support::LogCapture log;
  test_support::TempDir meta;
  test_support::HandlerEnvironment env;
};

TEST_F(UserTask, FullBackupWritesUserRecordSubtreesAndCatalogue) {
  const auto status = back_up(vk_workmail::full_backup);
  EXPECT_FALSE(env.context->get_user_failed()) << log.text();
  EXPECT_EQ(status.state, EState::success);
  EXPECT_EQ(status.last_time, end_ts);
  EXPECT_EQ(status.start_time, end_ts);
  EXPECT_EQ(status.email, owner_email());
  EXPECT_EQ(status.real_name, "Owner Name");
  EXPECT_TRUE(status.shared);
  for (const int state : {status.mailbox.state, status.profile.state, status.address_book.state})
    EXPECT_EQ(state, EState::success);

  // Compared as bytes, so a field lost, added or changed between the record handed to the task and
  // the file shows up, not just a wrong e-mail.
  EXPECT_EQ(test_support::read_file((user_directory() / "UserInfo.bin").string()),
            record().SerializeAsString());
  for (const char* name : {"Profile.bin", "Book.bin", "letters", "xindex_db"})
    EXPECT_TRUE(fs::exists(user_directory() / name)) << name;
  if (!seeded_state().domains[0].users[0].calendars.empty()) {
    EXPECT_TRUE(fs::exists(user_directory() / "calendars"));
  }
  EXPECT_TRUE(fs::is_regular_file(catalogue_record()));
  EXPECT_EQ(log.count("Info", "Backup user (email): \"" + owner_email() + "\""), 1);
}

TEST_F(UserTask, SetChangedEntitiesPlacesMarks) {
  vk_workmail::User user(std::make_shared<vk_workmail::UserContext>(env.context, record()));
  // execute() is not called, so these states come from the flags alone. One flag of the four is
  // true and one state, the mailbox's, stays at none. The false ones leave a mark, which is skip
  // for the profile and the address book but not_found for the calendars.
  user.set_changed_entities({false, false, true, false});
  EXPECT_EQ(user.get_status().profile.state, EState::skip);
  EXPECT_EQ(user.get_status().address_book.state, EState::skip);
  EXPECT_EQ(user.get_status().calendars.state, EState::not_found);
  EXPECT_EQ(user.get_status().mailbox.state, EState::none);
}

TEST_F(UserTask, FailedHandlerIsRecordedAndTheOthersStillRun) {
  fake_workmail::FaultKnob knob;
  knob.method = "Profiles/DumpByUser";
  env.server->add_fault(knob);
  const auto status = back_up(vk_workmail::full_backup);
  EXPECT_TRUE(env.context->get_user_failed());
  EXPECT_EQ(status.profile.state, EState::first_failure);
  EXPECT_EQ(status.address_book.state, EState::success);
  // There are two levels of result: the failed subtree has its own state and raises the context's
  // flag, while the user's overall state is still success and the catalogue record is still
  // written. Code that looks for a failed user must not rely on the overall state.
  EXPECT_EQ(status.state, EState::success);
  EXPECT_TRUE(fs::exists(user_directory() / "Book.bin"));
  EXPECT_TRUE(fs::is_regular_file(catalogue_record()));
}

// The same e-mail twice in a walk: the second task finds its directory made already. A user lost is a
// defect of the backup, full or incremental.
TEST_F(UserTask, TaskFailureRaisesTheFlag) {
  struct Case {
    vk_workmail::EOperation operation;
    const char* warning;
  };
  for (const Case& row : {Case{vk_workmail::full_backup,
                               "virtual void vk_workmail::User::full_backup()"
                               ": Failed to backup user due to: "},
                          Case{vk_workmail::incremental_backup,
                               "virtual void vk_workmail::User::incremental_backup()"
                               ": Failed to incremental backup user due to: "}}) {
    SCOPED_TRACE(row.warning);
    // Both rounds use one context, so the flag left by the first must be cleared, or the second
    // would pass without raising it.
    env.context->set_user_failed(false);
    fs::remove(catalogue_record());
    // Made in advance to play the part of the earlier task with the same e-mail; the task must
    // take an existing directory as an error.
    fs::create_directories(user_directory());
    env.server->clear_request_log();
    back_up(row.operation);
    EXPECT_TRUE(env.context->get_user_failed());
    // The log is not emptied between rounds; the count of one holds because the two operations
    // write different prefixes.
    EXPECT_EQ(log.count("Warning", std::string(row.warning) + "cannot create user directory " +
                                       user_directory().string()),
              1);
    EXPECT_TRUE(env.server->request_log().empty());
    EXPECT_FALSE(fs::exists(catalogue_record()));
    fs::remove_all(user_directory());
  }
}

TEST_F(UserTask, EmailThatIsNotOneFileNameIsRefused) {
  env.context->set_operation(vk_workmail::full_backup);
  backupserver::User bad = record();
  bad.set_email("../escape");
  vk_workmail::User(std::make_shared<vk_workmail::UserContext>(env.context, bad)).execute();
  EXPECT_TRUE(env.context->get_user_failed());
  // Joined below users, the e-mail would give users/../escape, which is escape directly under the
  // tree, so that is where a missed check would leave a directory.
  EXPECT_FALSE(fs::exists(env.tree / "escape"));
}

TEST_F(UserTask, RestoreRoundTrip) {
  back_up(vk_workmail::full_backup);
  ASSERT_FALSE(env.context->get_user_failed()) << log.text();
  // The content is cleared first, so the profile, book and letters found at the end must have come
  // from the restore.
  env.server->modify_state([](fake_workmail::State& state) { fake_workmail::clear_content(state); });
  restore_from(user_directory());
  EXPECT_FALSE(env.context->get_user_failed()) << log.text();
  EXPECT_EQ(log.count("Info", "Restore user (email): \"" + owner_email() + "\""), 1);
  const auto state = env.server->state();
  const auto* user = state.find_user(owner_email());
  ASSERT_NE(user, nullptr);
  ASSERT_TRUE(user->profile.has_value());
  EXPECT_EQ(user->profile->meta, "profile-meta");
  ASSERT_TRUE(user->book.has_value());
  EXPECT_EQ(user->book->meta, "book-meta");
  EXPECT_EQ(user->letters.size(), 2u);
}

TEST_F(UserTask, RestoreWithoutUserRecordRaisesTheFlag) {
  fs::create_directories(user_directory());
  restore_from(user_directory());
  EXPECT_TRUE(env.context->get_user_failed());
  EXPECT_EQ(log.count("Error",
                      "void vk_workmail::User::common_restore(): Failed to restore user due to: "
                      "user data is not found"),
            1);
  EXPECT_TRUE(env.server->request_log().empty());
}

}  // namespace
