// The catalogue beside the data tree: folders' full paths, the user list, the users' records and the
// previous run's record.
#include "vk_workmail/catalogue.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/struct_archive.h"

namespace {

namespace entities = vk_workmail::entities;
namespace fs = boost::filesystem;
using test_support::LogCapture;
using test_support::TempDir;

// A parent of -1 marks a top-level folder in these tests; another value names the id of the parent
// folder, whether or not that folder is in the list.
entities::Folder folder(std::int64_t id, const std::string& name, std::int64_t parent) {
  entities::Folder result;
  result.id = id;
  result.name = name;
  result.parent = parent;
  return result;
}

// Fields other than these two keep their defaults, so a test that checks another one, such as
// text2, sets it on the letter afterwards.
entities::Letter letter(const std::string& uidl, std::int64_t folder_id) {
  entities::Letter result;
  result.uidl = uidl;
  result.folder_id = folder_id;
  return result;
}

// Every regular file below the directory, relative to it.
std::set<std::string> files_below(const fs::path& directory) {
  std::set<std::string> files;
  for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
    if (fs::is_regular_file(it->path())) files.insert(fs::relative(it->path(), directory).string());
  }
  return files;
}

// One row for FullPaths. The warnings are the whole expected log and not a sample, because the
// test also compares their number with the number of captured lines.
struct FullPathCase {
  const char* name;
  vk_workmail::Folders folders;
  std::map<std::int64_t, std::string> paths;
  std::vector<std::string> warnings;
};

class FullPaths : public ::testing::TestWithParam<FullPathCase> {};

// The function returns an unordered map, so the result is copied into an ordered one that can be
// compared with the expected paths and prints in a stable order on a mismatch.
TEST_P(FullPaths, FollowsParentsToTheTop) {
  test_support::LogCapture log;
  const auto paths = vk_workmail::make_full_paths_for_folders(GetParam().folders);
  const std::map<std::int64_t, std::string> ordered(paths.begin(), paths.end());
  EXPECT_EQ(ordered, GetParam().paths);
  for (const auto& warning : GetParam().warnings) EXPECT_EQ(log.count("Warning", warning), 1) << warning;
  // Each listed warning was found once above. Equal totals now prove that nothing else was logged,
  // at whatever level, so the rows with no warnings demand silence.
  EXPECT_EQ(log.raw_lines().size(), GetParam().warnings.size()) << log.text();
}

// The log line begins with the full signature of the function. Changing its return type or
// parameters changes this prefix, and the cases below then have to follow.
const std::string paths_where =
    "std::unordered_map<long int, std::__cxx11::basic_string<char> > "
    "vk_workmail::make_full_paths_for_folders(const Folders&): ";

// A chain that does not reach a top folder gets the prefix failed_folder before the names that
// were found. In Loop, folder 5 gives A, its parent 6 gives B, and the next parent is 5 again,
// hence failed_folder/B/A. A missing parent is reported for every folder whose chain meets it: id
// 8 is named for folder 2 and again for its child 3. An empty name adds no trailing slash, and a
// repeated id is dropped without a warning.
INSTANTIATE_TEST_SUITE_P(
    Trees, FullPaths,
    ::testing::Values(
        FullPathCase{"Chain",
                     {folder(1, "Inbox", -1), folder(2, "Work", 1), folder(3, "2024", 2)},
                     {{1, "Inbox"}, {2, "Inbox/Work"}, {3, "Inbox/Work/2024"}},
                     {}},
        FullPathCase{"MissingParent",
                     {folder(1, "Inbox", -1), folder(2, "Work", 1), folder(4, "Lost", 9)},
                     {{1, "Inbox"}, {2, "Inbox/Work"}, {4, "failed_folder/Lost"}},
                     {paths_where + "Cannot find parent folder id '9' for folder id '4'"}},
        FullPathCase{"MissingGrandparent",
                     {folder(2, "Work", 8), folder(3, "2024", 2)},
                     {{2, "failed_folder/Work"}, {3, "failed_folder/Work/2024"}},
                     {paths_where + "Cannot find parent folder id '8' for folder id '2'",
                      paths_where + "Cannot find parent folder id '8' for folder id '3'"}},
        FullPathCase{
            "Loop",
            {folder(5, "A", 6), folder(6, "B", 5)},
            {{5, "failed_folder/B/A"}, {6, "failed_folder/A/B"}},
            {paths_where + "Loop found for folder id '5'", paths_where + "Loop found for folder id '6'"}},
        FullPathCase{"OwnParent",
                     {folder(7, "Self", 7)},
                     {{7, "failed_folder/Self"}},
                     {paths_where + "Loop found for folder id '7'"}},
        FullPathCase{"FailedWithoutName",
                     {folder(8, "", 9)},
                     {{8, "failed_folder"}},
                     {paths_where + "Cannot find parent folder id '9' for folder id '8'"}},
        FullPathCase{
            "RepeatedIdFirstWins", {folder(1, "First", -1), folder(1, "Second", -1)}, {{1, "First"}}, {}}),
    [](const ::testing::TestParamInfo<FullPathCase>& param_info) {
      // GoogleTest builds the test name from this, so the names in the table must be unique and
      // hold no spaces or punctuation.
      return std::string(param_info.param.name);
    });

