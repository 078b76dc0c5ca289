// An entry of a directory's own: what opens, and what the status says stands where nothing opened.
#include "ts_include/ts_own_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "test_support/files.h"

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using ts_status::Code;
using voduvuva_common::OwnEntry;
using voduvuva_common::what_stands;

// A directory with one entry of each type: "file" (3 bytes), "dir" (holding the file "inner"), "fifo",
// and the links "file_link" and "dir_link" to the file and the directory.
class OwnEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "file", "abc");
    ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
    write_file(dir / "dir/inner", "inner");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("file", (dir / "file_link").c_str()), 0);
    ASSERT_EQ(::symlink("dir", (dir / "dir_link").c_str()), 0);
  }

  TempDir dir;
};

// Each entry as a file and as a directory: it opens when it is of that type, and is refused with the code
// and the words for what stands there otherwise, a link and an entry on the way as well. Nothing blocks on
// the FIFO, which no writer opens.
TEST_F(OwnEntryTest, OpensTheEntryOfItsTypeAndSaysWhatStandsElsewhere) {
  struct Case {
    const char* relative;
    OwnEntry::Type type;
    Code code;
    const char* stands;  // what_stands; empty when it opens
  };
  constexpr auto file = OwnEntry::Type::file;
  constexpr auto directory = OwnEntry::Type::directory;
  const Case cases[] = {
      {"file", file, Code::ok, ""},
      {"file", directory, Code::not_directory, "a regular file"},
      {"dir", directory, Code::ok, ""},
      {"dir", file, Code::not_regular_file, "a directory"},
      {"dir/inner", file, Code::ok, ""},
      {"missing", file, Code::not_found, "missing"},
      {"missing", directory, Code::not_found, "missing"},
      {"missing/inner", file, Code::not_found, "missing"},
      {"file_link", file, Code::symbolic_link, "a symbolic link"},
      {"file_link", directory, Code::symbolic_link, "a symbolic link"},
      {"dir_link", directory, Code::symbolic_link, "a symbolic link"},
      {"dir_link", file, Code::symbolic_link, "a symbolic link"},
      {"fifo", file, Code::not_regular_file, "a FIFO"},
      {"fifo", directory, Code::not_directory, "a FIFO"},
      {"dir_link/inner", file, Code::symbolic_link, "a symbolic link"},
      {"dir_link/inner", directory, Code::symbolic_link, "a symbolic link"},
      {"file/inner", file, Code::not_directory, "a regular file"},
      {"fifo/inner", directory, Code::not_directory, "a FIFO"},
      {"dir/../file", file, Code::system_error, "an entry that cannot be opened (Invalid argument)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.relative) + (c.type == file ? " as a file" : " as a directory"));
    const auto entry = OwnEntry::open(dir.path(), c.relative, c.type);
    EXPECT_EQ(entry.status().code(), c.code);
    EXPECT_EQ(ts_status::is_not_found(entry.status()), c.code == Code::not_found);
    if (entry) continue;
    EXPECT_EQ(what_stands(entry.status()), c.stands);
    EXPECT_TRUE(entry.status().failed_at(ts_status::Step::open));
    EXPECT_EQ(entry.status().path(), dir / c.relative);
  }
}

// Nothing there is its own code, and keeps the system's number and words: the lines read as before.
TEST_F(OwnEntryTest, NothingThereKeepsTheSystemsNumberAndWords) {
  const auto entry = OwnEntry::open(dir.path(), "missing", OwnEntry::Type::file);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.status().error_number(), ENOENT);
  EXPECT_EQ(entry.status().describe(),
            "cannot open \"" + (dir / "missing") + "\": No such file or directory");
  EXPECT_EQ(entry.status().describe(),
            ts_status::Status::failure(ts_status::Step::open, dir / "missing", ENOENT).describe());
  EXPECT_FALSE(ts_status::is_not_found(ts_status::Status()));
  EXPECT_FALSE(ts_status::is_not_found(ts_status::Status::failure(ts_status::Step::open, "/d/f", EACCES)));
}

// What opened is the entry itself, its size and content through its /proc path; the base itself and an
// entry named from a descriptor open as well.
TEST_F(OwnEntryTest, GivesTheEntryOpened) {
  auto entry = OwnEntry::open(dir.path(), "file", OwnEntry::Type::file);
  ASSERT_TRUE(entry) << entry.status().describe();
  EXPECT_EQ(entry->size(), 3u);
  EXPECT_EQ(read_file(entry->path()), "abc");

  EXPECT_TRUE(OwnEntry::open(dir / "dir", "", OwnEntry::Type::directory));
  EXPECT_TRUE(OwnEntry::open(dir / "file", "", OwnEntry::Type::file));
  EXPECT_EQ(OwnEntry::open(dir / "fifo", "", OwnEntry::Type::file).status().code(), Code::not_regular_file);

  // From a descriptor: the last component alone is held to it, the links on the way are followed.
  const int top = entry.value().release();
  ASSERT_GE(top, 0);
  EXPECT_EQ(::close(top), 0);
  auto inner = OwnEntry::open_at(AT_FDCWD, (dir / "dir_link/inner").c_str(), dir / "dir_link/inner",
                                 OwnEntry::Type::file);
  ASSERT_TRUE(inner) << inner.status().describe();
  EXPECT_EQ(inner->size(), 5u);
  EXPECT_EQ(
      OwnEntry::open_at(AT_FDCWD, (dir / "dir_link").c_str(), dir / "dir_link", OwnEntry::Type::directory)
          .status()
          .code(),
      Code::symbolic_link);
}

}  // namespace
