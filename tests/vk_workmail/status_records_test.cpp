// The status records and the catalogue records in their stored form (the struct archive), and how their
// reading fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <limits>
#include <list>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/spare_nodes.h"
#include "vk_workmail/struct_archive.h"

namespace {

namespace entities = vk_workmail::entities;
using test_support::LogCapture;
using test_support::TempDir;

// The opening tokens are the length 22 of the signature text, the text itself and the archive
// version 19. Expected texts are built on this prefix and are also compared with boost's own
// output, so the number has to match what the linked boost writes.
const std::string header = "22 serialization::archive 19";
// state, last_time, start_time and an empty error text (its length and the space after it).
const std::string fresh_fields = " 0 0 0 0 ";

using test_support::read_file;
using test_support::write_file;

// Goes through a real file, so the result is exactly what save_struct leaves on disk, with no
// trailing line break expected.
template <class T>
std::string archive_text(const T& value) {
  TempDir directory;
  const auto file = directory / "record.txt";
  // EXPECT and not ASSERT: a fatal assertion returns without a value and would not compile in a
  // function that returns a string. After a failed save the read still runs.
  EXPECT_TRUE(modules_common::save_struct(file, value));
  return read_file(file);
}

// The stored text of this record is spelled out in ClassPrefixPrecedesOnlyTheFirstElement, so a
// value changed here must be changed there too. Each part has a different state, so that two parts
// stored in the wrong order would show.
entities::User sample_user() {
  entities::User user;
  user.state = entities::failure;
  user.last_time = 1700000000;
  user.start_time = 1700000500;
  user.error_message = "two words\nand a line";
  user.profile.state = entities::success;
  user.address_book.state = entities::skip;
  user.calendars.state = entities::not_found;
  // The leading blank belongs to the text. It is stored as "14", one separating blank and then the
  // 14 characters, so a reader that skips blanks before a text would lose it.
  user.calendars.error_message = " leading blank";
  user.mailbox.state = entities::first_failure;
  // Two folders are needed to show that the class prefix is written for the first element and left
  // out for the second. The stored order is that of this initialiser: 1 1 5 inbox 6 In box 2 -1 0
  // 1.
  user.mailbox.folders.push_back({1, true, "inbox", "In box", 2, -1, false, true});
  user.mailbox.folders.push_back({2, false, "user", "Sub", 0, 1, true, false});
  // Only two fields are set; the eight remaining texts stay empty and are stored as eight zero
  // lengths.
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
  // Each " 0 0" before a part's fields is its class prefix. An empty text is written as its length
  // 0, a blank and nothing more, and the next token brings its own blank. That is why two blanks
  // meet between the parts and before the shared flag.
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
  // A filled list reads as its class prefix "0 0", the count, the element version, then the
  // elements, the first after its own "0 0". For the folders: 0 0, count 2, version 0, prefix 0 0,
  // first folder; the second begins directly with its number 2. The states stored as 2, 1, 4, 5
  // and 3 are failure, success, skip, not_found and first_failure.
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
  // Fatal on failure, because the checks below call front() on lists that would be empty if
  // nothing was loaded.
  ASSERT_TRUE(modules_common::load_struct(file, loaded));
  EXPECT_EQ(loaded.error_message, "two words\nand a line");
  EXPECT_EQ(loaded.calendars.error_message, " leading blank");
  ASSERT_EQ(loaded.mailbox.folders.size(), 2u);
  EXPECT_EQ(loaded.mailbox.folders.front().name, "In box");
  EXPECT_EQ(loaded.mailbox.folders.front().parent, -1);
  ASSERT_EQ(loaded.mailbox.letters.size(), 1u);
  EXPECT_EQ(loaded.mailbox.letters.front().uidl, "uidl 1");
  EXPECT_TRUE(loaded.shared);
  // Saving the loaded record again compares all stored fields at once, including those that have
  // no expectation of their own above.
  EXPECT_EQ(archive_text(loaded), read_file(file));
}

TEST(CatalogueRecordArchive, UsersFileIsOrderedAndKeepsOneEntryPerEmail) {
  // Given out of order and with "b" twice: the set stores "a" first and a single "b", so the count
  // is 2.
  const std::set<email::User> users = {{"b", {}}, {"a", {}}, {"b", {}}};
  // The empty collection inside the first user is "0 0 0 0": class prefix, count, element version.
  // For the second user the prefix is already known to the archive, which leaves "0 0".
  EXPECT_EQ(archive_text(users), header + " 0 0 2 0 0 0 1 a 0 0 0 0 1 b 0 0");
  // An empty set stops after its count and element version; with no first element there is no
  // element prefix.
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
  // "X" has the same full path as "Inbox" and is dropped, although the names differ. The other two
  // are ordered by path, "Inbox" before "Inbox/Work", not in the order given.
  const std::set<email::Folder> folders = {
      {"Work", "Inbox/Work", {}}, {"Inbox", "Inbox", {}}, {"X", "Inbox", {}}};
  EXPECT_EQ(archive_text(folders), header + " 0 0 2 0 0 0 5 Inbox 5 Inbox 0 0 0 0 4 Work 10 Inbox/Work 0 0");
  // "u2" stands before "u1" on purpose: a list is stored as it is, without sorting. Each line ends
  // in seven empty texts.
  const std::list<email::Message> messages = {{"u2", "failed_folder", "", "", "", "", "", "", ""},
                                              {"u1", "Inbox", "", "", "", "", "", "", ""}};
  EXPECT_EQ(archive_text(messages),
            header + " 0 0 2 0 0 0 2 u2 13 failed_folder 0  0  0  0  0  0  0  2 u1 5 Inbox" +
                " 0  0  0  0  0  0  0 ");
}

// A kept node holds nothing of its former value, however long its texts were, and it is the node that
// the next append takes.
TEST(KeptListNodes, AKeptNodeHoldsNoBufferOfItsFormerValue) {
  // The kept nodes are reached by element type, so a type local to this test keeps nodes of
  // letters or messages from other tests out of the counts below.
  struct Texts {
    std::string text;
  };
  // A hundred characters do not fit the buffer inside a std::string, so each value owns allocated
  // memory. With a short text the capacity check below would pass without proving anything.
  std::list<Texts> used(3, Texts{std::string(100, 'x')});
  std::set<const Texts*> nodes;
  // A list node stays at its address when it is moved between lists, so the address of its value
  // identifies the node. The pointers are only compared later, never followed.
  for (const auto& value : used) nodes.insert(&value);
  vk_workmail::spare_nodes::give_back(used);
  // Taken from a fresh string because the number depends on the standard library. Capacity is
  // compared and not size, since a string that was merely cleared may keep its buffer.
  const std::size_t empty_capacity = std::string().capacity();
  for (const auto& value : vk_workmail::spare_nodes::detail::spare<Texts>().nodes)
    EXPECT_EQ(value.text.capacity(), empty_capacity);
  std::list<Texts> again;
  // As many appends as nodes were given back: each of the three must be served by a kept node, and
  // a fourth would need a new one.
  for (int i = 0; i < 3; ++i) vk_workmail::spare_nodes::append(again, Texts{"y"});
  for (const auto& value : again) {
    EXPECT_EQ(nodes.count(&value), 1u);
    EXPECT_EQ(value.text, "y");
  }
}

// Records and lines appended into kept list nodes, on another thread than the one that gave the nodes
// back, are stored as those of a list made plainly: nothing of what the nodes held before stays.
TEST(KeptListNodes, RecordsInKeptNodesAreStoredAsPlainOnes) {
  const std::string long_text(100, 'x');
  std::list<entities::Letter> used;
  std::list<email::Message> used_lines;
  for (int i = 0; i < 200; ++i) {
    entities::Letter letter;
    // The former texts are all long and the former folder number is 7, while the new records have
    // short or empty texts and numbers from 0 to 2. Whatever survives in a reused node therefore
    // changes the stored text.
    letter.uidl = long_text + std::to_string(i);
    letter.folder_id = 7;
    letter.text1 = letter.text2 = letter.text3 = letter.text4 = long_text;
    letter.text5 = letter.text6 = letter.text7 = letter.text8 = long_text;
    used.push_back(letter);
    used_lines.push_back({letter.uidl, long_text, long_text, long_text, long_text, long_text, long_text,
                          long_text, long_text});
  }
  vk_workmail::spare_nodes::give_back(used);
  vk_workmail::spare_nodes::give_back(used_lines);
  // Giving back takes all nodes out of the caller's list, which stays usable as an empty one.
  EXPECT_TRUE(used.empty());
  EXPECT_TRUE(used_lines.empty());

  std::list<entities::Letter> plain;
  std::list<entities::Letter> kept;
  std::list<email::Message> plain_lines;
  std::list<email::Message> kept_lines;
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) {
      entities::Letter letter;
      letter.uidl = "u" + std::to_string(i);
      letter.folder_id = i % 3;
      // The copy into the plain list has to come before the move below, which leaves the texts of
      // the letter unspecified. The same order holds for the lines.
      plain.push_back(letter);
      vk_workmail::spare_nodes::append(kept, std::move(letter));
      email::Message line{"u" + std::to_string(i), "Inbox", "", "", "", "", "", "", ""};
      plain_lines.push_back(line);
      vk_workmail::spare_nodes::append(kept_lines, std::move(line));
    }
  });
  // The thread fills the lists by reference; they may be read here only once it has ended.
  other.join();
  EXPECT_EQ(archive_text(kept), archive_text(plain));
  EXPECT_EQ(archive_text(kept_lines), archive_text(plain_lines));
  vk_workmail::spare_nodes::give_back(kept);
  vk_workmail::spare_nodes::give_back(kept_lines);
}

