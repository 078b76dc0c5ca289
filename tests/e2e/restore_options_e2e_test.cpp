// Option -o of the real executable: the restore options for the backup system's user interface.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>

#include "test_support/module_process.h"

namespace {

// Runs the real executable with -o under a temporary root that holds nothing but empty etc and log
// directories, and compares the exit code, standard output and standard error with fixed values.
// The output is compared whole, not searched, so a changed default, a moved line or an extra blank
// fails the test.
TEST(RestoreOptionsRun, PrintsTheTenOptionsWithoutAConfiguration) {
  test_support::TempDir work;
  const std::string root = work.path() + "/root";
  boost::filesystem::create_directories(root + "/etc");
  boost::filesystem::create_directories(root + "/log");
  const auto result = e2e::run_program(VK_WORKMAIL_MODULE_PATH, {"-o"}, {{"VODUVUVA_ROOT", root}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A line is made of name, type, default and description, closed by a colon. An empty default
  // leaves two colons side by side, as in "integer ::Number", and the choices of a name are joined
  // by ##SEP##.
  EXPECT_EQ(result.out,
            "set_threads_number: bool :false:If enabled value of the 'threads_number' option will be used at "
            "restore:\n"
            "threads_number: integer ::Number of threads for uploading data to VK WorkMail:\n"
            "restore_profiles: bool :true:Invoke this option to restore profiles:\n"
            "restore_mailboxes: bool :true:Invoke this option to restore mailboxes:\n"
            "restore_calendars: bool :true:Invoke this option to restore calendars:\n"
            "restore_personal_ab: bool :true:Invoke this option to restore personal address books:\n"
            "restore_common_ab: bool :true:Invoke this option to restore common address books:\n"
            "deployments_scenario: name :full_replacement##SEP##mailbox_replacement_original_user##SEP##"
            "mailbox_replacement_specified_user##SEP##mailbox_extension_specified_folder:This option defines "
            "deployment scenario:\n"
            "another_user_email: text ::For granular deployment scenarios:\n"
            "catalog_for_letters: text ::For granular deployment scenarios:\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace
