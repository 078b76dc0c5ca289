// Restore planning through the module's hooks: the agent's restore list, the context made for the
// deployment, the refusals, and the data that the deployment leaves out.
#include "vk_workmail_module/restore_planning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "test_support/restore_list_entries.h"
#include "vk_workmail/catalogue.h"
#include "vk_workmail_module/module.h"
#include "vk_workmail_module/restore_parameters.h"

namespace {

namespace fs = boost::filesystem;
using Lines = std::vector<std::string>;

// A module in the state the framework leaves it in before calling before_restore: the module
// parameters parsed, the reference snapshot unpacked, the restore directory named, and a list given
// with -f that the planning must replace.
class RestoreRun : public TsModuleVkWorkmail {
 public:
  RestoreRun(const std::string& params, const std::string& granular_list,
             const std::string& reference_directory, const std::string& restore_directory)
      : TsModuleVkWorkmail(options_for(params, granular_list, restore_directory)) {
    parce_param_string();
    reference_snapshot_directory = reference_directory;
  }
  const TsModuleOptions& options() const { return options_; }
  bool defect() const { return defect_flag; }

 private:
  static TsModuleOptions options_for(const std::string& params, const std::string& granular_list,
                                     const std::string& restore_directory) {
    TsModuleOptions options;
    options.operation = ModuleOperation::restore;
    options.module_params = params;
    options.granular_entities = granular_list;
    options.granular_list = "/caller/given/list";
    options.tmp_operation_directory = restore_directory;
    return options;
  }
};

constexpr const char* mailboxes_only =
    "restore_profiles:no,restore_calendars:no,restore_personal_ab:no,restore_common_ab:no";

using restore_entries::joined;
using restore_entries::user_entries;
const Lines& domain = restore_entries::domain_entry;
const Lines& contacts = restore_entries::contacts_entry;
const Lines& all_users = restore_entries::users_entry;

Lines read_lines(const fs::path& file) {
  std::ifstream in(file.string());
  Lines lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << file;
}

class RestorePlanning : public ::testing::Test {
 protected:
  void SetUp() override {
    reference_ = dir_ / "ref.snap_dir";
    restore_ = dir_ / "77.rest";
    fs::create_directories(reference_);
    fs::create_directories(restore_);
    // The snapshot of a full backup.
    write_text(reference_ / "info.json",
               R"({"domain":"x.test","operation":1,"start_ts":0,"end_ts":100,"host":"h:1"})");
  }

  // "users.txt" of the backup in the reference snapshot directory.
  void write_users(const std::vector<std::string>& emails) {
    std::list<backupserver::User> users;
    for (const auto& email : emails) users.emplace_back().set_email(email);
    ASSERT_TRUE(vk_workmail::save_user_list(users, reference_));
  }

  // The granular recovery list, or no -g for nullptr.
  std::string granular(const char* json) {
    if (json == nullptr) return std::string();
    const fs::path file = dir_ / "entities.json";
    write_text(file, json);
    return file.string();
  }

  RestoreRun run(const std::string& params, const std::string& granular_list) {
    return RestoreRun(params, granular_list, reference_.string(), restore_.string());
  }

  fs::path list_file() const { return reference_ / "granular_list.tsfdlist"; }