// Every test gets its own temporary catalogue, so files written by one test cannot satisfy the
// checks of another.
class Catalogue : public ::testing::Test {
 protected:
  // The save functions do not make these directories themselves. A fatal failure here keeps
  // GoogleTest from running the test body against an incomplete catalogue.
  void SetUp() override { ASSERT_TRUE(vk_workmail::create_meta_info_subdirectories(meta.path())); }

  // Reads a file back through the same archive code that the catalogue uses. The check is EXPECT
  // because ASSERT cannot be used in a function that returns a value; after a failed load the test
  // goes on with whatever the value then holds.
  template <class T>
  T load(const std::string& relative) {
    T value;
    EXPECT_TRUE(modules_common::load_struct((meta / relative), value)) << relative;
    return value;
  }

  TempDir meta;
};

// SetUp has already made the three directories, so this is the second call on the same place. It
// must succeed without a log line, as a repeated run over an existing catalogue does.
TEST_F(Catalogue, SubdirectoriesThatExistAreNoFailure) {
  test_support::LogCapture log;
  EXPECT_TRUE(vk_workmail::create_meta_info_subdirectories(meta.path()));
  EXPECT_TRUE(log.raw_lines().empty()) << log.text();
  for (const char* name : {"folders", "messages", "users"}) EXPECT_TRUE(fs::is_directory(meta / name));
}

// This does not use the fixture, whose SetUp would make all three directories. Here "folders"
// exists and is passed over, a regular file blocks "messages", and the absence of "users" proves
// that the function gave up at that point.
TEST(CatalogueDirectories, StopsAtTheFirstDirectoryThatCannotBeMade) {
  TempDir meta;
  fs::create_directory(meta / "folders");
  std::ofstream((meta / "messages")) << "in the way";
  test_support::LogCapture log;
  EXPECT_FALSE(vk_workmail::create_meta_info_subdirectories(meta.path()));
  // The expected text ends before the system's own description of the error, which can differ
  // between machines.
  EXPECT_EQ(log.count("Error",
                      "bool vk_workmail::create_meta_info_subdirectories(const boost::filesystem::path&): "
                      "Failed to create directory for messages: \"" +
                          (meta / "messages") + "\" due to the following error: "),
            1)
      << log.text();
  EXPECT_FALSE(fs::exists(meta / "users"));
}

// Folder 3 names the unknown parent 99, so letter u2 inside it is listed under failed_folder/Lost.
// Letter u3 names folder 42, which is not in the list at all, and gets the bare failed_folder.
// Neither case loses a letter.
TEST_F(Catalogue, UserInfoListsFoldersAndLettersWithTheirPaths) {
  entities::User user;
  user.email = "a@d";
  user.mailbox.state = entities::success;
  user.mailbox.folders = {folder(1, "Inbox", -1), folder(2, "Work", 1), folder(3, "Lost", 99)};
  user.mailbox.letters = {letter("u1", 2), letter("u2", 3), letter("u3", 42)};
  user.mailbox.letters.front().text2 = "second";
  ASSERT_TRUE(vk_workmail::save_user_info(user, meta.path()));

  const auto folders = load<std::set<email::Folder>>("folders/a@d.txt");
  std::vector<std::string> full_paths;
  for (const auto& entry : folders) full_paths.push_back(entry.full_path);
  EXPECT_EQ(full_paths, (std::vector<std::string>{"Inbox", "Inbox/Work", "failed_folder/Lost"}));

  const auto messages = load<std::list<email::Message>>("messages/a@d.txt");
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& message : messages) listed.emplace_back(message.uidl, message.folder_path);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"u1", "Inbox/Work"}, {"u2", "failed_folder/Lost"}, {"u3", "failed_folder"}}));
  EXPECT_EQ(messages.front().text2, "second");

  // The user's record holds the mailbox with its letters as well, beside the two lists made from
  // it, so all three letters must be there.
  const auto record = load<entities::User>("users/a@d.txt");
  EXPECT_EQ(record.email, "a@d");
  EXPECT_EQ(record.mailbox.letters.size(), 3u);
}

