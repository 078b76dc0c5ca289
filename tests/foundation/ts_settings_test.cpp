// The system settings: the log file path, the database and SSL settings, and the task files written
// owner-only.
#include "ts_include/ts_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "test_support/root.h"
#include "ts_include/ts_config.h"
#include "ts_include/ts_machine_crypt.h"
#include "ts_include/ts_paths.h"

namespace {

namespace fs = boost::filesystem;
namespace id = voduvuva_common::database_setting_id;
using test_support::log_messages;
using test_support::read_file;
using test_support::TempRoot;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how the settings file under the installation root becomes a log file path, a table of
// database settings and connection strings, and how task files are written and deleted. The
// fixture gives each test its own temporary root; a test writes the settings file there and then
// calls the readers, which find it through ts_paths. Wrong settings surface as an exception, a
// missing file in the log path lookup ends the process, and task file failures show up as
// warnings, so those tests capture the log around the calls.
const std::string required_lines = "dbname mail\nuser backup\npassword pw\nhost db.local\nport 5432\n";

class SystemSettings : public ::testing::Test {
 protected:
  void write_settings(const std::string& content) { write_file(ts_paths::system_config_path(), content); }
  // The message of the exception that reading the settings throws, empty when there is none.
  std::string reading_error() {
    // Other exception types are not caught, so they fail the test instead of passing as an empty
    // message.
    try {
      voduvuva_common::read_database_settings();
    } catch (const ts_config::WrongConfigException& error) {
      return error.what();
    }
    return std::string();
  }