  test_support::TempDir dir_;
  fs::path reference_;
  fs::path restore_;
};

TEST_F(RestorePlanning, RestoreListAndContextOfEachScenario) {
  struct Case {
    const char* name;
    std::string params;
    const char* list;                               // the -g list; nullptr: none
    std::optional<std::vector<std::string>> users;  // "users.txt"; nullopt: none
    Lines paths;
    vk_workmail::EOperation operation;
    std::vector<std::string> log_lines;  // pieces of log lines, each with its level
  };
  const std::string users_a_b = R"({"info": {"type": "list_of_email_users"},
      "user": {"email": "b@x.test"}, "foo": {"email": "f@x.test"}, "user": "plain", "user": {"email": "a@x.test"}})";
  const Case cases[] = {
      {"defaults fetch the whole tree",
       "",
       nullptr,
       std::vector<std::string>{"a@x.test"},
       joined({domain, contacts, all_users}),
       vk_workmail::full_restore,
       {}},
      {"mailboxes only, users of users.txt in its order",
       mailboxes_only,
       nullptr,
       std::vector<std::string>{"b@x.test", "a@x.test"},
       joined({domain, user_entries("a@x.test", "M"), user_entries("b@x.test", "M")}),
       vk_workmail::full_restore,
       {}},
      {"profiles and books off",
       "restore_profiles:no,restore_personal_ab:false",
       nullptr,
       std::vector<std::string>{"a@x.test"},
       joined({domain, contacts, user_entries("a@x.test", "CM")}),
       vk_workmail::full_restore,
       {}},
      {"without users.txt the whole users tree",
       "restore_profiles:no",
       nullptr,
       std::nullopt,
       joined({domain, contacts, all_users}),
       vk_workmail::full_restore,
       {"Warning: Users list not found. Will restored all data\n"}},
      {"user list in file order, other members skipped",
       "",
       users_a_b.c_str(),
       std::nullopt,
       joined({domain, user_entries("b@x.test", "PACM"), user_entries("a@x.test", "PACM"), contacts}),
       vk_workmail::full_restore,
       {"Info: Will be restored \"2\" users\n", "Debug: Skip child \"foo\"\n",
        "Debug: Skip child \"user\"\n"}},
      {"user list that names no user",
       "restore_common_ab:no",
       R"({"info": {"type": "list_of_email_users"}, "user": "plain"})",
       std::nullopt,
       domain,
       vk_workmail::full_restore,
       {"Warning: void {anonymous}::add_users_for_granular_restore(std::__cxx11::list<std::__cxx11::basic_"
        "string<char> >&, const ptree&, const vk_workmail::RestoreParameters&): The granular recovery list "
        "names no user: no user is restored\n",
        "Info: Will be restored \"0\" users\n"}},
      {"user list without the common book",
       "restore_common_ab:no",
       R"({"info": {"type": "list_of_email_users"}, "user": {"email": "a@x.test"}})",
       std::nullopt,
       joined({domain, user_entries("a@x.test", "PACM")}),
       vk_workmail::full_restore,
       {}},
      {"mailboxes into the same users",
       std::string(mailboxes_only) + ",deployments_scenario:mailbox_replacement_original_user",
       R"({"info": {"type": "list_of_email_users"}, "user": {"email": "a@x.test"}, "user": {"email": "c@x.test"}})",
       std::nullopt,
       joined({domain, user_entries("a@x.test", "M"), user_entries("c@x.test", "M")}),
       vk_workmail::granular_restore,
       {}},
      {"a mailbox into another user",
       std::string(mailboxes_only) +
           ",deployments_scenario:mailbox_replacement_specified_user,another_user_email:d@x.test",
       R"({"info": {"type": "list_of_email_users"}, "user": {"email": "a@x.test"}})",
       std::nullopt,
       joined({domain, user_entries("a@x.test", "M")}),
       vk_workmail::granular_restore,
       {"Info: Will be restored \"1\" users\n"}},
      {"letters into a folder of another user",
       std::string(mailboxes_only) + ",deployments_scenario:mailbox_extension_specified_folder"
                                     ",another_user_email:d@x.test,catalog_for_letters:Restored/2024",
       R"({"info": {"type": "list_of_mailbox_messages", "email": "u@x.test"},
           "a": {}, "b": "", "c": "x", "d": [1], "n": 5, "z": null})",
       std::nullopt,
       joined(
           {domain, Lines{"vk_workmail/users/u@x.test/UserInfo.bin", "vk_workmail/users/u@x.test/letters/a",
                          "vk_workmail/users/u@x.test/letters/b", "vk_workmail/users/u@x.test/letters/d"}}),
       vk_workmail::granular_restore,
       {"Debug: Skip child \"info\"\n", "Debug: Skip child \"c\"\n", "Debug: Skip child \"n\"\n",
        "Debug: Skip child \"z\"\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(reference_ / vk_workmail::users_list_file_name);
    if (c.users) write_users(*c.users);
    test_support::LogCapture log;
    RestoreRun module = run(c.params, granular(c.list));
    ASSERT_TRUE(module.before_restore()) << log.text();
    EXPECT_EQ(module.options().granular_list, list_file().string());
    EXPECT_EQ(read_lines(list_file()), joined({Lines{"TSFD file list:"}, c.paths}));
    ASSERT_TRUE(module.get_context());
    EXPECT_EQ(module.get_context()->get_operation(), c.operation);
    EXPECT_EQ(log.count("Error", ""), 0) << log.text();
    for (const auto& line : c.log_lines) EXPECT_TRUE(log.contains("] " + line)) << line << "\n" << log.text();
  }
}

