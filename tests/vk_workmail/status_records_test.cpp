#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <list>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/struct_archive.h"

namespace {

namespace entities = vk_workmail::entities;
using test_support::LogCapture;
using test_support::TempDir;

const std::string header = "22 serialization::archive 19";
// state, last_time, start_time and an empty error text (its length and the space after it).
const std::string fresh_fields = " 0 0 0 0 ";

using test_support::read_file;
using test_support::write_file;

template <class T>
std::string archive_text(const T& value) {
  TempDir directory;
  const auto file = directory / "record.txt";
  EXPECT_TRUE(modules_common::save_struct(file, value));
  return read_file(file);
}

entities::User sample_user() {
  entities::User user;
  user.state = entities::failure;
  user.last_time = 1700000000;
  user.start_time = 1700000500;
  user.error_message = "two words\nand a line";
  user.profile.state = entities::success;
  user.address_book.state = entities::skip;
  user.calendars.state = entities::not_found;
  user.calendars.error_message = " leading blank";
  user.mailbox.state = entities::first_failure;
  user.mailbox.folders.push_back({1, true, "inbox", "In box", 2, -1, false, true});
  user.mailbox.folders.push_back({2, false, "user", "Sub", 0, 1, true, false});
  entities::Letter letter;
  letter.uidl = "uidl 1";
  letter.folder_id = 2;
  user.mailbox.letters.push_back(letter);
  user.email = "a@d";
  user.real_name = "A B";
  user.shared = true;
  return user;
}

TEST(StatusRecordArchive, FreshUserRecordHasTheStoredForm) {
  entities::User user;
  user.email = "abc";
  const std::string expected = header + " 0 0" + fresh_fields  // the user as a whole
                               + " 0 0" + fresh_fields         // profile
                               + " 0 0" + fresh_fields         // address book
                               + " 0 0" + fresh_fields         // calendars
                               + " 0 0" + fresh_fields         // mailbox
                               + " 0 0 0 0"                    // folders: class, count, element version
                               + " 0 0 0 0"                    // letters
                               + " 3 abc 0  0";                // e-mail, empty real name, shared
  EXPECT_EQ(archive_text(user), expected);
}

TEST(StatusRecordArchive, ClassPrefixPrecedesOnlyTheFirstElement) {
  const std::string expected = header +
                               " 0 0 2 1700000000 1700000500 20 two words\nand a line"  // user
                               " 0 0 1 0 0 0 "                                          // profile
                               " 0 0 4 0 0 0 "                                          // address book
                               " 0 0 5 0 0 14  leading blank"                           // calendars
                               " 0 0 3 0 0 0 "                                          // mailbox
                               " 0 0 2 0 0 0 1 1 5 inbox 6 In box 2 -1 0 1"  // folders, first with prefix
                               " 2 0 4 user 3 Sub 0 1 1 0"                   // second folder, no prefix
                               " 0 0 1 0 0 0 6 uidl 1 2 0  0  0  0  0  0  0  0 "  // letters
                               " 3 a@d 3 A B 1";
  EXPECT_EQ(archive_text(sample_user()), expected);
}

TEST(StatusRecordArchive, UserRecordRoundTripKeepsEveryField) {
  TempDir directory;
  const auto file = (directory / "user.txt");
  const entities::User original = sample_user();
  ASSERT_TRUE(modules_common::save_struct(file, original));
  entities::User loaded;
  ASSERT_TRUE(modules_common::load_struct(file, loaded));
  EXPECT_EQ(loaded.error_message, "two words\nand a line");
  EXPECT_EQ(loaded.calendars.error_message, " leading blank");
  ASSERT_EQ(loaded.mailbox.folders.size(), 2u);
  EXPECT_EQ(loaded.mailbox.folders.front().name, "In box");
  EXPECT_EQ(loaded.mailbox.folders.front().parent, -1);
  ASSERT_EQ(loaded.mailbox.letters.size(), 1u);
  EXPECT_EQ(loaded.mailbox.letters.front().uidl, "uidl 1");
  EXPECT_TRUE(loaded.shared);
  EXPECT_EQ(archive_text(loaded), read_file(file));
}

TEST(CatalogueRecordArchive, UsersFileIsOrderedAndKeepsOneEntryPerEmail) {
  const std::set<email::User> users = {{"b", {}}, {"a", {}}, {"b", {}}};
  EXPECT_EQ(archive_text(users), header + " 0 0 2 0 0 0 1 a 0 0 0 0 1 b 0 0");
  EXPECT_EQ(archive_text(std::set<email::User>{}), header + " 0 0 0 0");

  TempDir directory;
  const auto file = (directory / "users.txt");
  ASSERT_TRUE(modules_common::save_struct(file, users));
  std::set<email::User> loaded;
  ASSERT_TRUE(modules_common::load_struct(file, loaded));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.begin()->email, "a");
}

