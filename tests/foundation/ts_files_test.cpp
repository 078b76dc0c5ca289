// Files and disks: sizes (sparse files, FIFOs, block devices, links), reading a regular file, free
// space, group membership, fsync, removal, and the directory walk (DirectoryInfo).
#include "ts_include/ts_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"

namespace {

using test_support::log_messages;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace ts_utils_common;

TEST(FilesAndDisks, RoleNames) {
  EXPECT_EQ(role_administrator, "Administrator");
  EXPECT_EQ(role_supervisor, "Supervisor");
  EXPECT_EQ(role_maintainer, "Maintainer");
  EXPECT_EQ(role_it_auditor, "IT-auditor");
}

// The return value of is_sparse_file tells whether the question could be answered, and the answer
// itself comes back through the second argument. A caller must test the first before using the
// second.
TEST(FilesAndDisks, SparseFiles) {
  TempDir dir;
  {
    // One byte at offset 0 and one at offset 1048575 give a file of 1 MiB whose middle was never
    // written, so the file system can leave it without blocks.
    const int fd = open((dir / "holey").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "x", 1, 0), 1);
    ASSERT_EQ(pwrite(fd, "y", 1, 1024 * 1024 - 1), 1);
    close(fd);
  }
  // This file has the same length as the one with the hole, so the size alone can't separate them.
  // The answer has to come from the space they really take up.
  write_file(dir / "full", std::string(1024 * 1024, 'z'));
  bool sparse = false;
  std::string error;
  ASSERT_TRUE(is_sparse_file(dir / "holey", sparse, error));
  EXPECT_TRUE(sparse);
  ASSERT_TRUE(is_sparse_file(dir / "full", sparse, error));
  EXPECT_FALSE(sparse);
  EXPECT_FALSE(is_sparse_file(dir / "missing", sparse, error));
  EXPECT_EQ(error, std::strerror(ENOENT));
}

TEST(FilesAndDisks, FileSize) {
  TempDir dir;
  write_file(dir / "file", std::string(1234, 'a'));
  // The link is followed: its size must be the 1234 bytes of the target and not the length of the
  // path stored in the link.
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(get_file_size(dir / "file"), 1234u);
  EXPECT_EQ(get_file_size(dir / "link"), 1234u);

  // GoogleTest allows one capture of stderr at a time, so each one is read, which also ends it,
  // before the next begins.
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_file_size(dir.path()), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "get_file_size: wrong input file type " + dir.path() + "\n");

  testing::internal::CaptureStderr();
  // A failure also returns 0, the same value as an empty file has. Only the text on stderr tells
  // the two apart.
  EXPECT_EQ(get_file_size(dir / "missing"), 0u);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(std::strerror(ENOENT)));
}

// An ordinary open of a FIFO for reading blocks until somebody opens it for writing. Nobody does
// so here, so an implementation that waits would hang this test rather than fail it.
TEST(FilesAndDisks, FileSizeOfAFifoDoesNotWaitForAWriter) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_file_size(dir / "fifo"), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "get_file_size: wrong input file type " + (dir / "fifo") + "\n");
}

