// The work file names of an operation, shell escaping, the agent's list file and the agent's contract
// constants.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "framework_test_support.h"
#include "module_framework/tsfd_agent.h"
#include "test_support/log_capture.h"

namespace {

// Only the archive file depends on autonomous mode, which adds ".tsfd" to its path; the paths of
// the snapshot directory, its contents and the snapshot file must come out the same both ways.
TEST(WorkFileNames, FollowTheArchiveNameInTheTemporaryDirectory) {
  struct Case {
    bool autonomous;
    std::string archive_file;
  };
  for (const Case& c : {Case{false, "/t/a_full_1"}, Case{true, "/t/a_full_1.tsfd"}}) {
    TsModuleOptions options;
    options.tmp_operation_directory = "/t";
    options.archive_name = "a_full_1";
    options.autonomous = c.autonomous;
    TestModule module(options);
    SCOPED_TRACE(c.autonomous ? "autonomous" : "not autonomous");
    EXPECT_EQ(module.archive_file_path(), c.archive_file);
    EXPECT_EQ(module.snapshot_directory_path(), "/t/a_full_1.snap_dir");
    EXPECT_EQ(module.leveldb_directory_path(), "/t/a_full_1.snap_dir/leveldb");
    EXPECT_EQ(module.meta_file_path(), "/t/a_full_1.snap_dir/a_full_1.meta");
    EXPECT_EQ(module.snapshot_file_path(), "/t/a_full_1.snap");
    EXPECT_EQ(module.cd_prefix(), "cd ");
  }
}

TEST(WorkFileNames, ReferenceSnapshotDirectoryIsLoggedAtDebug) {
  test_support::LogCapture log;
  TestModule module;
  EXPECT_EQ(module.reference_snapshot_directory_path(), "");
  module.reference_snapshot_directory = "/t/ref.snap_dir";
  EXPECT_EQ(module.reference_snapshot_directory_path(), "/t/ref.snap_dir");
  // back() picks the line of the latest call, made after the directory was set. The expected text
  // spells std::string as libstdc++ does in a function signature, so a changed signature alters
  // it.
  EXPECT_EQ(
      log.texts("Debug").back(),
      "std::__cxx11::string TsModuleUniversal::reference_snapshot_directory_path() const : /t/ref.snap_dir");
}

TEST(EscapeShellString, EscapesExactlyTheShellSpecialCharacters) {
  const std::string special = " \\'\"@^*?[]{}><|;&$!()`~#:.%";
  // Guards the literal itself: if a character were lost among its escapes, the loop below would
  // still pass while testing fewer than 27.
  ASSERT_EQ(special.size(), 27u);
  TestModule module;
  for (char c : special) {
    std::string text(1, c);
    module.escape_shell_string(text);
    EXPECT_EQ(text, std::string("\\") + c) << "character " << c;
  }
  struct Case {
    std::string input;
    std::string expected;
  };
  // Text between special characters stays as it is: two backslashes become four, the empty string
  // stays empty, and the bytes of multi-byte UTF-8 letters get no backslash.
  const std::vector<Case> cases = {
      {"a b.c", "a\\ b\\.c"},
      {"", ""},
      {"plain/path-with_=+,09AZaz", "plain/path-with_=+,09AZaz"},
      {"\\\\", "\\\\\\\\"},
      {"\xd0\xb8\xd0\xbc\xd1\x8f", "\xd0\xb8\xd0\xbc\xd1\x8f"},
      {"it's $HOME", "it\\'s\\ \\$HOME"},
  };
  for (const Case& c : cases) {
    std::string text = c.input;
    module.escape_shell_string(text);
    EXPECT_EQ(text, c.expected) << c.input;
  }
}

// Runs the escaped value through a real shell. printf repeats its format for each argument, so a
// value split at a blank would show extra bars: "a b" would print "a|b|" in place of "a b|". An
// unescaped $(echo x) would be replaced by its output.
TEST(EscapeShellString, EveryValueReachesTheShellAsOneWord) {
  TestModule module;
  const std::string value = " \\'\"@^*?[]{}><|;&$!()`~#:.% a\"b'c $(echo x) `id`";
  std::string word = value;
  module.escape_shell_string(word);
  std::string output;
  ASSERT_EQ(run_command("printf '%s|' " + word, &output), 0);
  EXPECT_EQ(output, value + "|");
}

class ListFile : public FrameworkTest {};

TEST_F(ListFile, NewListHasTheHeaderAndRecordsInKeyOrder) {
  test_support::LogCapture log;
  TestModule module;
  const std::string list = path("a.tsfd.list");
  // The map sorts by key, so /t/a is written before /t/b although it is listed second here.
  const std::map<std::string, std::string> records = {{"/t/b", "second"}, {"/t/a", "vk_workmail"}};
  ASSERT_TRUE(module.add_to_tsfd_list_file(list, records, false));
  EXPECT_EQ(read_file(list), "TSFD file list:\n   /t/a : vk_workmail\n   /t/b : second\n");
  // Each line of the file is also logged at Info, header included, without the three blanks that
  // indent a record in the file.
  EXPECT_EQ(log.texts("Info"),
            (std::vector<std::string>{"Adding record to tsfd file list: TSFD file list:",
                                      "Adding record to tsfd file list: /t/a : vk_workmail",
                                      "Adding record to tsfd file list: /t/b : second"}));
}

TEST_F(ListFile, AppendAndTruncate) {
  TestModule module;
  const std::string list = path("l");
  // Appending to a missing file makes it without the header.
  ASSERT_TRUE(module.add_to_tsfd_list_file(list, {{"/x", "y"}}, true));
  EXPECT_EQ(read_file(list), "   /x : y\n");
  ASSERT_TRUE(module.add_to_tsfd_list_file(list, {{"/z", "w"}}, true));
  EXPECT_EQ(read_file(list), "   /x : y\n   /z : w\n");
  // Without append the content is replaced.
  ASSERT_TRUE(module.add_to_tsfd_list_file(list, {{"/n", "m"}}, false));
  EXPECT_EQ(read_file(list), "TSFD file list:\n   /n : m\n");
  ASSERT_TRUE(module.add_to_tsfd_list_file(list, {}, false));
  EXPECT_EQ(read_file(list), "TSFD file list:\n");
}

TEST_F(ListFile, UnopenablePathFails) {
  test_support::LogCapture log;
  TestModule module;
  // A directory cannot be opened as a file for writing, so the open fails even for root.
  EXPECT_FALSE(module.add_to_tsfd_list_file(dir_.string(), {{"/x", "y"}}, false));
  ASSERT_FALSE(log.texts("Error").empty());
  EXPECT_NE(log.texts("Error").back().find(": can't create tsfd list file"), std::string::npos);
}

TEST_F(ListFile, RecordWithControlCharacterIsRefusedAndNothingWritten) {
  TestModule module;
  const std::string list = path("l");
  // One bad record at a time. The line feed in the first key would otherwise add a line that reads
  // like a record of its own, "/etc : etc".
  for (const auto& record :
       std::map<std::string, std::string>{{"/x\n   /etc : etc", "y"}, {"/x", "y\r"}, {"/x\t", "y"}}) {
    test_support::LogCapture log;
    EXPECT_FALSE(module.add_to_tsfd_list_file(list, {record}, false));
    EXPECT_FALSE(boost::filesystem::exists(list));
    EXPECT_EQ(log.texts("Error").size(), 1u);
  }
}

// Spells the values out as literals, so that changing a constant fails here. Progress lines are
// matched case-sensitively, so "packed: 10%" is not one. The agent's exit code for a restore
// failure is 2, while the module's is 22.
TEST(TransferAgent, ContractConstants) {
  EXPECT_EQ(tsfd_agent::executable_path(), ts_paths::bin_dir() + "/tsfd");
  EXPECT_STREQ(tsfd_agent::pid_line_prefix, "TSFD PID: ");
  EXPECT_TRUE(tsfd_agent::is_progress_line("Packed: 10%"));
  EXPECT_TRUE(tsfd_agent::is_progress_line("Unpacked: 1 file"));
  EXPECT_TRUE(tsfd_agent::is_progress_line("Transferred: 5 MB"));
  EXPECT_FALSE(tsfd_agent::is_progress_line("packed: 10%"));
  EXPECT_FALSE(tsfd_agent::is_progress_line("TSFD PID: 12"));
  EXPECT_EQ(tsfd_agent::exit_success, 0);
  EXPECT_EQ(tsfd_agent::exit_error, 1);
  EXPECT_EQ(tsfd_agent::exit_restore_failure, 2);
  EXPECT_EQ(tsfd_agent::exit_defect, 100);
  EXPECT_EQ(tsfd_agent::module_exit_restore_failure, 22);
}

}  // namespace