TEST(CatalogueRecordArchive, FoldersAreKeyedByFullPathAndMessagesKeepTheirOrder) {
  const std::set<email::Folder> folders = {
      {"Work", "Inbox/Work", {}}, {"Inbox", "Inbox", {}}, {"X", "Inbox", {}}};
  EXPECT_EQ(archive_text(folders), header + " 0 0 2 0 0 0 5 Inbox 5 Inbox 0 0 0 0 4 Work 10 Inbox/Work 0 0");
  const std::list<email::Message> messages = {{"u2", "failed_folder", "", "", "", "", "", "", ""},
                                              {"u1", "Inbox", "", "", "", "", "", "", ""}};
  EXPECT_EQ(archive_text(messages),
            header + " 0 0 2 0 0 0 2 u2 13 failed_folder 0  0  0  0  0  0  0  2 u1 5 Inbox" +
                " 0  0  0  0  0  0  0 ");
}

TEST(StructArchiveFailures, SaveIntoMissingDirectoryLogsTheInstance) {
  TempDir directory;
  const auto file = (boost::filesystem::path(directory.path()) / "missing" / "user.txt").string();
  test_support::LogCapture log;
  EXPECT_FALSE(modules_common::save_struct(file, entities::User{}));
  EXPECT_EQ(
      log.count(
          "Error",
          "bool modules_common::save_struct(const string&, const T&) [with T = vk_workmail::entities::User; "
          "std::__cxx11::string = std::__cxx11::basic_string<char>]: Unable to open file for writing: '" +
              file + "' with error: No such file or directory"),
      1);
}

struct LoadFailureCase {
  const char* name;
  const char* content;  // nullptr: no file; "<dir>" or "<fifo>": a directory or a FIFO in its place
  const char* message;  // what follows the signature text
};

class StructArchiveLoadFailure : public ::testing::TestWithParam<LoadFailureCase> {};