// The one way the module reads a file it is given: only a regular file, never waiting for a writer.
TEST(FilesAndDisks, ReadRegularFile) {
  TempDir dir;
  // The explicit length keeps the text from ending at the zero in its middle. The literal has 22
  // characters, so 23 takes in its closing zero as well, and the reader has to return both zero
  // bytes unchanged.
  const std::string content("two\nlines\0 with a zero", 23);
  write_file(dir / "file", content);
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_file(dir / "empty", "");
  // The opened field tells whether the reader got past its open step. It separates a file refused
  // before reading from one refused for its length.
  struct Row {
    std::string name;
    std::uint64_t max_bytes;
    bool result;
    std::string content;
    std::string error;
    int error_number;
    bool opened;
  };
  const std::uint64_t any = std::numeric_limits<std::uint64_t>::max();
  // The limit is inclusive: 23 bytes pass under a limit of 23 and fail with EFBIG under 22. That
  // failure comes after the open, whereas the FIFO, the directory "." and the missing file fail in
  // the open step. An empty file is a success with empty content, not an error.
  const std::vector<Row> rows = {
      {"file", any, true, content, "", 0, true},
      {"link", any, true, content, "", 0, true},
      {"empty", any, true, "", "", 0, true},
      {"file", 23, true, content, "", 0, true},
      {"file", 22, false, "", "larger than 22 bytes", EFBIG, true},
      {"fifo", any, false, "", "not a regular file", EINVAL, false},
      {".", any, false, "", "not a regular file", EINVAL, false},
      {"missing", any, false, "", std::strerror(ENOENT), ENOENT, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + std::to_string(row.max_bytes));
    const auto read = voduvuva_common::read_regular_file(dir / row.name, row.max_bytes);
    EXPECT_EQ(read.ok(), row.result);
    EXPECT_EQ(read.status().error_number(), row.error_number);
    // The content is taken out only after ok(), since a failed read holds a status instead of a
    // text.
    EXPECT_EQ(read.ok() ? *read : "", row.content);
    EXPECT_EQ(read.status().reason(), row.error);
    // A successful read has failed at no step, so the negation gives true for it as well as for
    // the file that was too large.
    EXPECT_EQ(!read.status().failed_at(ts_status::Step::open), row.opened);
    // The predicate must hold for the FIFO and the directory alone. A missing or too large file is
    // refused for another reason and must not be mistaken for these.
    EXPECT_EQ(voduvuva_common::refused_as_not_regular(read.status()), row.error == "not a regular file");
  }
}

// Each refusal of the reader is named by a code of its own, the system's failures by system_error.
TEST(FilesAndDisks, ReadRegularFileNamesWhatItRefused) {
  TempDir dir;
  write_file(dir / "file", "12345");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Row {
    std::string name;
    std::uint64_t max_bytes;
    ts_status::Code code;
    ts_status::Step step;
  };
  // The file has 5 bytes, so a limit of 4 is the smallest overrun. It is reported for the read
  // step, while the other three rows fail at open with two different codes.
  const std::vector<Row> rows = {
      {"fifo", 100, ts_status::Code::not_regular_file, ts_status::Step::open},
      {".", 100, ts_status::Code::not_regular_file, ts_status::Step::open},
      {"file", 4, ts_status::Code::too_large, ts_status::Step::read},
      {"missing", 100, ts_status::Code::system_error, ts_status::Step::open},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = voduvuva_common::read_regular_file(dir / row.name, row.max_bytes);
    EXPECT_EQ(read.status().code(), row.code);
    EXPECT_TRUE(read.status().failed_at(row.step));
  }
}

TEST(FilesAndDisks, FileSizeOfABlockDevice) {
  const std::string device = "/dev/loop0";
  struct stat status {};
  // The test needs a real block device and is skipped where there is none, as in many containers.
  if (stat(device.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) GTEST_SKIP() << "no " << device;
  // The kernel gives this number in units of 512 bytes whatever block size the device uses, hence
  // the factor below: 2048 sectors are 1048576 bytes.
  const std::string sectors = read_file("/sys/class/block/loop0/size");
  // An empty text leaves nothing to compare with, and std::stoull would throw on it.
  if (sectors.empty()) GTEST_SKIP() << "no size of " << device;
  EXPECT_EQ(get_file_size(device), std::stoull(sectors) * 512);
}

TEST(FilesAndDisks, SymlinkSize) {
  TempDir dir;
  write_file(dir / "file", "abc");
  // The target doesn't exist and needn't: the size asked for is the length of the stored path, 11
  // for "some/target". An implementation that followed the link would fail here.
  ASSERT_EQ(symlink("some/target", (dir / "link").c_str()), 0);
  EXPECT_EQ(get_symlink_size(dir / "link"), std::string("some/target").size());
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_symlink_size(dir / "file"), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "get_symlink_size: wrong input file type" + (dir / "file") + " is not a link!\n");
}