// Two top folders named Inbox yield the same full path. The first one keeps it, while id 2 is
// listed as failed_folder, and letter u2 follows its folder there. Without this the letters of two
// different folders would mix under one path.
TEST_F(Catalogue, DuplicateFullPathSendsItsLettersToTheFailedFolder) {
  entities::User user;
  user.email = "a@d";
  user.mailbox.folders = {folder(1, "Inbox", -1), folder(2, "Inbox", -1)};
  user.mailbox.letters = {letter("u1", 1), letter("u2", 2)};
  test_support::LogCapture log;
  ASSERT_TRUE(vk_workmail::save_user_info(user, meta.path()));
  EXPECT_EQ(log.count("Warning", ": Folder 'Inbox' with full name 'Inbox' and id '2' has duplicate"), 1)
      << log.text();

  std::vector<std::string> full_paths;
  for (const auto& entry : load<std::set<email::Folder>>("folders/a@d.txt"))
    full_paths.push_back(entry.full_path);
  EXPECT_EQ(full_paths, (std::vector<std::string>{"Inbox", "failed_folder"}));
  const auto messages = load<std::list<email::Message>>("messages/a@d.txt");
  // This has to be fatal, since front() and back() on an empty list are undefined.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.front().folder_path, "Inbox");
  EXPECT_EQ(messages.back().folder_path, "failed_folder");
}

// A user with no folders or letters still gets both list files, which load as empty sets and not
// as missing ones. The comparison of file names also shows that saving leaves no extra file
// behind.
TEST_F(Catalogue, UserWithoutMailboxStillGetsItsRecord) {
  entities::User user;
  user.email = "a@d";
  ASSERT_TRUE(vk_workmail::save_user_info(user, meta.path()));
  EXPECT_TRUE(load<std::set<email::Folder>>("folders/a@d.txt").empty());
  EXPECT_TRUE(load<std::list<email::Message>>("messages/a@d.txt").empty());
  EXPECT_EQ(files_below(meta.path()),
            (std::set<std::string>{"folders/a@d.txt", "messages/a@d.txt", "users/a@d.txt"}));
}

// The lists are a convenience and the user's record is what counts, so the result depends on the
// record alone. The two list directories go first, while "users" still stands; removing that too
// turns the warning into a failure.
TEST_F(Catalogue, MissingListDirectoriesOnlyWarnButAMissingUserDirectoryFails) {
  entities::User user;
  user.email = "a@d";
  fs::remove_all(meta / "folders");
  fs::remove_all(meta / "messages");
  test_support::LogCapture log;
  EXPECT_TRUE(vk_workmail::save_user_info(user, meta.path()));
  EXPECT_TRUE(log.contains(": Can't save list of mailbox folders: \"" + (meta / "folders/a@d.txt")));
  EXPECT_TRUE(log.contains(": Can't save list of messages: \""));
  fs::remove_all(meta / "users");
  EXPECT_FALSE(vk_workmail::save_user_info(user, meta.path()));
  // A count of one over both calls shows that the first call, which could write the record, did
  // not log this error.
  EXPECT_EQ(log.count("Error", ": Can't save user info: \"" + (meta / "users/a@d.txt")), 1);
}

struct RefusedEmailCase {
  const char* name;
  std::string email;
};

// The base is WithParamInterface and not TestWithParam because Catalogue already derives from
// ::testing::Test, which TestWithParam would bring in a second time.
class CatalogueRefusedEmail : public Catalogue, public ::testing::WithParamInterface<RefusedEmailCase> {};