// The bytes of boost's own text archive for value, without the line break it adds when it ends.
template <class T>
std::string boost_text(const T& value) {
  std::ostringstream stream;
  // The constructor already writes the signature and the version, so the result starts with the
  // same header as a saved file.
  boost::archive::text_oarchive archive(stream);
  archive << value;
  // The returned string is made before the archive is destroyed, and it is the destructor that
  // adds the line break. Letting the archive end first would put that break into the text.
  return stream.str();
}

// Whether boost's own text archive reads text as a T, and what it reads.
template <class T>
bool boost_read(const std::string& text, T& value) {
  try {
    std::istringstream stream(text);
    // Built inside the try block because the constructor reads the header and throws on a bad
    // signature or version.
    boost::archive::text_iarchive archive(stream);
    archive >> value;
    return true;
  } catch (const std::exception&) {
    // The value may be partly filled at this point, so callers use it only after true.
    return false;
  }
}

// save_struct writes the bytes of boost's text archive, and each reader takes the other's bytes back to
// the same record.
template <class T>
void expect_the_bytes_of_the_text_archive(const T& value) {
  // Records are compared through boost's text of them, here and below, so the record types need no
  // equality operator, only a default constructor.
  const std::string expected = boost_text(value);
  EXPECT_EQ(archive_text(value), expected);
  TempDir directory;
  const auto file = directory / "record.txt";
  write_file(file, expected);
  T loaded;
  // A fatal failure leaves only this helper; the calling test goes on with its next value.
  ASSERT_TRUE(modules_common::load_struct(file, loaded));
  EXPECT_EQ(boost_text(loaded), expected);
  T read_by_boost;
  // The opposite direction: boost reads what save_struct wrote, so files stay exchangeable both
  // ways.
  ASSERT_TRUE(boost_read(archive_text(value), read_by_boost));
  EXPECT_EQ(boost_text(read_by_boost), expected);
}