TEST(FilesAndDisks, FreeSpace) {
  TempDir dir;
  write_file(dir / "small", "12345");
  // The type of the second argument selects the overload: a std::uint64_t is a number of bytes, a
  // path stands for the size of that file. No disk has room for the largest 64-bit number, so the
  // second call must be refused on any system.
  EXPECT_TRUE(check_free_space(dir.path(), std::uint64_t{0}));
  EXPECT_FALSE(check_free_space(dir.path(), std::numeric_limits<std::uint64_t>::max()));
  EXPECT_TRUE(check_free_space(dir.path(), dir / "small"));

  testing::internal::CaptureStderr();
  // Even a demand of zero bytes is refused when the disk can't be asked, so a failed query never
  // looks like enough space.
  EXPECT_FALSE(check_free_space(dir / "missing", std::uint64_t{0}));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Can't call statfs for: " + (dir / "missing")));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_free_space(dir.path(), dir / "missing"));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Can't open: " + (dir / "missing")));

  // Opening the FIFO succeeds and the seek is what fails, because a pipe has no position. The
  // message therefore names lseek and not the open.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      check_free_space(dir.path(), dir / "fifo"));  // no size to seek to, and no waiting for a writer
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Can't lseek: " + (dir / "fifo")));
}

TEST(FilesAndDisks, UserInGroup) {
  const std::string signature =
      "Error: bool ts_utils_common::user_exists_in_group(const string&, const string&)";
  // The result of getpwuid points into storage that later lookups may overwrite. The name is
  // copied into a string before the function under test makes lookups of its own, and the group
  // name below likewise.
  const passwd* self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr);
  const std::string user = self->pw_name;
  const group* primary = getgrgid(self->pw_gid);
  ASSERT_NE(primary, nullptr);
  const std::string primary_group = primary->gr_name;

  // The three calls leave two lines: a membership that is found logs nothing, while an unknown
  // user and an unknown group have a message each.
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  EXPECT_TRUE(user_exists_in_group(user, primary_group));
  EXPECT_FALSE(user_exists_in_group("no-such-user-here", primary_group));
  EXPECT_FALSE(user_exists_in_group(user, "no-such-group-here"));
  EXPECT_THAT(log_messages(log.text()), ElementsAre(signature + ": User 'no-such-user-here' not found",
                                                    signature + ": Group 'no-such-group-here' not found"));
}

TEST(FilesAndDisks, UserInASupplementaryGroup) {
  // A member listed in a group that is not the member's primary group, if this system has one.
  std::string member, group_name;
  // Rewinds the group database, so the loop sees it from the first entry. The matching endgrent
  // closes it after the search.
  setgrent();
  for (const group* entry = getgrent(); entry != nullptr && member.empty(); entry = getgrent()) {
    // The member list ends with a null pointer, and a group without members has it as its first
    // element.
    for (char** name = entry->gr_mem; *name != nullptr; ++name) {
      const passwd* user = getpwnam(*name);
      // A primary group is left out, as the test above already covers it. A name listed in the
      // group but unknown to the user database can't be used either, so the null test comes first.
      if (user != nullptr && user->pw_gid != entry->gr_gid) {
        // Both names are copied because the entries live in storage shared by the lookups. The
        // break leaves the inner loop, and the non-empty member then ends the outer one.
        member = *name;
        group_name = entry->gr_name;
        break;
      }
    }
  }
  endgrent();
  if (member.empty()) GTEST_SKIP() << "no supplementary group membership on this system";
  EXPECT_TRUE(user_exists_in_group(member, group_name)) << member << " in " << group_name;
}

