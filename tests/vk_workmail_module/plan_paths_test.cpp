// The restore plan against what the handlers wrote: a user backed up through the domain walk into a
// temporary tree, then every archive path the plan lists for that user must be there, and nothing of a
// kind that the restore parameters choose may be left out of the plan; a chain whose run left a kind out
// is set against the same tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <string>

#include "test_support/handler_support.h"
#include "test_support/log_capture.h"
#include "test_support/walk_support.h"
#include "vk_workmail/domain.h"
#include "vk_workmail_module/restore_checks.h"
#include "vk_workmail_module/restore_planning.h"

namespace {

namespace fs = boost::filesystem;

// After every generated time, so that the backup takes every letter.
constexpr std::int64_t end_time = 1800000000;

// The kind of data each entry of a user directory holds, by the letters of the restore parameters:
// P profile, A personal book, C calendars, M mailbox; U the user record that every plan lists.
const std::map<std::string, char> kind_of_user_entry = {
    {"UserInfo.bin", 'U'}, {"Profile.bin", 'P'}, {"Book.bin", 'A'},
    {"calendars", 'C'},    {"letters", 'M'},     {"xindex_db", 'M'},
};

// One generated user with every kind of data and two common contacts, backed up in full; the catalogue
// in a directory of its own.
class BackedUpUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree where a restore finds it: below the restore directory, under the name archive paths begin
    // with.
    data_tree = fs::path(env.tree.path()) / "vk_workmail";
    fs::create_directory(data_tree);
    env.context->set_serializing_path(data_tree);
    env.context->set_end_ts(end_time);
    env.context->set_meta_info_directory(meta.path());
    env.context->set_threads_number(1);
    vk_workmail::Domain(env.context).execute();
    ASSERT_FALSE(env.context->get_user_failed()) << log.text();
    user_directory = data_tree / "users" / email;
    // The user has data of every kind, and the domain a common book: a plan that leaves out anything
    // cannot pass unseen. The top of the tree holds only what a plan can name.
    for (const auto& [name, kind] : kind_of_user_entry)
      ASSERT_TRUE(fs::exists(user_directory / name)) << name;
    EXPECT_EQ(test_support::entries_of(data_tree), (std::set<std::string>{"contacts", "domain", "users"}));
  }

  // The place of an archive path in the restore directory.
  fs::path in_tree(const std::string& archive_path) const { return fs::path(env.tree.path()) / archive_path; }

  bool listed(const std::list<std::string>& paths, const std::string& archive_path) const {
    return std::find(paths.begin(), paths.end(), archive_path) != paths.end();
  }

  // Every path of the plan is in the tree, and the catalogue finds the tree complete for the user.
  void expect_plan_in_tree(const restore_planning::RestorePlan& plan,
                           const vk_workmail::RestoreParameters& parameters) {
    for (const auto& path : restore_planning::archive_paths(plan))
      EXPECT_TRUE(fs::exists(in_tree(path))) << path;
    const auto selection = restore_planning::selection_of(plan);
    ASSERT_TRUE(selection.users);
    EXPECT_EQ(*selection.users, std::vector<std::string>{email});
    const restore_chain::RecordedRun run{BackupFacts{}, plan, {}, {}, true};
    const restore_chain::Chain chain{{run}, {{meta.path(), {}}}};
    const restore_chain::Deployment deployment = restore_chain::deployment_of(chain);
    EXPECT_EQ(deployment.selection.users, selection.users);
    EXPECT_EQ(restore_checks::check_deployment(env.tree.path(), chain, deployment, parameters), 0u)
        << log.text();
    EXPECT_TRUE(restore_checks::check_recorded_run(data_tree, {meta.path(), {}}, run).empty()) << log.text();
  }

  test_support::LogCapture log;
  test_support::HandlerEnvironment env{test_support::generated_domain(1, 2)};
  test_support::TempDir meta;
  const std::string email = test_support::generated_email(0);
  fs::path data_tree;
  fs::path user_directory;
};

