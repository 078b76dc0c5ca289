// The upgrade of the module's configuration file (-u): the merge of old, new and update, and the write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "framework_test_support.h"
#include "test_support/log_capture.h"
#include "ts_include/ts_config.h"

namespace {

// A module with its own upgrade hooks.
class UpgradingModule : public TestModule {
 public:
  using TestModule::TestModule;
  std::set<std::string> optional_names;
  std::map<std::string, std::string> defaults;
  // Records the name and flag of each default request, in order, so that tests can see which
  // variables got as far as the default and whether an old configuration was reported.
  std::vector<std::pair<std::string, bool>> default_calls;
  bool is_config_variable_optional(const std::string& name) override {
    return optional_names.count(name) != 0;
  }
  std::string migrate_config_value(const std::string& name, const std::string& old_value) override {
    // Changes the value of one variable only, so "v1" becomes "migrated-v1" and other old values
    // pass through as they are. A merge that skipped this hook would show the bare "v1".
    return name == "renamed" ? "migrated-" + old_value : old_value;
  }
  std::string default_config_value(const std::string& name, bool old_config_present) override {
    // Recorded before the lookup, so requests without a configured default are seen too. Those get
    // an empty string, which the merge treats as no value.
    default_calls.emplace_back(name, old_config_present);
    const auto found = defaults.find(name);
    return found == defaults.end() ? std::string() : found->second;
  }
};

class ConfigUpgrade : public FrameworkTest {
 protected:
  // Builds the options for an upgrade directly, without a command line. The list has the form
  // old:new:update; a part may be empty, but its colon must stay.
  TsModuleOptions options(const std::string& list) {
    TsModuleOptions result;
    result.operation = ModuleOperation::update_config;
    result.configs_list = list;
    return result;
  }
};

// The new file supplies the comments and the variable names, the old one the value: 4 survives
// only in the commented description, and 8 becomes the active setting. The update file is never
// created, which is logged but doesn't fail the upgrade.
TEST_F(ConfigUpgrade, ExampleIsReproducedByteForByte) {
  write_file(path("old.conf"), "threads_number 8\n");
  write_file(path("new.conf"), "# Workers\nthreads_number 4\n");
  test_support::LogCapture log;
  TestModule module(options(path("old.conf") + ":" + path("new.conf") + ":" + path("update.conf")));
  ASSERT_TRUE(module.UpgradeConfig()) << log.all();
  EXPECT_EQ(read_file(path("new.conf")),
            "# Description variables\n"
            "# Workers\n"
            "#threads_number 4\n"
            "#\n"
            "# Variables value\n"
            "threads_number 8\n");
  // The ".old" copy is made from the new file as it was before the rewrite, not from old.conf.
  EXPECT_EQ(read_file(path("new.conf.old")), "# Workers\nthreads_number 4\n");
  EXPECT_TRUE(log.contains("Backup old config to " + path("new.conf.old")));
  EXPECT_TRUE(log.contains("Update configuration file " + path("update.conf") + " doesn't exists"));
  EXPECT_EQ(log.texts("Info").back(), "The module is installed");
}

TEST_F(ConfigUpgrade, ValueComesFromUpdateThenOldThenDefault) {
  ts_config::ConfigFile old_config;
  old_config.set("in_all", "old");
  old_config.set("in_old", "old");
  old_config.set("renamed", "v1");
  old_config.set("only_old", "dropped");
  old_config.add_comment(" old comment, dropped");
  ts_config::ConfigFile new_config;
  // The new configuration decides which names exist, so "only_old" and "unknown" disappear. Its
  // own values are not taken over: "description" must not appear in any of the results below.
  for (const char* name :
       {"in_all", "in_old", "renamed", "with_default", "optional_empty", "mandatory_empty"})
    new_config.set(name, "description");
  ts_config::ConfigFile update;
  // An empty value in the update still wins over "old" and ends the search. It also causes no
  // warning, unlike "mandatory_empty", for which no source has anything.
  update.set("in_all", "");
  update.set("unknown", "dropped");

  test_support::LogCapture log;
  UpgradingModule module;
  module.optional_names = {"optional_empty"};
  module.defaults = {{"with_default", "dflt"}};
  const ts_config::ConfigFile result = module.merge_config_files(old_config, new_config, update);
  std::vector<std::string> variables;
  for (const auto& entity : result)
    if (entity->type() == 1) variables.push_back(entity->to_string());
  // The text of a variable is its name, a blank and its value, so an empty value leaves a trailing
  // blank. "optional_empty" is missing because an optional variable without a value is left out,
  // while a mandatory one is kept empty.
  EXPECT_EQ(variables, (std::vector<std::string>{"in_all ", "in_old old", "renamed migrated-v1",
                                                 "with_default dflt", "mandatory_empty "}));
  EXPECT_EQ(log.texts("Warning"),
            std::vector<std::string>{
                "Variable 'mandatory_empty' is mandatory and has no value. Module cannot be used"});
  for (const auto& call : module.default_calls) EXPECT_TRUE(call.second) << call.first;
}

TEST_F(ConfigUpgrade, WithoutOldAndUpdateEveryVariableIsEmptyAndMandatory) {
  write_file(path("new.conf"), "a 1\nb 2\n");
  test_support::LogCapture log;
  UpgradingModule module(options(":" + path("new.conf") + ":"));
  ASSERT_TRUE(module.UpgradeConfig());
  EXPECT_EQ(read_file(path("new.conf")),
            "# Description variables\n#a 1\n#b 2\n#\n# Variables value\na \nb \n");
  // The two blanks after "file" are intended: the empty file name from the list is printed between
  // them.
  EXPECT_TRUE(log.contains("Old configuration file  doesn't exists. Will use only new configuration file."));
  EXPECT_TRUE(log.contains("Update configuration file  doesn't exists"));
  EXPECT_EQ(log.texts("Warning").size(), 6u) << log.all();  // two load failures, two notes, two variables
  // Without an old configuration the flag must be false, and the names come in the order of the
  // new file. The values 1 and 2 don't prevent the request for a default.
  EXPECT_EQ(module.default_calls, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}}));
}

TEST_F(ConfigUpgrade, WrongShapeOrMissingNewFileFailsBeforeWriting) {
  for (const std::string& list : {std::string("a:b"), std::string("a:b:c:d"), std::string("")}) {
    // Created anew for each list, so the single expected error can't be mixed up with that of the
    // previous shape. The lists have two, four and one parts; three are required.
    test_support::LogCapture log;
    TestModule module(options(list));
    EXPECT_FALSE(module.UpgradeConfig()) << list;
    EXPECT_EQ(log.texts("Error"), std::vector<std::string>{"Incorrect configuration file format"});
  }
  test_support::LogCapture log;
  // This list has the right three parts, so it gets past the shape check and fails on the missing
  // new file instead.
  TestModule module(options(":" + path("missing.conf") + ":"));
  EXPECT_FALSE(module.UpgradeConfig());
  EXPECT_TRUE(log.contains("New configuration file " + path("missing.conf") +
                           " doesn't exists. Merge configuration files impossible."));
}

TEST_F(ConfigUpgrade, FailedWriteIsNoSuccess) {
  // A readable file in a directory nothing can be created in.
  test_support::LogCapture log;
  // No file can be created under /proc, not even by root. A temporary directory without write
  // permission would not stop a test run as root.
  TestModule module(options(":/proc/self/comm:"));
  EXPECT_FALSE(module.UpgradeConfig());
  EXPECT_TRUE(log.contains("Can't save '/proc/self/comm'")) << log.all();
  EXPECT_FALSE(log.contains("The module is installed"));
}

TEST_F(ConfigUpgrade, ResultKeepsTheOldModeAndIsReadableByItsOwnerAtMost) {
  struct Case {
    int old_mode;  // -1: no old configuration
    mode_t expected;
  };
  // In each row with an old file the expected mode is the old one reduced to the owner's read and
  // write bits: 0644 & 0600 gives 0600, and 0400 stays 0400. With no old file it is 0600.
  const std::vector<Case> cases = {{0600, 0600}, {0644, 0600}, {0400, 0400}, {-1, 0600}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.old_mode);
    // The rows share one directory. Removing both files lets the next row write them even after a
    // read-only 0400, and makes sure the last row really has no old.conf.
    boost::filesystem::remove(path("old.conf"));
    boost::filesystem::remove(path("new.conf"));
    if (test.old_mode >= 0) {
      write_file(path("old.conf"), "token secret\n");
      ASSERT_EQ(::chmod(path("old.conf").c_str(), static_cast<mode_t>(test.old_mode)), 0);
    }
    write_file(path("new.conf"), "token\n");
    // Starts the new file wider than any expected result, so the narrower mode must come from the
    // upgrade and not from the umask of the test run.
    ASSERT_EQ(::chmod(path("new.conf").c_str(), 0644), 0);
    TestModule module(options(path("old.conf") + ":" + path("new.conf") + ":"));
    ASSERT_TRUE(module.UpgradeConfig());
    for (const char* name : {"new.conf", "new.conf.old"}) {
      struct stat info {};
      ASSERT_EQ(::stat(path(name).c_str(), &info), 0);
      // The mask drops the file type bits that st_mode also holds. The ".old" copy is expected at
      // 0600 in every row, even when the result itself is 0400.
      EXPECT_EQ(info.st_mode & 07777, std::string(name) == "new.conf" ? test.expected : 0600u) << name;
    }
  }
}

TEST_F(ConfigUpgrade, SecondRunReplacesTheOldCopy) {
  write_file(path("new.conf"), "x 1\n");
  TestModule module(options(":" + path("new.conf") + ":"));
  ASSERT_TRUE(module.UpgradeConfig());
  const std::string after_first = read_file(path("new.conf"));
  ASSERT_TRUE(module.UpgradeConfig());
  // After the first run the copy holds "x 1". It must now hold that run's output, so an upgrade
  // that kept an existing copy would fail here.
  EXPECT_EQ(read_file(path("new.conf.old")), after_first);
}

}  // namespace