// A fixed modification time: 2021-03-04 05:06:07 UTC.
void set_mtime(const std::string& path) {
  // The first number is the access time and the second the modification time. The expected records
  // contain the second one as text, so the two must be changed together.
  utimbuf times{1614834367, 1614834367};
  // A failed ASSERT returns from this helper only and the caller goes on, though the test is
  // already marked as failed.
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// The order in which a directory lists its entries isn't fixed, so the lines are sorted before
// they are looked at.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Builds a small tree with fixed modes and times, so that each record can be predicted in full. A
// test calls walk() to collect the output and compares it with the lines record() builds.
class DirectoryInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    boost::filesystem::create_directories(dir_ / "tree/d");
    write_file(dir_ / "tree/a", "");
    write_file(dir_ / "tree/d/inner", "12345");
    // The modes are set explicitly because those given at creation depend on the umask. In the
    // records 0640 reads -rw-r-----, 0751 reads drwxr-x--x and 0604 reads -rw----r--.
    chmod((dir_ / "tree/a").c_str(), 0640);
    chmod((dir_ / "tree/d").c_str(), 0751);
    chmod((dir_ / "tree/d/inner").c_str(), 0604);
    // The times come last: creating inner changed the modification time of d, which would have
    // undone a value set earlier.
    for (const char* name : {"tree/a", "tree/d/inner", "tree/d"}) set_mtime(dir_ / name);
    owner_ = std::to_string(getuid()) + "/" + std::to_string(getgid());
  }
  // Runs the walk of tree with the given prefix and returns the written text.
  int walk(const std::string& prefix, std::string& text) {
    // The output lies beside the tree and not in it, otherwise the walk would list its own output
    // file.
    const std::string out_path = dir_ / "out.json";
    int result = 0;
    {
      // The inner block closes the stream before the file is read back. Text still in the stream's
      // buffer would be missing from the result.
      std::ofstream out(out_path);
      result = save_directory_files_info(dir_ / "tree", "dev0", prefix, out);
    }
    text = read_file(out_path);
    return result;
  }
  std::string record(const std::string& permissions, const std::string& size, const std::string& path,
                     const std::string& type) const {
    // The numbers are written as quoted texts, and the order of the fields counts because whole
    // lines are compared. In the tests below, type "2" goes with files and "3" with directories,
    // whose size is given as "0".
    return R"({"permissions":")" + permissions + R"(","owner":")" + owner_ + R"(","size":")" + size +
           R"(","updated_at":"2021-03-04 05:06:07","file_path":")" + path + R"(","device":"dev0","type":")" +
           type + R"("})";
  }
  TempDir dir_;
  std::string owner_;
};

TEST_F(DirectoryInfo, OneRecordPerEntry) {
  std::string text;
  // The prefix ends in a slash, so the paths in the records are relative: <dir>/tree/d/inner
  // becomes d/inner. The start directory gets no record of its own.
  ASSERT_EQ(walk(dir_ / "tree/", text), 0);
  EXPECT_THAT(sorted_lines(text), ::testing::UnorderedElementsAre(record("-rw-r-----", "0", "a", "2"),
                                                                  record("drwxr-x--x", "0", "d", "3"),
                                                                  record("-rw----r--", "5", "d/inner", "2")));
  // The last record ends with a line break too, so output appended later would start on a new
  // line.
  EXPECT_EQ(text.back(), '\n');
  // Pre-order: the directory comes right before its content.
  EXPECT_LT(text.find(R"("file_path":"d")"), text.find(R"("file_path":"d/inner")"));
}