TEST(StructArchiveBytes, RecordsAreWrittenAndReadAsTheTextArchiveDoes) {
  // Texts that a reader going by separators instead of the stored length would break: empty, only
  // blanks, line breaks, digits that look like the next numbers, and a tab with a carriage return.
  const std::vector<std::string> texts = {"", " ", "\n", "two words\nand a line", "12 34", "\t tab\r\n"};
  entities::User user = sample_user();
  // The limits of each number width, int for the state and 64 bits for the times, check that no
  // value is narrowed or loses its sign on the way.
  user.state = std::numeric_limits<int>::min();
  user.last_time = std::numeric_limits<std::int64_t>::max();
  user.start_time = std::numeric_limits<std::int64_t>::min();
  user.profile.last_time = -1;
  // A text of 20004 characters that ends in blanks: 20000 letters, a line break and three blanks.
  user.address_book.error_message = std::string(20000, 'x') + "\n" + std::string(3, ' ');
  user.mailbox.folders.push_back({std::numeric_limits<std::int64_t>::min(), false, "", " ", -7,
                                  std::numeric_limits<std::int64_t>::max(), true, true});
  for (int i = 0; i < 300; ++i) {
    const auto& text = texts[static_cast<std::size_t>(i) % texts.size()];
    // The texts rotate with i and the folder number runs from -150 to 149. For i = 7 the text is "
    // ", the uidl " 7" and the folder number -143.
    user.mailbox.letters.push_back(
        {text + std::to_string(i), i - 150, text, "", " ", text, "\n", "a b", "", text});
  }
  std::list<email::Message> messages;
  std::set<email::Folder> folders;
  std::set<email::User> users;
  for (std::size_t i = 0; i < 300; ++i) {
    const auto& text = texts[i % texts.size()];
    messages.push_back({std::to_string(i), text, text, "", " ", "\n", text, "", text});
    // The index makes each path, and each e-mail below, distinct. With the bare texts as keys the
    // sets would shrink to six entries.
    folders.insert({text, text + std::to_string(i), {}});
    users.insert({text + "@" + std::to_string(i), {}});
  }
  entities::CommonAddressBook book;
  book.state = entities::failure;
  book.error_message = texts[3];

  {
    // The trace lasts until the end of its block, so a failure is reported under the name of one
    // record only.
    SCOPED_TRACE("fresh user");
    expect_the_bytes_of_the_text_archive(entities::User{});
  }
  {
    SCOPED_TRACE("user of many letters, extreme numbers and odd texts");
    expect_the_bytes_of_the_text_archive(user);
  }
  {
    SCOPED_TRACE("messages");
    expect_the_bytes_of_the_text_archive(messages);
    expect_the_bytes_of_the_text_archive(std::list<email::Message>{});
  }
  {
    SCOPED_TRACE("folders");
    expect_the_bytes_of_the_text_archive(folders);
  }
  {
    SCOPED_TRACE("users");
    expect_the_bytes_of_the_text_archive(users);
  }
  {
    SCOPED_TRACE("common address book");
    expect_the_bytes_of_the_text_archive(book);
  }
}