TEST_F(BackedUpUser, PlanWithoutAListNamesWhatTheHandlersWrote) {
  struct Case {
    const char* name;
    std::string kinds;  // the user data chosen, by the letters of kind_of_user_entry
    bool common_book;
  };
  const Case cases[] = {
      {"everything", "PACM", true},        {"no profile", "ACM", true}, {"no personal book", "PCM", true},
      {"no calendars", "PAM", true},       {"no mailbox", "PAC", true}, {"mailboxes only", "M", false},
      {"no data of the users", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vk_workmail::RestoreParameters parameters;
    parameters.restore_profiles = c.kinds.find('P') != std::string::npos;
    parameters.restore_personal_ab = c.kinds.find('A') != std::string::npos;
    parameters.restore_calendars = c.kinds.find('C') != std::string::npos;
    parameters.restore_mailboxes = c.kinds.find('M') != std::string::npos;
    parameters.restore_common_ab = c.common_book;
    std::size_t refused = 0;
    const auto plan = restore_planning::plan_without_list(meta.path(), parameters, &refused);
    EXPECT_EQ(refused, 0u);
    expect_plan_in_tree(plan, parameters);
    const auto paths = get_file_list_full(meta.path(), parameters);
    EXPECT_EQ(paths, restore_planning::archive_paths(plan));

    EXPECT_TRUE(listed(paths, "vk_workmail/domain"));
    EXPECT_EQ(listed(paths, "vk_workmail/contacts"), c.common_book);
    const bool whole_users = listed(paths, "vk_workmail/users");
    // Only a plan of every kind takes the users directory whole; any other one has found the users list.
    EXPECT_EQ(whole_users, c.kinds == "PACM");
    for (const auto& entry : fs::directory_iterator(user_directory)) {
      const std::string name = entry.path().filename().string();
      SCOPED_TRACE(name);
      if (whole_users || listed(paths, "vk_workmail/users/" + email + "/" + name)) continue;
      // Left out of the plan: it must be of a kind the parameters switch off.
      const auto kind = kind_of_user_entry.find(name);
      ASSERT_NE(kind, kind_of_user_entry.end()) << "an entry of no known kind is never restored";
      EXPECT_EQ(c.kinds.find(kind->second), std::string::npos) << "chosen, but not in the plan";
      EXPECT_NE(kind->second, 'U');
    }
  }
}

// A run of a chain that fetched the user but left out a kind that the deployment pushes, while that
// run's backup fetched it: the tree lacks what that backup holds of the kind (a later archive holds only
// what changed since), and the deployment names the run and the kind. A kind that is not pushed is no
// finding.
TEST_F(BackedUpUser, AChainWhoseRunLeftOutAKindItsBackupFetched) {
  const vk_workmail::RestoreParameters every_kind;
  const restore_chain::RecordedRun whole{
      BackupFacts{}, restore_planning::plan_without_list(meta.path(), every_kind), {}, {}, true};
  for (const auto& kind : restore_planning::user_data_kinds) {
    SCOPED_TRACE(kind.key);
    vk_workmail::RestoreParameters without = every_kind;
    without.*kind.chosen = false;
    const restore_chain::RecordedRun left_out{BackupFacts{"d.test", "", 1, 0, 100},
                                              restore_planning::plan_without_list(meta.path(), without),
                                              {},
                                              {},
                                              true};
    const restore_chain::Chain chain{{left_out, whole}, {{meta.path(), {}}, {meta.path(), {}}}};
    const restore_chain::Deployment deployment = restore_chain::deployment_of(chain);
    log.clear();
    EXPECT_EQ(restore_checks::check_deployment(env.tree.path(), chain, deployment, every_kind), 1u)
        << log.text();
    EXPECT_EQ(log.count("Error",
                        "In the restore directory, its run 0 (the full backup of the domain \"d.test\" up "
                        "to 1970-01-01 00:01:40 UTC) did not fetch the " +
                            std::string(kind.name) + " of \"" + email +
                            "\", which the catalogue of that backup records as backed up"),
              1)
        << log.text();
    log.clear();
    EXPECT_EQ(restore_checks::check_deployment(env.tree.path(), chain, deployment, without), 0u)
        << log.text();
  }
}

TEST_F(BackedUpUser, PlanFromAListNamesWhatTheHandlersWrote) {
  test_support::TempDir lists;
  const auto letters = test_support::entries_of(user_directory / "letters");
  ASSERT_FALSE(letters.empty());
  std::string messages = R"({"info": {"type": "list_of_mailbox_messages", "email": ")" + email + "\"}";
  for (const auto& letter : letters) messages += ", \"" + letter + "\": {}";
  messages += "}";
  struct Case {
    const char* name;
    std::string list;
    vk_workmail::EDeploymentScenario scenario;
    std::size_t letter_paths;
  };
  const Case cases[] = {
      {"users", R"({"info": {"type": "list_of_email_users"}, "user": {"email": ")" + email + "\"}}",
       vk_workmail::full_replacement, 0},
      {"letters into a folder", messages, vk_workmail::mailbox_extension_specified_folder, letters.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path list = lists / "entities.json";
    std::ofstream(list.string(), std::ios::trunc) << c.list;
    vk_workmail::RestoreParameters parameters;
    parameters.scenario = c.scenario;
    const auto plan = restore_planning::plan_from_list(list, meta.path(), parameters);
    expect_plan_in_tree(plan, parameters);
    const auto paths = get_file_list_granular(list, meta.path(), parameters);
    EXPECT_EQ(paths, restore_planning::archive_paths(plan));
    std::size_t letter_paths = 0;
    for (const auto& letter : letters)
      letter_paths += listed(paths, "vk_workmail/users/" + email + "/letters/" + letter) ? 1 : 0;
    EXPECT_EQ(letter_paths, c.letter_paths);
    EXPECT_TRUE(listed(paths, "vk_workmail/users/" + email + "/UserInfo.bin"));
  }
}

}  // namespace