  // Must exist before a path is asked for, since the ts_paths functions resolve under it. A new
  // fixture object, and so a new root, is made for each test.
  TempRoot root_;
};

TEST_F(SystemSettings, LogFilePath) {
  struct Case {
    std::string content;
    std::string path;
  };
  // The last uncommented line with a value wins. A missing line or one without a value gives the
  // default path, and blanks around the key and the value are trimmed.
  const std::vector<Case> cases{
      {"dbname x\n", ts_paths::system_log_path()},
      {"logfile\n", ts_paths::system_log_path()},
      {"logfile /var/log/first.log\n# logfile /commented\nlogfile /var/log/second.log\n",
       "/var/log/second.log"},
      {"  logfile\t/var/log/tab.log  \n", "/var/log/tab.log"},
  };
  for (const Case& c : cases) {
    write_settings(c.content);
    EXPECT_EQ(ts_utils_common::get_log_file_path(), c.path) << c.content;
  }
}

TEST_F(SystemSettings, LogFilePathWithoutTheFileEndsTheProcess) {
  // No settings file is written here, so the lookup fails. The pattern leaves the directory open
  // because the child's root has another name than the parent's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the test anew, under a root of its own.
  EXPECT_EXIT(ts_utils_common::get_log_file_path(), ::testing::ExitedWithCode(1),
              "^Can't open config file: /.*/etc/config\\.file\n$");
}

TEST_F(SystemSettings, DatabaseSettingsAsRead) {
  // One blank or tab ends the key and the rest is the value, so "user  spaced" with two blanks
  // gives " spaced". The second host line replaces the first, and the unknown key is passed over.
  write_settings(
      "# dbname commented\n"
      "dbname\tmail\n"
      "user  spaced\n"
      "password pw\n"
      "host old\n"
      "host db.local\n"
      "port 5432\n"
      "sslmode verify-full\n"
      "who-is-primary-server one\n"
      "other key\n");
  const voduvuva_common::database_settings settings = voduvuva_common::read_database_settings();
  // The table holds every known setting, not just those read: the file names 7 of the 11 and the
  // others stay empty.
  ASSERT_EQ(settings.size(), 11u);
  EXPECT_EQ(settings.at(id::dbname).value, "mail");
  EXPECT_EQ(settings.at(id::user).value, " spaced");
  EXPECT_EQ(settings.at(id::host).value, "db.local");
  EXPECT_EQ(settings.at(id::port).value, "5432");
  EXPECT_EQ(settings.at(id::sslmode).value, "verify-full");
  EXPECT_EQ(settings.at(id::who_is_primary_server).value, "one");
  EXPECT_EQ(settings.at(id::who_is_secondary_server).value, "");
  // The key includes its separating blank, which is why the error messages below have two blanks
  // after the name.
  EXPECT_EQ(settings.at(id::port).key, "port ");
  EXPECT_TRUE(settings.at(id::port).required);
  EXPECT_FALSE(settings.at(id::sslkey).required);
}

TEST_F(SystemSettings, MissingSettingsAndFile) {
  struct Case {
    std::string content;
    std::string error;
  };
  // The first missing setting is the one reported, and port is checked before the others, as the
  // empty file shows. With both user and dbname missing, user is named. A key without a value
  // counts as missing.
  const std::vector<Case> cases{
      {"", "No port  in config file"},
      {"dbname mail\nuser backup\npassword pw\nhost db.local\nport\n", "No port  in config file"},
      {"dbname mail\nuser backup\npassword pw\nport 1\n", "No host  in config file"},
      {"dbname mail\nuser backup\nhost h\nport 1\n", "No password  in config file"},
      {"password pw\nhost h\nport 1\n", "No user  in config file"},
      {"user u\npassword pw\nhost h\nport 1\n", "No dbname  in config file"},
      {required_lines, ""},
  };
  for (const Case& c : cases) {
    write_settings(c.content);
    EXPECT_EQ(reading_error(), c.error) << c.content;
  }
  // A missing file gives the same exception type as a missing setting, told apart by its message.
  fs::remove(ts_paths::system_config_path());
  EXPECT_EQ(reading_error(), "Can't open config file: " + ts_paths::system_config_path());
}

TEST_F(SystemSettings, EncryptedPasswordIsDecryptedAndNothingIsLogged) {
  std::string stored = "it's s3cret";
  // Encrypts in place, so the stored text can be put straight into the settings line below.
  voduvuva_common::encrypt_secret(stored);
  struct Case {
    std::string line;
    std::string password;
  };
  // The word "crypted" marks an encrypted password only when a blank and more text follow; alone
  // it is itself the password. Blanks within a plain password are kept.
  const std::vector<Case> cases{
      {"password crypted " + stored, "it's s3cret"},
      {"password crypted", "crypted"},
      {"password plain text", "plain text"},
  };
  for (const Case& c : cases) {
    write_settings("dbname mail\nuser backup\nhost h\nport 1\n" + c.line + "\n");
    // Started after the file is written and anew for each case, so the final check covers both
    // ways of reading the password.
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    EXPECT_EQ(voduvuva_common::read_database_settings().at(id::password).value, c.password);
    std::shared_ptr<ts_auth> auth;
    voduvuva_common::make_connection_string(auth);
    EXPECT_EQ(auth->password, c.password);
    EXPECT_THAT(log.text(), IsEmpty());
  }
}

TEST_F(SystemSettings, SslOptions) {
  struct Case {
    std::string mode, rootcert, cert, key;
    std::string options;
  };
  // An empty mode drops the certificate paths too, and with a mode set, empty paths are left out.
  // The leading blank lets the options be appended directly after the port.
  const std::vector<Case> cases{
      {"", "/r.pem", "/c.pem", "/k.pem", ""},
      {"verify-full", "", "", "", " sslmode='verify-full'"},
      {"verify-ca", "", "/c.pem", "", " sslmode='verify-ca' sslcert='/c.pem'"},
      {"require", "/r.pem", "/c.pem", "/k'ey.pem",
       " sslmode='require' sslrootcert='/r.pem' sslcert='/c.pem' sslkey='/k\\'ey.pem'"},
  };
  for (const Case& c : cases) {
    // The table is made without reading a file, so this test needs no settings file.
    voduvuva_common::database_settings settings = voduvuva_common::make_database_settings();
    settings[id::sslmode].value = c.mode;
    settings[id::sslrootcert].value = c.rootcert;
    settings[id::sslcert].value = c.cert;
    settings[id::sslkey].value = c.key;
    EXPECT_EQ(voduvuva_common::make_ssl_options(settings), c.options) << c.mode;
  }
}

TEST_F(SystemSettings, ConnectionStrings) {
  // The password in the file is it's\x, the doubled backslash being C++ escaping.
  write_settings(
      "dbname mail\nuser backup\npassword it's\\x\nhost db.local\nport 5432\nsslmode require\n"
      "who-is-primary-server p1\nwho-is-secondary-server p2\n");
  // The quote and the backslash in the password each gain a backslash, while host and port stand
  // without quotes.
  const std::string expected =
      "dbname='mail' user='backup' password='it\\'s\\\\x' host=db.local port=5432 sslmode='require'";
  EXPECT_EQ(voduvuva_common::make_connection_string(), expected);
  EXPECT_EQ(voduvuva_common::make_connection_string(voduvuva_common::read_database_settings()), expected);
  // The given user and password replace those of the file and are escaped in the same way; the
  // rest still comes from the file.
  EXPECT_EQ(voduvuva_common::make_connection_string("other", "o'pw"),
            "dbname='mail' user='other' password='o\\'pw' host=db.local port=5432 sslmode='require'");

  // Starts out null: the call has to create the object as well as fill it.
  std::shared_ptr<ts_auth> auth;
  EXPECT_EQ(voduvuva_common::make_connection_string(auth), expected);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->primary_server, "p1");
  EXPECT_EQ(auth->secondary_server, "p2");
  EXPECT_EQ(auth->user, "backup");
  // The object keeps the password as it is, and only the connection string carries the escaped
  // form.
  EXPECT_EQ(auth->password, "it's\\x");
  EXPECT_FALSE(auth->flag);
  EXPECT_EQ(auth->host, "db.local");
  EXPECT_EQ(auth->port, "5432");
  EXPECT_EQ(auth->dbname, "mail");
  EXPECT_EQ(auth->connection_user, "backup");
}