TEST_P(StructArchiveLoadFailure, GivesFalseWithAnErrorLineAndLeavesTheFileAlone) {
  TempDir directory;
  const auto file = directory / "user.txt";
  const std::string content = GetParam().content ? GetParam().content : "";
  const bool special = content == "<dir>" || content == "<fifo>";
  if (content == "<dir>") {
    boost::filesystem::create_directory(file);
  } else if (content == "<fifo>") {
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  } else if (GetParam().content) {
    write_file(file, content);
  }
  const std::string where =
      "bool modules_common::load_struct(const string&, T&) [with T = vk_workmail::entities::User; "
      "std::__cxx11::string = std::__cxx11::basic_string<char>]";
  test_support::LogCapture log;
  entities::User user;
  EXPECT_FALSE(modules_common::load_struct(file, user));
  const std::string expected = std::string(GetParam().message);
  EXPECT_EQ(log.count("Error", where + expected), 1) << log.text();
  if (GetParam().content && !special) {
    EXPECT_EQ(read_file(file), content);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, StructArchiveLoadFailure,
                         ::testing::Values(LoadFailureCase{"Missing", nullptr, ": '"},
                                           LoadFailureCase{"Directory", "<dir>", ": unable to open '"},
                                           LoadFailureCase{"Fifo", "<fifo>", ": unable to open '"},
                                           LoadFailureCase{"Empty", "", ": std::exception: "},
                                           LoadFailureCase{"NoSignature", "22 serialization::archivX 19 0 0",
                                                           ": std::exception: invalid signature"},
                                           LoadFailureCase{"NewerLibrary", "22 serialization::archive 99 0 0",
                                                           ": std::exception: unsupported version"},
                                           LoadFailureCase{"Truncated",
                                                           "22 serialization::archive 19 0 0 0 0 0 0  0 0 1",
                                                           ": std::exception: "}),
                         [](const ::testing::TestParamInfo<LoadFailureCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A count or a length that the rest of the file cannot hold is refused before anything is allocated for
// it; the plain text archive would grow without bound or take a gigabyte first.
TEST(StructArchiveFailures, CountsAndLengthsBeyondTheFileAreRefused) {
  const std::string user_head = header + " 0 0" + fresh_fields + " 0 0" + fresh_fields + " 0 0" +
                                fresh_fields + " 0 0" + fresh_fields + " 0 0" + fresh_fields;
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  const Case cases[] = {
      {"letter count -1", user_head + " 0 0 0 0 0 0 -1 0", "archive count 18446744073709551615 is more than"},
      {"folder count beyond the file", user_head + " 0 0 1000000 0 0 0 0 0 3 abc 0  0",
       "archive count 1000000 is more than the remaining"},
      {"header length", "999999999 serialization::archive 19",
       "archive string length 999999999 is more than"},
      {"e-mail length", user_head + " 0 0 0 0 0 0 0 0 999999999 abc 0  0",
       "archive string length 999999999 is more than"},
      {"real name cut short", user_head + " 0 0 0 0 0 0 0 0 3 abc 5 ab",
       "archive string length 5 is more than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir directory;
    const auto file = directory / "user.txt";
    write_file(file, c.content);
    test_support::LogCapture log;
    entities::User user;
    EXPECT_FALSE(modules_common::load_struct(file, user));
    EXPECT_EQ(log.count("Error", std::string(": std::exception: ") + c.message), 1) << log.text();
  }
  // The same holds inside a set of records: the users file of a catalogue.
  TempDir directory;
  const auto file = directory / "users.txt";
  write_file(file, header + " 0 0 2 0 0 0 3 abc 0 0 -1 0");
  test_support::LogCapture log;
  std::set<email::User> users;
  EXPECT_FALSE(modules_common::load_struct(file, users));
  EXPECT_EQ(log.count("Error", ": std::exception: archive count 18446744073709551615 is more than"), 1)
      << log.text();
}

TEST(StructArchiveFailures, MissingFileNamesThePath) {
  TempDir directory;
  const auto file = (directory / "users.txt");
  test_support::LogCapture log;
  std::set<email::User> users;
  EXPECT_FALSE(modules_common::load_struct(file, users));
  EXPECT_TRUE(log.contains(": '" + file + "' doesn't exist")) << log.text();
}

TEST(StructArchiveFailures, FilesystemErrorsAreToldFromOtherExceptions) {
  using modules_common::struct_archive::Direction;
  test_support::LogCapture log;
  const char* pretty =
      "bool modules_common::load_struct(const std::string&, T&) [with T = std::set<email::User>]";
  modules_common::struct_archive::log_exception(
      Direction::load, pretty,
      boost::filesystem::filesystem_error(
          "stat", boost::system::errc::make_error_code(boost::system::errc::permission_denied)));
  modules_common::struct_archive::log_exception(Direction::load, pretty, std::runtime_error("other"));
  const std::string where =
      "bool modules_common::load_struct(const string&, T&) [with T = std::set<email::User>; "
      "std::__cxx11::string = std::__cxx11::basic_string<char>]";
  EXPECT_EQ(log.count("Error", where + ": filesystem exception: stat: Permission denied"), 1) << log.text();
  EXPECT_EQ(log.count("Error", where + ": std::exception: other"), 1) << log.text();
}

}  // namespace