// A fresh user record with four of its fields given as text: the user's state (int), its last time
// (64 bits), the length of its e-mail "abc" and its shared flag (bool).
std::string user_record_with(const std::string& state, const std::string& last_time,
                             const std::string& email_length, const std::string& shared) {
  // One text serves the profile, the address book, the calendars and the mailbox, since all four
  // are stored alike when fresh.
  const std::string entity = " 0 0" + fresh_fields;
  // The eight zeros are the empty folders and the empty letters, four numbers each. For ("2",
  // "1700000000", "3", "1") the record begins " 0 0 2 1700000000 0 0 " after the header and ends
  // in "3 abc 0  1".
  return header + " 0 0 " + state + " " + last_time + " 0 0 " + entity + entity + entity + entity +
         " 0 0 0 0 0 0 0 0 " + email_length + " abc 0  " + shared;
}

// The numbers of a stored record are read as boost's text archive reads them: what it takes is taken
// with the same value, what it refuses is refused.
TEST(StructArchiveBytes, NumbersAreReadAsTheTextArchiveReadsThem) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string whole = user_record_with("1", "0", "3", "0");
  // Cutting at the last " abc" makes the file end right after the length 3, so the number is ended
  // by the end of the file and not by a blank.
  const std::string cut_before_email = whole.substr(0, whole.rfind(" abc"));
  // The table gives no expected outcome: boost's reader decides for each text whether it is valid,
  // and the names only describe the input.
  const Case cases[] = {
      {"plain", user_record_with("2", "1700000000", "3", "1")},
      {"signs and leading zeros", user_record_with("+2", "-0017", "+03", "01")},
      {"every blank before a number", user_record_with(" \t\n\v\f\r4", "\n5", "\t3", "\n0")},
      {"64-bit limits", user_record_with("-2147483648", "-9223372036854775808", "3", "0")},
      {"64-bit maximum", user_record_with("2147483647", "9223372036854775807", "3", "0")},
      {"int beyond its type", user_record_with("2147483648", "0", "3", "0")},
      {"int below its type", user_record_with("-2147483649", "0", "3", "0")},
      {"64 bits beyond", user_record_with("1", "9223372036854775808", "3", "0")},
      {"64 bits below", user_record_with("1", "-9223372036854775809", "3", "0")},
      {"many digits", user_record_with("1", "000000000000000000000000000001", "3", "0")},
      {"no digits", user_record_with("x", "0", "3", "0")},
      {"a sign alone", user_record_with("-", "0", "3", "0")},
      {"a decimal point", user_record_with("1.5", "0", "3", "0")},
      {"a hexadecimal number", user_record_with("0x10", "0", "3", "0")},
      {"bool 2", user_record_with("1", "0", "3", "2")},
      {"bool -1", user_record_with("1", "0", "3", "-1")},
      {"bool +1", user_record_with("1", "0", "3", "+1")},
      {"bool missing", user_record_with("1", "0", "3", "")},
      {"bool beyond long", user_record_with("1", "0", "3", "99999999999999999999")},
      {"length with a sign", user_record_with("1", "0", "+3", "0")},
      {"length at the end of the file", cut_before_email},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entities::User by_boost;
    const bool boost_reads = boost_read(c.text, by_boost);
    TempDir directory;
    const auto file = directory / "user.txt";
    write_file(file, c.text);
    test_support::LogCapture log;
    entities::User loaded;
    EXPECT_EQ(modules_common::load_struct(file, loaded), boost_reads) << log.text();
    if (boost_reads) {
      // Compared only when both readers accept the text; after a refusal either record may be half
      // filled.
      EXPECT_EQ(boost_text(loaded), boost_text(by_boost));
    }
  }
}