TEST_F(DirectoryInfo, LinksAreFollowedButNotWalked) {
  // The target of this link is missing. Such an entry gets no record, and it must not stop the
  // walk or change its result from 0.
  ASSERT_EQ(symlink((dir_ / "tree/nowhere").c_str(), (dir_ / "tree/dangling").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "tree/d").c_str(), (dir_ / "tree/dirlink").c_str()), 0);
  std::string text;
  ASSERT_EQ(walk(dir_ / "tree/", text), 0);
  const std::vector<std::string> lines = sorted_lines(text);
  // The four lines are a, d, d/inner and dirlink. Walking through the link would add dirlink/inner
  // as a fifth.
  ASSERT_EQ(lines.size(), 4u) << text;
  // The record has the mode, time and type of the directory d, not those of the link itself, under
  // the name of the link.
  EXPECT_THAT(lines, ::testing::Contains(record("drwxr-x--x", "0", "dirlink", "3")));
  EXPECT_EQ(text.find("dangling"), std::string::npos);
  EXPECT_EQ(text.find("dirlink/"), std::string::npos);
}

TEST_F(DirectoryInfo, PrefixIsCutByLengthOnly) {
  std::string text;
  // A prefix of '#' signs has nothing in common with the real path, yet the output is the same as
  // with the right prefix. The caller is responsible for passing a prefix that fits.
  ASSERT_EQ(walk(std::string((dir_ / "tree/").size(), '#'), text), 0);
  EXPECT_THAT(text, HasSubstr(R"("file_path":"d/inner")"));
  ASSERT_EQ(walk(dir_ / "tree/a", text), 0);  // as long as the path of a
  EXPECT_THAT(text, HasSubstr(R"("file_path":"","device")"));
}

TEST_F(DirectoryInfo, PrefixLongerThanAPathEndsTheWalk) {
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  std::string text;
  // The prefix is longer than the path of every entry in the tree, so the first entry visited
  // already fails. The walk stops there with result 20, which is why one message is expected and
  // not one for each entry.
  EXPECT_EQ(walk(dir_ / "tree/d/inner-and-more", text), 20);
  const std::vector<std::string> messages = log_messages(log.text());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0],
              HasSubstr("Error: int ts_utils_common::save_directory_files_info(const string&, const "
                        "string&, const string&, std::ofstream&): Error processing \""));
  EXPECT_THAT(messages[0], HasSubstr(", std::exception: "));
}

TEST_F(DirectoryInfo, MissingStartDirectoryThrows) {
  // A start directory that can't be opened leaves the function as an exception, unlike an error at
  // an entry, which is logged and returned as 20. A caller has to handle both.
  std::ofstream out(dir_ / "out.json");
  EXPECT_THROW(save_directory_files_info(dir_ / "missing", "dev0", "", out),
               boost::filesystem::filesystem_error);
}

TEST(FilesAndDisks, FsyncFile) {
  TempDir dir;
  write_file(dir / "file", "data");
  // An error code converts to false when there is no error, so false is the successful outcome
  // here.
  EXPECT_FALSE(voduvuva_common::fsync_file(dir / "file"));
  const boost::system::error_code error = voduvuva_common::fsync_file(dir / "missing");
  EXPECT_EQ(error.value(), ENOENT);
  EXPECT_EQ(error.category(), boost::system::system_category());
}

TEST(FilesAndDisks, RemoveDirectory) {
  TempDir dir;
  boost::filesystem::create_directories(dir / "old/sub");
  write_file(dir / "old/sub/f", "x");
  write_file(dir / "plain", "x");
  // The capture stays open to the end. The single line expected there also shows that the calls
  // for the plain file and the missing path added nothing.
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  // A regular file is left in place without a message, so passing a wrong path of this kind
  // doesn't delete data.
  voduvuva_common::remove_directory(dir / "plain");
  voduvuva_common::remove_directory(dir / "missing");
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(boost::filesystem::exists(dir / "plain"));
  voduvuva_common::remove_directory(dir / "old");
  EXPECT_FALSE(boost::filesystem::exists(dir / "old"));
  EXPECT_THAT(
      log_messages(log.text()),
      ElementsAre(
          "Info: void voduvuva_common::remove_directory(const string&): Removing obsolete directory: \"" +
          (dir / "old") + "\""));
}