// The e-mail becomes a file name, so saving and loading must both refuse one that is not a plain
// name. The untouched state and e-mail show that loading brought nothing in, and the unchanged set
// of files shows that saving put nothing down.
TEST_P(CatalogueRefusedEmail, WritesAndReadsNothing) {
  entities::User user;
  user.email = GetParam().email;
  user.profile.state = entities::skip;
  // A record that "../x" would reach from the users directory.
  ASSERT_TRUE(modules_common::save_struct((meta / "x.txt"), entities::User{}));
  // Taken after the planted record is written, so that x.txt counts as present before and after.
  const auto before = files_below(meta.path());
  test_support::LogCapture log;
  EXPECT_FALSE(vk_workmail::save_user_info(user, meta.path()));
  vk_workmail::load_user_info(user, meta.path());
  EXPECT_EQ(user.profile.state, entities::skip);
  EXPECT_EQ(user.email, GetParam().email);
  EXPECT_EQ(files_below(meta.path()), before);
  // One error comes from saving and one from loading.
  EXPECT_EQ(log.count("Error", "the e-mail cannot be a file name"), 2) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Names, CatalogueRefusedEmail,
                         ::testing::Values(RefusedEmailCase{"Empty", ""}, RefusedEmailCase{"Dot", "."},
                                           RefusedEmailCase{"DotDot", ".."},
                                           RefusedEmailCase{"Parent", "../x"},
                                           RefusedEmailCase{"Slash", "a/b"},
                                           RefusedEmailCase{"LineFeed", "a\nb"},
                                           RefusedEmailCase{"Tab", "tab\there"},
                                           RefusedEmailCase{"TooLongWithSuffix", std::string(252, 'e')}),
                         [](const ::testing::TestParamInfo<RefusedEmailCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// 251 bytes and the four of ".txt" make 255, the longest file name that common Linux file systems
// take. The refused case with 252 bytes would come to 256.
TEST_F(Catalogue, LongestEmailThatFitsIsAccepted) {
  entities::User user;
  user.email = std::string(251, 'e');
  EXPECT_TRUE(vk_workmail::save_user_info(user, meta.path()));
}

// The input is b@d, a@d, b@d, and the stored list must be a@d, b@d: sorted and with the repeat
// dropped.
TEST_F(Catalogue, UserListIsOrderedWithoutRepeats) {
  std::list<backupserver::User> users(3);
  users.front().set_email("b@d");
  std::next(users.begin())->set_email("a@d");
  users.back().set_email("b@d");
  ASSERT_TRUE(vk_workmail::save_user_list(users, meta.path()));
  std::vector<std::string> listed;
  for (const auto& entry : load<std::set<email::User>>("users.txt")) listed.push_back(entry.email);
  EXPECT_EQ(listed, (std::vector<std::string>{"a@d", "b@d"}));

  // An empty list has to replace the earlier content; otherwise users who are gone would stay in
  // the file.
  ASSERT_TRUE(vk_workmail::save_user_list({}, meta.path()));
  EXPECT_TRUE(load<std::set<email::User>>("users.txt").empty());

  // The target directory is not made on demand, so a missing one is an error that names the full
  // path of the file.
  test_support::LogCapture log;
  EXPECT_FALSE(vk_workmail::save_user_list(users, meta / "missing"));
  EXPECT_EQ(log.count("Error", ": Can't save user list: \"" +
                                   (fs::path(meta.path()) / "missing" / "users.txt").string()),
            1);
}

// Content and times come from the previous record, and the states set for this run are laid over
// them. So profile stays skip but takes last_time 77, and calendars stays not_found but takes 66.
TEST_F(Catalogue, PreviousRecordReplacesTheCurrentOneButKeepsItsMarks) {
  entities::User previous;
  previous.email = "a@d";
  previous.real_name = "Earlier";
  previous.profile = {};
  previous.profile.state = entities::success;
  previous.profile.last_time = 77;
  previous.calendars.state = entities::failure;
  previous.calendars.last_time = 66;
  previous.address_book.state = entities::failure;
  previous.address_book.last_time = 55;
  previous.mailbox.state = entities::success;
  previous.mailbox.letters = {letter("u1", 1)};
  // Written straight to the place where load_user_info looks, so the test does not depend on
  // save_user_info.
  ASSERT_TRUE(modules_common::save_struct((meta / "users/a@d.txt"), previous));

  entities::User current;
  current.email = "a@d";
  current.profile.state = entities::skip;
  current.calendars.state = entities::not_found;
  current.address_book.state = entities::skip;
  current.mailbox.state = entities::skip;
  current.mailbox.start_time = 5;
  vk_workmail::load_user_info(current, meta.path());
  EXPECT_EQ(current.profile.state, entities::skip);
  EXPECT_EQ(current.profile.last_time, 77);
  EXPECT_EQ(current.calendars.state, entities::not_found);
  EXPECT_EQ(current.calendars.last_time, 66);
  // A skip over a failed backup would leave the book in no backup of the chain: it is fetched again.
  EXPECT_EQ(current.address_book.state, entities::failure);
  EXPECT_EQ(current.address_book.last_time, 55);
  EXPECT_EQ(current.mailbox.state, entities::skip);
  // The previous record never set a start time, so its zero replaces the 5 set above: the mark
  // survives, but not the other fields of the current entity.
  EXPECT_EQ(current.mailbox.start_time, 0);
  EXPECT_EQ(current.mailbox.letters.size(), 1u);
  EXPECT_EQ(current.real_name, "Earlier");
}

// A skip or not-found state stored by the previous backup was that run's mark. Read back as a mark of
// this run, it would leave the entity out of every later backup of the chain (calendars that a user had
// none of at one backup, say): it is looked at again from its last_time, unless this run marks it too.
TEST_F(Catalogue, MarksOfThePreviousRunAreNoMarksOfThisOne) {
  struct Case {
    const char* name;
    int stored;  // the state of every entity in the previous record, with last_time 66
    int mark;    // the state this run set on every entity before loading
    int result;
  };
  const Case cases[] = {
      {"not found before, now unmarked", entities::not_found, entities::none, entities::none},
      {"skipped before, now unmarked", entities::skip, entities::none, entities::none},
      {"not found before and now", entities::not_found, entities::not_found, entities::not_found},
      // A skip stands only on a success.
      {"skipped before and now", entities::skip, entities::skip, entities::none},
  };
  // Gives the four parts of a user through their common base, so one loop can set or check them.
  // The pointers lead into the user passed in and are valid while that user lives.
  const auto entities_of = [](entities::User& user) {
    return std::vector<entities::Entity*>{&user.profile, &user.address_book, &user.calendars, &user.mailbox};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entities::User previous;
    previous.email = "a@d";
    for (entities::Entity* record : entities_of(previous)) {
      record->state = c.stored;
      record->last_time = 66;
    }
    // Each round overwrites the same file, so a case never reads the record of the one before.
    ASSERT_TRUE(modules_common::save_struct((meta / "users/a@d.txt"), previous));

    entities::User current;
    current.email = "a@d";
    for (entities::Entity* record : entities_of(current)) record->state = c.mark;
    vk_workmail::load_user_info(current, meta.path());
    for (const entities::Entity* record : entities_of(current)) {
      EXPECT_EQ(record->state, c.result);
      // The time is carried over even where the mark is dropped. A wrong zero here would make the
      // next backup start from the beginning.
      EXPECT_EQ(record->last_time, 66);
    }
  }
}

// Three ways to have no record: no directory set, no file for the user, and a file that does not
// parse. Each gives one warning, and the marks and the name of the current user stay. For the last
// one this also means that a failed read leaves no half-filled user.
TEST_F(Catalogue, WithoutAUsablePreviousRecordTheCurrentOneStays) {
  std::ofstream((meta / "users/c@d.txt")) << "not an archive";
  const struct {
    std::string email;
    fs::path directory;
    std::string warning;
  } cases[] = {
      {"a@d", fs::path(), ": Meta info directory not set"},
      {"b@d", meta.path(), ": Prev meta info not found: \"" + (meta / "users/b@d.txt") + "\""},
      {"c@d", meta.path(), ": Can't load prev user meta info: \"" + (meta / "users/c@d.txt") + "\""},
  };
  // The user and the log capture are made anew in each round, so the count of one covers this case
  // alone.
  for (const auto& item : cases) {
    entities::User user;
    user.email = item.email;
    user.profile.state = entities::skip;
    user.calendars.state = entities::not_found;
    user.real_name = "Now";
    test_support::LogCapture log;
    vk_workmail::load_user_info(user, item.directory);
    EXPECT_EQ(log.count("Warning",
                        "void vk_workmail::load_user_info(vk_workmail::entities::User&, "
                        "const boost::filesystem::path&)" +
                            item.warning),
              1)
        << log.text();
    EXPECT_EQ(user.profile.state, entities::skip) << item.email;
    EXPECT_EQ(user.calendars.state, entities::not_found) << item.email;
    EXPECT_EQ(user.real_name, "Now") << item.email;
  }
}

}  // namespace