TEST(StructArchiveFailures, SaveIntoMissingDirectoryLogsTheInstance) {
  TempDir directory;
  // The parent directory is never created, so opening the file fails and there is nothing to write
  // into.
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

TEST(StructArchiveFailures, FailedWriteIsReportedAndLeavesWhatIsNotARegularFileAlone) {
  const std::string full = "/dev/full";  // every write fails with ENOSPC
  struct stat before {};
  // Without the character device the save would create or fill an ordinary file at this path, and
  // the test would prove nothing about failed writes.
  if (::stat(full.c_str(), &before) != 0 || !S_ISCHR(before.st_mode)) GTEST_SKIP() << "no /dev/full";
  test_support::LogCapture log;
  EXPECT_FALSE(modules_common::save_struct(full, entities::User{}));
  EXPECT_EQ(
      log.count(
          "Error",
          "bool modules_common::save_struct(const string&, const T&) [with T = vk_workmail::entities::User; "
          "std::__cxx11::string = std::__cxx11::basic_string<char>]: Unable to write file: '" +
              full + "' with error: No space left on device"),
      1);
  struct stat after {};
  // The path must still exist: cleaning up after a failed write may not remove a device.
  EXPECT_EQ(::stat(full.c_str(), &after), 0);
}

struct LoadFailureCase {
  // Becomes the last part of the test's name, so gtest allows only letters and digits here, and
  // each case needs a different one.
  const char* name;
  const char* content;  // nullptr: no file; "<dir>" or "<fifo>": a directory or a FIFO in its place
  const char* message;  // what follows the signature text
};

class StructArchiveLoadFailure : public ::testing::TestWithParam<LoadFailureCase> {};

TEST_P(StructArchiveLoadFailure, GivesFalseWithAnErrorLineAndLeavesTheFileAlone) {
  TempDir directory;
  const auto file = directory / "user.txt";
  // A missing file and an empty one both give an empty string here; the pointer itself tells them
  // apart below, and "" still creates a file of no bytes.
  const std::string content = GetParam().content ? GetParam().content : "";
  const bool special = content == "<dir>" || content == "<fifo>";
  if (content == "<dir>") {
    boost::filesystem::create_directory(file);
  } else if (content == "<fifo>") {
    // Nobody opens this FIFO for writing. An ordinary blocking open for reading would wait
    // forever, so the load has to refuse it without waiting.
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
  // Only regular files are read back: a directory has no bytes to compare, and reading the FIFO
  // would block.
  if (GetParam().content && !special) {
    EXPECT_EQ(read_file(file), content);
  }
}

// "archivX" keeps the length 22, so the text and not its length is what fails. "Truncated" holds
// the user's own fields in full, then the profile's prefix and its state 1, and ends where the
// profile's last time should follow.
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
  // Everything up to the mailbox's own fields. A case continues with the folders, the letters, the
  // e-mail and the real name.
  const std::string user_head = header + " 0 0" + fresh_fields + " 0 0" + fresh_fields + " 0 0" +
                                fresh_fields + " 0 0" + fresh_fields + " 0 0" + fresh_fields;
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  // A count of -1 is read into an unsigned 64-bit number and becomes 18446744073709551615, the
  // value in the message. In the last case the length 5 is refused because only the two characters
  // "ab" are left.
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
    // The search text starts after the signature, so it fits the line of whatever record type was
    // loaded.
    EXPECT_EQ(log.count("Error", std::string(": std::exception: ") + c.message), 1) << log.text();
  }
  // The same holds inside a set of records: the users file of a catalogue.
  TempDir directory;
  const auto file = directory / "users.txt";
  // The outer count 2 is accepted and the e-mail "abc" is read. The count of -1 belongs to the
  // collection inside the first user, so the check has to apply at each level of nesting.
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
  // Here the whole message with the path is checked; the "Missing" case above looks only at its
  // beginning.
  EXPECT_TRUE(log.contains(": '" + file + "' doesn't exist")) << log.text();
}

TEST(StructArchiveFailures, FilesystemErrorsAreToldFromOtherExceptions) {
  using modules_common::struct_archive::Direction;
  test_support::LogCapture log;
  // The logged signature is not this text as given: "const std::string&" appears as "const
  // string&", and the meaning of std::__cxx11::string is added to the bracket.
  const char* pretty =
      "bool modules_common::load_struct(const std::string&, T&) [with T = std::set<email::User>]";
  // A filesystem_error is a std::exception too, so it must be recognised before the general case
  // to get its own wording. Calling the function directly avoids having to provoke such an error
  // on a real file.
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