TEST_F(SystemSettings, GivenUserAndPasswordStillNeedThemInTheFile) {
  // Only the user and password are absent, so the exception can come from nothing else: the file
  // is checked in full before the arguments take their place.
  write_settings("dbname mail\nhost h\nport 1\n");
  EXPECT_THROW(voduvuva_common::make_connection_string("other", "pw"), ts_config::WrongConfigException);
}

TEST_F(SystemSettings, TaskFilesAreWrittenOwnerOnlyAndDeleted) {
  // With the directory gone, the first write has to create it.
  fs::remove_all(ts_paths::tasks_dir());
  EXPECT_EQ(voduvuva_common::task_file_path("task_secret_7"), ts_paths::tasks_dir() + "/task_secret_7");
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  voduvuva_common::write_task_file("first secret", "task_secret_7");
  const std::string path = voduvuva_common::task_file_path("task_secret_7");
  EXPECT_EQ(read_file(path), "first secret\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Shorter than the first text on purpose: without truncation the tail of "first secret" would
  // remain after "2nd".
  voduvuva_common::write_task_file("2nd", "task_secret_7");
  EXPECT_EQ(read_file(path), "2nd\n");

  voduvuva_common::delete_secret("task_secret_7");
  EXPECT_FALSE(fs::exists(path));
  // Deleting a file that is already gone is no failure, so it must not add a warning to the log
  // checked next.
  voduvuva_common::delete_secret("task_secret_7");
  EXPECT_THAT(log_messages(log.text()), IsEmpty());
}

TEST_F(SystemSettings, TaskFileNeverWiderThanItsOwnerAndNeverThroughALink) {
  const std::string path = voduvuva_common::task_file_path("task_secret_8");
  write_file(path, "old");
  // The mode passed when opening a file applies only if the file is created, so an existing one
  // with 0644 shows whether the rights are really narrowed.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  voduvuva_common::write_task_file("secret", "task_secret_8");
  EXPECT_EQ(read_file(path), "secret\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A link put at the name is not followed: the file it points to keeps its content.
  write_file(root_ / "var/elsewhere", "kept");
  const std::string link = voduvuva_common::task_file_path("task_secret_9");
  ASSERT_EQ(symlink((root_ / "var/elsewhere").c_str(), link.c_str()), 0);
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  voduvuva_common::write_task_file("secret", "task_secret_9");
  EXPECT_EQ(read_file(root_ / "var/elsewhere"), "kept");
  EXPECT_THAT(log_messages(log.text()), ::testing::ElementsAre("Warning: Can't create the file: " + link));
}

TEST_F(SystemSettings, TaskFileNamesThatAreNoPlainFileName) {
  // This is where "../outside" leads from the tasks directory, so a name that escaped would
  // overwrite or delete this file.
  write_file(root_ / "var/outside", "kept");
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("../outside"),
        std::string("sub/file"), std::string("line\nfeed")}) {
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    voduvuva_common::write_task_file("text", name);
    voduvuva_common::delete_secret(name);
    EXPECT_EQ(read_file(root_ / "var/outside"), "kept") << name;
    // The messages are joined so that the check does not depend on their number or order; both the
    // write and the deletion must have warned.
    std::string text;
    for (const std::string& message : log_messages(log.text())) text += message + "\n";
    EXPECT_THAT(text, ::testing::HasSubstr("Warning: Can't create the file: ")) << name;
    EXPECT_THAT(text, ::testing::HasSubstr("Warning: void voduvuva_common::delete_secret(const string&): "))
        << name;
  }
  EXPECT_TRUE(fs::is_directory(ts_paths::tasks_dir()));
  // An empty directory shows that no name left a file or a subdirectory, and its existence that
  // deleting "" or "." did not remove the directory itself.
  EXPECT_TRUE(fs::is_empty(ts_paths::tasks_dir()));
}

TEST_F(SystemSettings, TaskFileFailuresAreWarnings) {
  // A directory with an entry in it can be neither opened for writing nor removed as a single
  // entry, so both calls fail on the same name.
  fs::create_directories(voduvuva_common::task_file_path("busy") + "/inside");
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  voduvuva_common::write_task_file("text", "busy");
  voduvuva_common::delete_secret("busy");
  const std::vector<std::string> messages = log_messages(log.text());
  // Stops the test here if the count is wrong, because the lines below index into the messages.
  // Their order is that of the calls, the write first.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Warning: Can't create the file: " + voduvuva_common::task_file_path("busy"));
  // Only the start is compared, which leaves the reason given after it open.
  EXPECT_THAT(messages[1],
              ::testing::StartsWith("Warning: void voduvuva_common::delete_secret(const string&): "));
  EXPECT_TRUE(fs::exists(voduvuva_common::task_file_path("busy")));
}

}  // namespace