// Nothing is planned, no list is written and no context is made; each refusal names its reason.
TEST_F(RestorePlanning, RefusedPlans) {
  const std::string specified =
      std::string(mailboxes_only) +
      ",deployments_scenario:mailbox_replacement_specified_user,another_user_email:d@x.test";
  const std::string extension = std::string(mailboxes_only) +
                                ",deployments_scenario:mailbox_extension_specified_folder"
                                ",another_user_email:d@x.test,catalog_for_letters:Restored";
  const std::string long_name(256, 'l');
  const std::string long_letter =
      R"({"info": {"type": "list_of_mailbox_messages", "email": "u@x.test"}, ")" + long_name + R"(": {}})";
  const std::string component = "it must be one path component";
  const std::string exception = "Exception occurred while preparing TSFD file list: ";
  struct Case {
    const char* name;
    std::string params;
    std::string list;  // the -g list; empty: none
    std::optional<std::vector<std::string>> users;
    std::vector<std::string> errors;  // pieces of Error lines, each in a line of its own
  };
  const Case cases[] = {
      {"two users into one",
       specified,
       R"({"info": {"type": "list_of_email_users"}, "user": {"email": "a@x.test"}, "user": {"email": "b@x.test"}})",
       std::nullopt,
       {"Chosen scenario - \"mailbox_replacement_specified_user\", but there was selected more then one "
        "user.",
        exception + "was selected more then one user"}},
      {"no user into one",
       specified,
       R"({"info": {"type": "list_of_email_users"}, "other": {}})",
       std::nullopt,
       {exception + "was selected more then one user"}},
      {"e-mail leading out",
       "",
       R"({"info": {"type": "list_of_email_users"}, "user": {"email": "../../etc"}})",
       std::nullopt,
       {"add_users_for_granular_restore", "Refused e-mail \"../../etc\": " + component}},
      {"e-mail with a slash",
       "",
       R"({"info": {"type": "list_of_email_users"}, "user": {"email": "a/b@x.test"}})",
       std::nullopt,
       {"Refused e-mail \"a/b@x.test\": " + component, exception + "e-mail is not one path component"}},
      {"e-mail with a line feed",
       "",
       R"({"info": {"type": "list_of_email_users"}, "user": {"email": "a\n@x.test"}})",
       std::nullopt,
       {"Refused e-mail \"a\\x0A@x.test\": "}},
      {"empty e-mail",
       "",
       R"({"info": {"type": "list_of_email_users"}, "user": {"email": ""}})",
       std::nullopt,
       {"Refused e-mail \"\": "}},
      {"letter name of the parent",
       extension,
       R"({"info": {"type": "list_of_mailbox_messages", "email": "u@x.test"}, "ok": {}, "..": {}})",
       std::nullopt,
       {"add_letters_for_granular_restore", "Refused letter name \"..\": " + component}},
      {"letter name too long",
       extension,
       long_letter,
       std::nullopt,
       {"Refused letter name \"" + long_name + "\""}},
      {"letters of the current directory",
       extension,
       R"({"info": {"type": "list_of_mailbox_messages", "email": "."}, "a": {}})",
       std::nullopt,
       {"Refused e-mail \".\": "}},
      {"not JSON", "", "{\"info\": ", std::nullopt, {exception}},
      {"a user without e-mail",
       "",
       R"({"info": {"type": "list_of_email_users"}, "user": {"name": "a"}})",
       std::nullopt,
       {exception + "No such node (email)"}},
      {"letters of nobody",
       extension,
       R"({"info": {"type": "list_of_mailbox_messages"}, "a": {}})",
       std::nullopt,
       {exception + "No such node (email)"}},
      {"scenario rules refuse",
       "deployments_scenario:mailbox_replacement_original_user",
       R"({"info": {"type": "list_of_email_users"}, "user": {"email": "a@x.test"}})",
       std::nullopt,
       {"but was selected not only 'restore_mailboxes' parameter",
        "virtual bool TsModuleVkWorkmail::before_restore(): Incorrect restore parameters"}},
      {"scenario needs a list",
       extension,
       "",
       std::nullopt,
       {"cannot be used without a granular recovery list", "before_restore(): Incorrect restore parameters"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(reference_ / vk_workmail::users_list_file_name);
    if (c.users) write_users(*c.users);
    test_support::LogCapture log;
    RestoreRun module = run(c.params, c.list.empty() ? std::string() : granular(c.list.c_str()));
    EXPECT_FALSE(module.before_restore());
    EXPECT_FALSE(fs::exists(list_file()));
    EXPECT_FALSE(module.get_context());
    for (const auto& piece : c.errors) EXPECT_EQ(log.count("Error", piece), 1) << piece << "\n" << log.text();
  }
}

// "users.txt" lists every user that the backup queued, also one whose e-mail it could not store: such
// a user is left out with an Error line that names it, the restore goes on with the others and ends
// incomplete.
TEST_F(RestorePlanning, UsersListEntriesThatAreNoFileNamesAreLeftOut) {
  write_users({"a@x.test", "../x", "bad/evil@x.test", "b@x.test"});
  test_support::LogCapture log;
  RestoreRun module = run("restore_profiles:no", "");
  ASSERT_TRUE(module.before_restore()) << log.text();
  EXPECT_EQ(read_lines(list_file()),
            joined({Lines{"TSFD file list:"}, domain, contacts, user_entries("a@x.test", "ACM"),
                    user_entries("b@x.test", "ACM")}));
  for (const char* email : {"\"../x\": ", "\"bad/evil@x.test\": "}) {
    EXPECT_EQ(log.count("Error",
                        "get_file_list_full(const boost::filesystem::path&, const "
                        "vk_workmail::RestoreParameters&): Refused e-mail of the users list " +
                            std::string(email) + "it must be one path component"),
              1)
        << log.text();
  }
  EXPECT_TRUE(module.defect());
  EXPECT_TRUE(module.get_context());

  write_users({"a@x.test"});
  RestoreRun clean = run("restore_profiles:no", "");
  ASSERT_TRUE(clean.before_restore());
  EXPECT_FALSE(clean.defect());
}

TEST_F(RestorePlanning, MissingReferenceSnapshotOrGranularList) {
  {
    test_support::LogCapture log;
    RestoreRun module("", "", "", restore_.string());
    EXPECT_FALSE(module.before_restore());
    EXPECT_EQ(
        log.count("Error", "Exception occurred while preparing TSFD file list: meta info path is empty\n"), 1)
        << log.text();
  }
  {
    test_support::LogCapture log;
    const fs::path missing = dir_ / "missing.json";
    RestoreRun module = run("", missing.string());
    EXPECT_FALSE(module.before_restore());
    EXPECT_EQ(log.count("Error", ": Can't open entities description file \"" + missing.string() +
                                     "\", errno: No such file or directory\n"),
              1)
        << log.text();
    EXPECT_EQ(log.count("Error",
                        "Exception occurred while preparing TSFD file list: can't open file with entities\n"),
              1)
        << log.text();
  }
}

// The list is read without waiting on a FIFO, only from a regular file, and only up to its size cap.
TEST_F(RestorePlanning, GranularListMustBeASmallRegularFile) {
  const fs::path fifo = dir_ / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = dir_ / "large.json";
  write_text(large, "{");
  fs::resize_file(large, restore_planning::max_granular_list_bytes + 1);  // sparse: nothing is written
  struct Case {
    fs::path file;
    std::string error;
  };
  const Case cases[] = {
      {fifo, "is not a regular file"},
      {dir_.path(), "is not a regular file"},
      {large, "is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    test_support::LogCapture log;
    RestoreRun module = run("", c.file.string());
    EXPECT_FALSE(module.before_restore());
    EXPECT_EQ(log.count("Error", ": Entities description file \"" + c.file.string() + "\" " + c.error), 1)
        << log.text();
    EXPECT_FALSE(fs::exists(list_file()));
  }
}

// A restore without deployment writes the agent's list but makes no context, so nothing is pushed.
TEST_F(RestorePlanning, WithoutDeploymentTheListIsWrittenAndNothingIsDeployed) {
  test_support::LogCapture log;
  RestoreRun module = run("without_deployment_restore:yes", "");
  ASSERT_TRUE(module.before_restore()) << log.text();
  EXPECT_EQ(read_lines(list_file()), joined({Lines{"TSFD file list:"}, domain, contacts, all_users}));
  EXPECT_FALSE(module.get_context());
  EXPECT_FALSE(module.deployment(false));
  EXPECT_EQ(log.count("Error", "virtual bool TsModuleVkWorkmail::deployment(const bool&): Context not set\n"),
            1)
      << log.text();
}

// What the unpacked snapshot holds at the list's place is replaced: never written through a link, and
// an entry that cannot be replaced fails the planning.
TEST_F(RestorePlanning, RestoreListReplacesWhatIsInItsPlace) {
  const fs::path outside = dir_ / "outside.txt";
  write_text(outside, "keep me");
  fs::create_symlink(outside, list_file());
  {
    test_support::LogCapture log;
    RestoreRun module = run("", "");
    ASSERT_TRUE(module.before_restore()) << log.text();
  }
  EXPECT_FALSE(fs::is_symlink(list_file()));
  EXPECT_EQ(read_lines(list_file()).size(), 4u);
  EXPECT_EQ(read_lines(outside), Lines{"keep me"});

  fs::remove(list_file());
  fs::create_directories(list_file() / "inside");
  test_support::LogCapture log;
  RestoreRun module = run("", "");
  EXPECT_FALSE(module.before_restore());
  EXPECT_EQ(
      log.count("Error", "virtual bool TsModuleVkWorkmail::before_restore(): Can't open TSFD file list: "), 1)
      << log.text();
  EXPECT_FALSE(module.get_context());
}

// What a deployment walks is what the plan had the agent fetch: the users of a users list, each once in
// list order, or for the whole users tree those of the backup's users list; chosen letters only from a
// letters list.
TEST_F(RestorePlanning, DeployedSelectionOfThePlan) {
  const std::string letters = std::string(mailboxes_only) +
                              ",deployments_scenario:mailbox_extension_specified_folder"
                              ",another_user_email:d@x.test,catalog_for_letters:Restored";
  struct Case {
    const char* name;
    std::string params;
    const char* list;  // the -g list; nullptr: none
    std::optional<std::vector<std::string>> users_list;
    std::optional<Lines> users;
    std::optional<std::set<std::string>> letters;
    std::size_t refused;
  };
  const Case cases[] = {
      {"whole tree: the users of the users list", "", nullptr,
       std::vector<std::string>{"b@x.test", "a@x.test", "bad/evil@x.test"}, Lines{"a@x.test", "b@x.test"},
       std::nullopt, 1},
      {"whole tree without a users list: every directory", "", nullptr, std::nullopt, std::nullopt,
       std::nullopt, 0},
      {"listed users in list order, each once", "",
       R"({"info": {"type": "list_of_email_users"}, "user": {"email": "c@x.test"},
           "user": {"email": "a@x.test"}, "user": {"email": "c@x.test"}})",
       std::nullopt, Lines{"c@x.test", "a@x.test"}, std::nullopt, 0},
      {"chosen letters", letters,
       R"({"info": {"type": "list_of_mailbox_messages", "email": "u@x.test"}, "b": {}, "a": {}})",
       std::nullopt, Lines{"u@x.test"}, std::set<std::string>{"a", "b"}, 0},
      {"no letter chosen: none is pushed", letters,
       R"({"info": {"type": "list_of_mailbox_messages", "email": "u@x.test"}})", std::nullopt,
       Lines{"u@x.test"}, std::set<std::string>{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(reference_ / vk_workmail::users_list_file_name);
    if (c.users_list) write_users(*c.users_list);
    test_support::LogCapture log;
    const RestoreRun module = run(c.params, "");
    const vk_workmail::RestoreParameters parameters = get_restore_parameters(module);
    std::size_t refused = 0;
    const auto plan = c.list == nullptr
                          ? restore_planning::plan_without_list(reference_, parameters, &refused)
                          : restore_planning::plan_from_list(granular(c.list), reference_, parameters);
    const auto selection = restore_planning::selection_of(plan);
    EXPECT_EQ(selection.users, c.users);
    EXPECT_EQ(selection.letters, c.letters);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(log.count("Error", "Refused e-mail of the users list \"bad/evil@x.test\""), c.refused);
  }
}

}  // namespace