// A tree like a data tree: users with letters, nested directories, a FIFO, and links that point out of
// the tree (to a directory and to a file), at the top and deep inside.
void make_tree(const std::string& tree, const std::string& outside) {
  namespace fs = boost::filesystem;
  // The targets are created first and outside the tree. Their contents let a test see whether a
  // removal went through one of the links.
  fs::create_directories(outside + "/kept");
  write_file(outside + "/kept/file", "outside");
  write_file(outside + "/file", "outside");
  // Each user adds 10 entries: the home, letters with 3 files, and calendars, c1, events, e1 and
  // Event.bin. Twelve users make 120. The tree itself, users, info, common_ab, the FIFO and the
  // three links add 8, so the whole has 128 entries.
  for (int user = 0; user < 12; ++user) {
    const std::string home = tree + "/users/u" + std::to_string(user);
    fs::create_directories(home + "/letters");
    fs::create_directories(home + "/calendars/c1/events/e1");
    for (int letter = 0; letter < 3; ++letter) write_file(home + "/letters/l" + std::to_string(letter), "x");
    write_file(home + "/calendars/c1/events/e1/Event.bin", "e");
  }
  write_file(tree + "/info", "i");
  fs::create_directories(tree + "/common_ab");
  ASSERT_EQ(mkfifo((tree + "/users/u1/fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(outside + "/kept", tree + "/outside_dir");
  fs::create_directory_symlink(outside + "/kept", tree + "/users/u3/calendars/c1/escape");
  fs::create_symlink(outside + "/file", tree + "/users/u5/letters/link");
}

// Every entry under and including path, links not followed.
std::uint64_t count_entries(const std::string& path) {
  namespace fs = boost::filesystem;
  // Starts at 1 for the path itself, since the iterator yields only what lies below it. A link
  // counts as one entry, which matches a removal that deletes the link and leaves its target
  // alone.
  std::uint64_t entries = 1;
  for (fs::recursive_directory_iterator it(path), end; it != end; ++it) ++entries;
  return entries;
}

TEST(FilesAndDisks, RemoveTreeRemovesEverythingAndNeverFollowsLinks) {
  // The number of threads must not change the outcome, and 0 has to be accepted as well. Each
  // round builds a fresh tree, because the round before has removed its own.
  for (const unsigned threads : {1U, 2U, 8U, 0U}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    TempDir dir;
    make_tree(dir / "tree", dir / "outside");
    // Counted before the removal, as afterwards there is nothing left to count.
    const std::uint64_t entries = count_entries(dir / "tree");
    const auto removed = voduvuva_common::remove_tree(dir / "tree", threads);
    ASSERT_TRUE(removed.ok()) << removed.status().describe();
    EXPECT_EQ(*removed, entries);
    // Asks for the status of the path itself. A plain exists() follows links, so it would also
    // report a dangling link left at this place as gone.
    EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::symlink_status(dir / "tree")));
    EXPECT_EQ(read_file(dir / "outside/kept/file"), "outside");
    EXPECT_EQ(read_file(dir / "outside/file"), "outside");
  }
}

TEST(FilesAndDisks, RemoveTreeOfWhatIsNotADirectory) {
  TempDir dir;
  boost::filesystem::create_directories(dir / "target/sub");
  boost::filesystem::create_directory_symlink(dir / "target", dir / "link");
  write_file(dir / "file", "x");
  // A missing path is a success with a count of 0, so removing the same tree twice is no error.
  EXPECT_EQ(voduvuva_common::remove_tree(dir / "missing", 4).value(), 0U);
  // The link is deleted as a single entry. The check below finds its target with the subdirectory
  // still in place.
  EXPECT_EQ(voduvuva_common::remove_tree(dir / "link", 4).value(), 1U);
  EXPECT_TRUE(boost::filesystem::is_directory(dir / "target/sub"));
  EXPECT_EQ(voduvuva_common::remove_tree(dir / "file", 4).value(), 1U);
  EXPECT_FALSE(boost::filesystem::exists(dir / "file"));
}

// Takes the calling thread's (and the threads it starts) power to write where the modes forbid it, so
// that a directory's mode holds for root too.
class ModesHoldForRoot {
 public:
  ModesHoldForRoot() {
    // This version describes the capabilities in two blocks of 32 bits, which is why the arrays
    // have two elements. A single one would let the kernel write past the end.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    // Zero means the calling thread.
    header_.pid = 0;
    // If the state can't be read, active_ stays false and the destructor restores nothing, so the
    // unfilled saved_ is never applied.
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Only the effective set is lowered. The capability stays permitted, and without that the
    // destructor could not raise it again. CAP_DAC_OVERRIDE lies below bit 32, hence the first
    // element.
    lowered[0].effective &= ~(1U << CAP_DAC_OVERRIDE);
    active_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~ModesHoldForRoot() {
    // The change belongs to a thread, so the object must be destroyed by the thread that created
    // it. Otherwise the saved state would be given to another one.
    if (active_) syscall(SYS_capset, &header_, saved_);
  }
  // A copy would restore the saved state a second time, possibly while the original still relies
  // on the lowered one.
  ModesHoldForRoot(const ModesHoldForRoot&) = delete;
  ModesHoldForRoot& operator=(const ModesHoldForRoot&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST(FilesAndDisks, RemoveTreeReportsAnEntryThatCannotGoAndRemovesTheRest) {
  TempDir dir;
  make_tree(dir / "tree", dir / "outside");
  const std::string locked = dir / "tree/users/u7/letters";
  // Deleting a file needs write permission on its directory, not on the file. With 0500 the
  // directory can be listed and entered, but its three letters can't be removed.
  ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
  {
    // Threads take over the capabilities of the thread that starts them, so this object has to
    // exist before remove_tree starts any.
    ModesHoldForRoot modes;
    const std::string probe = locked + "/probe";
    // Tries out whether the mode really binds this process. If the directory can be created, the
    // removal would succeed too and the expectations below would be wrong. The probe is removed
    // and the mode reset before the test is skipped.
    if (::mkdir(probe.c_str(), 0700) == 0) {
      ::rmdir(probe.c_str());
      chmod(locked.c_str(), 0700);
      GTEST_SKIP() << "the directory's mode does not hold for this process";
    }
    // The second round works on what the first left behind and must report the same failure. A
    // partial removal can be repeated and doesn't turn into a success.
    for (const unsigned threads : {4U, 2U}) {
      const auto removed = voduvuva_common::remove_tree(dir / "tree", threads);
      ASSERT_FALSE(removed.ok());
      EXPECT_TRUE(removed.status().failed_at(ts_status::Step::remove));
      // The error is the refusal at the file itself and not the ENOTEMPTY that deleting one of its
      // still filled parent directories would give.
      EXPECT_EQ(removed.status().error_number(), EACCES);
      // Which of l0, l1 and l2 is tried first isn't fixed, so only the common start of their paths
      // is compared.
      EXPECT_THAT(removed.status().path(), ::testing::StartsWith(locked + "/l"));
    }
  }
  // A neighbouring home and a file at the top are gone, so one refused entry didn't stop the work
  // on the others.
  EXPECT_FALSE(boost::filesystem::exists(dir / "tree/users/u6"));
  EXPECT_FALSE(boost::filesystem::exists(dir / "tree/info"));
  EXPECT_TRUE(boost::filesystem::exists(locked + "/l0"));
  EXPECT_EQ(read_file(dir / "outside/kept/file"), "outside");
  // Gives the owner write permission again, without which the leftover letters could not be
  // deleted with the temporary directory.
  ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
}

TEST(FilesAndDisks, SystemTime) {
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  time_t now = 0;
  EXPECT_TRUE(voduvuva_common::get_system_time(&now));
  // The variable starts at 0, so a value this large shows that the current time was really stored
  // and not just success returned.
  EXPECT_GT(now, 1600000000);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
