// Directory listings and the listing of block devices, and file listings as JSON.
#include "ts_include/ts_listings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <string>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"

namespace {

namespace fs = boost::filesystem;
using test_support::log_messages;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using voduvuva_common::convert_file_listing_to_json;
using voduvuva_common::parse_file_listing_json;

using ListFunction = unsigned long (*)(boost::filesystem::path, std::vector<serialized_path>&);

// Keeps the order of the entries, so a matcher on the result checks the order of a listing as well
// as its content.
std::vector<std::string> texts(const std::vector<serialized_path>& entries) {
  std::vector<std::string> result;
  for (const serialized_path& entry : entries) result.push_back(entry.text);
  return result;
}

// Starts from an empty vector, so the returned count has to equal the number of entries. A
// mismatch is recorded without ending the test, and the texts are still returned. A test that
// passes a vector already holding entries has to call the listing function directly.
std::vector<std::string> listing(ListFunction function, const std::string& path) {
  std::vector<serialized_path> entries;
  const unsigned long count = function(path, entries);
  EXPECT_EQ(count, entries.size());
  return texts(entries);
}

// Files B, a, c, a directory d, a link l to it, a dangling link x and a pipe p.
class ListingDirectory : public ::testing::Test {
 protected:
  // The target of x is never created, while l leads to a directory that exists. The listings treat
  // the two differently: l counts as a directory and x does not.
  void SetUp() override {
    for (const char* name : {"B", "a", "c"}) write_file(dir_ / name, name);
    fs::create_directory(dir_ / "d");
    fs::create_symlink(dir_ / "d", dir_ / "l");
    fs::create_symlink(dir_ / "missing", dir_ / "x");
    // A fatal failure in SetUp keeps the test body from running, so no test compares against a
    // list that names p when the pipe could not be made.
    ASSERT_EQ(mkfifo((dir_ / "p").c_str(), 0600), 0);
  }
  // Google Test builds a new fixture object for each test, so entries that one test adds, such as
  // a link to itself, do not appear in the listings of another.
  TempDir dir_;
};

// Byte order puts "B" (0x42) before "a" (0x61). Directories carry a trailing slash, and so does
// the link to one. The dangling link and the pipe appear only in the listing with files. The block
// device listing still shows directories, and here it shows nothing else because the fixture has
// no device node.
TEST_F(ListingDirectory, EachListingSelectsItsEntriesInByteOrder) {
  struct Case {
    const char* name;
    ListFunction function;
    // The entries expected after the two leading ones, which are the listed directory and "..".
    std::vector<std::string> after_parent;
  };
  const std::vector<Case> cases{
      {"ls_dirs", voduvuva_common::ls_dirs, {"d/", "l/"}},
      {"ls_dirs_and_files", voduvuva_common::ls_dirs_and_files, {"B", "a", "c", "d/", "l/", "p", "x"}},
      {"ls_block_devices", voduvuva_common::ls_block_devices, {"d/", "l/"}},
  };
  for (const Case& c : cases) {
    // The first entry is the path of the listed directory itself and the second its parent, ahead
    // of the sorted names. For ls_dirs the full expectation is the path, "..", "d/", "l/".
    std::vector<std::string> expected{dir_.path(), ".."};
    expected.insert(expected.end(), c.after_parent.begin(), c.after_parent.end());
    EXPECT_THAT(listing(c.function, dir_.path()), ElementsAreArray(expected)) << c.name;
  }
}

// A regular file leads to the listing of the directory that holds it. A missing path or a pipe
// falls back to a fixed directory: "/" for ls_dirs, "/dev" for ls_block_devices.
TEST_F(ListingDirectory, PathsThatAreNoDirectory) {
  struct Case {
    const char* name;
    ListFunction function;
    std::string path;
    // The directory expected as the first entry, which tells which directory was listed in place
    // of the given path.
    std::string listed;
  };
  const std::string missing = dir_ / "no-such-entry";
  const std::vector<Case> cases{
      {"file", voduvuva_common::ls_dirs, dir_ / "a", dir_.path()},
      {"file", voduvuva_common::ls_dirs_and_files, dir_ / "a", dir_.path()},
      {"file", voduvuva_common::ls_block_devices, dir_ / "a", dir_.path()},
      {"missing", voduvuva_common::ls_dirs, missing, "/"},
      {"missing", voduvuva_common::ls_dirs_and_files, missing, "/"},
      {"missing", voduvuva_common::ls_block_devices, missing, "/dev"},
      {"pipe", voduvuva_common::ls_dirs, dir_ / "p", "/"},
      {"pipe", voduvuva_common::ls_block_devices, dir_ / "p", "/dev"},
      {"trailing slash kept", voduvuva_common::ls_dirs, dir_.path() + "/", dir_.path() + "/"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> entries = listing(c.function, c.path);
    // Has to be fatal, because entries[0] is read next and an empty vector has no such element.
    ASSERT_GE(entries.size(), 1u) << c.name;
    // In the trailing slash case the first entry repeats the path as it was passed, so the slash
    // is neither removed nor doubled.
    EXPECT_EQ(entries[0], c.listed) << c.name << " " << c.path;
    // The root has no parent and must show no ".."; the other directories reached here, "/dev"
    // included, must show it exactly once.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), ".."), c.listed == "/" ? 0 : 1) << c.name;
  }
}

// Lists the real root directory, whose content differs between machines, so beyond "etc/" only
// properties that hold for any content are checked.
TEST(Listings, RootHasNoParentEntry) {
  const std::vector<std::string> entries = listing(voduvuva_common::ls_dirs, "/");
  // Asks for one entry besides "/" itself, so that the loop and the sort check below have
  // something to work on.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0], "/");
  EXPECT_THAT(entries, ::testing::Contains("etc/"));
  EXPECT_THAT(entries, ::testing::Not(::testing::Contains("..")));
  // Starts at 1 because entries[0] is the listed path and not a name found in it.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].back(), '/') << entries[i];
  // The comparison includes the trailing slash: "a-b/" sorts before "a/", because "-" is 0x2D and
  // "/" is 0x2F. Sorting the bare names and adding the slashes afterwards would give another
  // order.
  EXPECT_TRUE(std::is_sorted(entries.begin() + 1, entries.end()));
}

// The returned count is the size of the whole vector, not the number of entries added. The first
// call gives 4: the path, "..", "d/" and "l/". The empty directory d adds only its own path and
// "..", which makes 6. The second block is placed after the first and the two are not sorted
// together.
TEST_F(ListingDirectory, ASecondListingIsAppended) {
  std::vector<serialized_path> entries;
  EXPECT_EQ(voduvuva_common::ls_dirs(dir_.path(), entries), 4u);
  EXPECT_EQ(voduvuva_common::ls_dirs(dir_ / "d", entries), 6u);
  EXPECT_THAT(texts(entries), ElementsAre(dir_.path(), "..", "d/", "l/", dir_ / "d", ".."));
}

TEST_F(ListingDirectory, AnEntryThatCannotBeExaminedIsLoggedAndNothingThrows) {
  // A link to itself cannot be followed.
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  struct Case {
    const char* name;
    ListFunction function;
    std::vector<std::string> after_parent;
    // The function signature as the log message carries it after "Warning: ". It is compared
    // character by character, so a changed parameter type or namespace has to be changed here too.
    std::string signature;
  };
  const std::vector<Case> cases{
      {"ls_dirs",
       voduvuva_common::ls_dirs,
       {"d/", "l/"},
       "long unsigned int voduvuva_common::ls_dirs(boost::filesystem::path, std::vector<serialized_path>&)"},
      // The file listing shows it by its name, as it shows a dangling link.
      {"ls_dirs_and_files",
       voduvuva_common::ls_dirs_and_files,
       {"B", "a", "c", "d/", "l/", "loop", "p", "x"},
       "long unsigned int voduvuva_common::ls_dirs_and_files(boost::filesystem::path, "
       "std::vector<serialized_path>&)"},
      {"ls_block_devices",
       voduvuva_common::ls_block_devices,
       {"d/", "l/"},
       "long unsigned int voduvuva_common::ls_block_devices(boost::filesystem::path, "
       "std::vector<serialized_path>&)"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so that the message count below belongs to a single call.
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    // Declared outside ASSERT_NO_THROW, because the checks after it still need the entries.
    std::vector<std::string> entries;
    ASSERT_NO_THROW(entries = listing(c.function, dir_.path())) << c.name;
    std::vector<std::string> expected{dir_.path(), ".."};
    expected.insert(expected.end(), c.after_parent.begin(), c.after_parent.end());
    EXPECT_THAT(entries, ElementsAreArray(expected)) << c.name;
    const std::vector<std::string> messages = log_messages(log.text());
    // Only the link to itself may cause a message; the dangling link x, present in the same
    // directory, must cause none. The check is fatal because messages[0] is read next.
    ASSERT_EQ(messages.size(), 1u) << c.name;
    EXPECT_THAT(messages[0], HasSubstr("Warning: " + c.signature + ": "));
    EXPECT_THAT(messages[0], HasSubstr("loop"));
  }
}

// A link to a block device is left out although a link to a directory is listed, so a link is not
// judged by the same rule in both cases.
TEST(Listings, BlockDevicesByNameWithoutCharacterDevicesAndLinks) {
  TempDir dir;
  // Making device nodes needs a privilege that ordinary users and many containers lack, so a
  // refusal skips the test instead of failing it.
  if (mknod((dir / "sda").c_str(), S_IFBLK | 0600, makedev(8, 0)) != 0 ||
      mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
    GTEST_SKIP() << "device nodes cannot be made here";
  // Points to a real block device node, so its absence from the listing shows that links to
  // devices are dropped and not that the target was unsuitable.
  fs::create_symlink(dir / "sda", dir / "disk");
  fs::create_directory(dir / "sub");
  EXPECT_THAT(listing(voduvuva_common::ls_block_devices, dir.path()),
              ElementsAre(dir.path(), "..", "sda", "sub/"));
  // A device's own path lists the directory that holds it; a character device's lists /dev.
  EXPECT_EQ(listing(voduvuva_common::ls_block_devices, dir / "sda").at(0), dir.path());
  EXPECT_EQ(listing(voduvuva_common::ls_block_devices, dir / "null").at(0), "/dev");
  // The same directory listed with files shows both kinds of device and the link, all without a
  // slash, which confirms that the nodes were there to be filtered out above.
  EXPECT_THAT(listing(voduvuva_common::ls_dirs_and_files, dir.path()),
              ElementsAre(dir.path(), "..", "disk", "null", "sda", "sub/"));
}

// Part of the expected log messages. ALineOfFewerThanSixFieldsWritesNothing compares the whole
// message, so this text has to match to the last blank.
const std::string convert_signature =
    "int voduvuva_common::convert_file_listing_to_json(const std::vector<std::__cxx11::basic_string<char> "
    ">&, "
    "const string&)";
const std::string parse_signature =
    "int voduvuva_common::parse_file_listing_json(const string&, "
    "std::vector<std::__cxx11::basic_string<char> >&)";

// The line starting with "/bin/tar:" is a message of tar and yields no entry. The other lines are
// split at blanks into five fields and a file name that takes the rest.
TEST(FileListingJson, TarLinesBecomeSixValuesAndReadBack) {
  TempDir dir;
  const std::vector<std::string> lines{
      "/bin/tar: Removing leading `/' from member names",
      "  -rw-r--r-- root/root        12 2024-01-20 10:00 data/a.txt  ",
      "drwxr-xr-x root/root         0 2024-01-20 10:00 data/",
      "brw-rw---- root/disk       8,0 2024-01-20 10:00 dev/sda",
      "lrwxrwxrwx root/root         0 2024-01-20 10:00 data/link -> a.txt",
      "-rw-r--r-- root/root         1 2024-01-20 10:00 data/two  blanks",
      "-rw-r--r-- root/root         1 2024-01-20 10:00 data/tab\there",
  };
  const std::string json = dir / "listing.json";
  ASSERT_EQ(convert_file_listing_to_json(lines, json), 0);
  boost::property_tree::ptree root;
  // Read with Boost directly and not with parse_file_listing_json, so that a mistake shared by
  // writer and reader cannot hide wrong keys.
  boost::property_tree::read_json(json, root);
  std::vector<std::string> keys;
  // front() is the first element of the array and its second the object with the six members. A
  // property tree keeps members in file order, so the order of the keys is checked too.
  for (const auto& member : root.get_child("Files").front().second) keys.push_back(member.first);
  EXPECT_THAT(keys, ElementsAre("permissions", "owner", "size", "date", "time", "filename"));

  // An element present beforehand shows that reading appends to the vector and does not clear it.
  std::vector<std::string> back{"kept"};
  EXPECT_EQ(parse_file_listing_json(json, back), 0);
  // Each value is written back followed by one blank, hence the blank at the end of every line.
  // Runs of blanks shrink to one, so "two  blanks" returns as "two blanks", while a tab stays
  // inside the name. The device numbers "8,0" in the size column come back as 0.
  EXPECT_THAT(back, ElementsAre("kept", "-rw-r--r-- root/root 12 2024-01-20 10:00 data/a.txt ",
                                "drwxr-xr-x root/root 0 2024-01-20 10:00 data/ ",
                                "brw-rw---- root/disk 0 2024-01-20 10:00 dev/sda ",
                                "lrwxrwxrwx root/root 0 2024-01-20 10:00 data/link -> a.txt ",
                                "-rw-r--r-- root/root 1 2024-01-20 10:00 data/two blanks ",
                                "-rw-r--r-- root/root 1 2024-01-20 10:00 data/tab\there "));
}

// One short line makes the whole conversion fail, even after a good line, and no file is left
// behind. An empty line and a line of blanks count as short too. The third case has five fields
// and lacks only the file name.
TEST(FileListingJson, ALineOfFewerThanSixFieldsWritesNothing) {
  for (const std::string& bad :
       {std::string(), std::string("   "), std::string("-rw-r--r-- root/root 12 2024-01-20 10:00")}) {
    TempDir dir;
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    EXPECT_EQ(
        convert_file_listing_to_json({"-rw-r--r-- root/root 1 2024-01-20 10:00 ok", bad}, dir / "out.json"),
        1)
        << "'" << bad << "'";
    EXPECT_FALSE(fs::exists(dir / "out.json"));
    EXPECT_THAT(log_messages(log.text()),
                ElementsAre("Error: " + convert_signature +
                            ": Can't convert to json: number of keys not equals to number of values"));
  }
}

// Without entries the node "Files" has no children, and Boost writes such a node as an empty
// string and not as []. The reader has to accept that form as a listing of zero lines and still
// return 0.
TEST(FileListingJson, NoEntriesGiveAnEmptyFilesValue) {
  TempDir dir;
  const std::string json = dir / "empty.json";
  ASSERT_EQ(convert_file_listing_to_json({"/bin/tar: only a message"}, json), 0);
  EXPECT_THAT(read_file(json), HasSubstr("\"Files\": \"\""));
  std::vector<std::string> back;
  EXPECT_EQ(parse_file_listing_json(json, back), 0);
  EXPECT_THAT(back, IsEmpty());
}

TEST(FileListingJson, Failures) {
  TempDir dir;
  write_file(dir / "syntax.json", "{\"Files\": [");
  // Well-formed JSON, so the failure comes from looking up "Files" and not from the parser, which
  // is why its message has a different beginning.
  write_file(dir / "no-files.json", "{\"Other\": []}");
  struct Case {
    std::string name;
    // Gives the two functions, which take different arguments, one common form. A plain function
    // pointer is enough because the lambdas capture nothing.
    int (*run)(const std::string& path);
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases{
      {"unwritable output",
       [](const std::string& path) {
         // The line itself converts without error, so only the missing directory can make the call
         // fail.
         return convert_file_listing_to_json({"-rw-r--r-- root/root 1 2024-01-20 10:00 ok"}, path);
       },
       dir / "no-such-dir/out.json", "Error: " + convert_signature + ": Json parser error: "},
      {"missing file",
       [](const std::string& path) {
         std::vector<std::string> lines;
         return parse_file_listing_json(path, lines);
       },
       dir / "missing.json", "Error: " + parse_signature + ": Json parser exception occurred: "},
      {"syntax error",
       [](const std::string& path) {
         std::vector<std::string> lines;
         return parse_file_listing_json(path, lines);
       },
       dir / "syntax.json", "Error: " + parse_signature + ": Json parser exception occurred: "},
      {"no Files",
       [](const std::string& path) {
         std::vector<std::string> lines;
         return parse_file_listing_json(path, lines);
       },
       dir / "no-files.json", "Error: " + parse_signature + ": Exception occurred: "},
  };
  for (const Case& c : cases) {
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    EXPECT_EQ(c.run(c.path), 1) << c.name;
    const std::vector<std::string> messages = log_messages(log.text());
    ASSERT_EQ(messages.size(), 1u) << c.name;
    // Only the beginning is fixed here; the detail that follows depends on the case and on the
    // temporary path.
    EXPECT_THAT(messages[0], ::testing::StartsWith(c.message)) << c.name;
  }
}

// An object or array in place of a text has no value of its own and reads as empty, without an
// error. The result is "x" and its blank, then one blank each for owner and size, which makes "x"
// with three blanks. Members that the entry lacks add nothing.
TEST(FileListingJson, NestedMembersReadAsEmptyValues) {
  TempDir dir;
  write_file(dir / "nested.json", R"({"Files": [{"permissions": "x", "owner": {"a": "b"}, "size": [1]}]})");
  std::vector<std::string> back;
  EXPECT_EQ(parse_file_listing_json(dir / "nested.json", back), 0);
  EXPECT_THAT(back, ElementsAre("x   "));
}

}  // namespace
