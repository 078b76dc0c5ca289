// Files of the data tree that hold one message each: what a failed write or read leaves and says.
#include "vk_workmail/message_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "profile/profile.pb.h"
#include "test_support/handler_support.h"

namespace {

using ts_status::Step;

std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(MessageFile, WriteThatDoesNotReachTheFileFails) {
  if (!boost::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  test_support::LogCapture log;
  userprofilebackup::v1::Profile profile;
  profile.set_meta(std::string(1 << 16, 'm'));
  const auto written = vk_workmail::message_file::write(profile, "/dev/full");
  EXPECT_FALSE(written);
  EXPECT_TRUE(written.failed_at(Step::write));
  EXPECT_EQ(vk_workmail::message_file::failure_words(written), "Cannot write the file: \"/dev/full\"");
  // The caller says what failed, under its own signature.
  EXPECT_EQ(log.count("Error", ""), 0) << log.text();
}

// A file that cannot be opened is not created; the words name the caller's wording, the path and the
// reason of the failed open.
TEST(MessageFile, WriteThatCannotCreateTheFileFails) {
  test_support::TempDir directory;
  const boost::filesystem::path path = boost::filesystem::path(directory.path()) / "missing" / "record.bin";
  userprofilebackup::v1::Profile profile;
  const auto written = vk_workmail::message_file::write(profile, path);
  EXPECT_FALSE(written);
  EXPECT_TRUE(written.failed_at(Step::open));
  EXPECT_EQ(written.error_number(), ENOENT);
  const std::string quoted = "\"" + path.string() + "\"";
  EXPECT_EQ(vk_workmail::message_file::failure_words(written),
            "Cannot create a file: " + quoted + ", errno: No such file or directory");
  EXPECT_EQ(vk_workmail::message_file::failure_words(written, "Cannot create file: "),
            "Cannot create file: " + quoted + ", errno: No such file or directory");
  EXPECT_FALSE(boost::filesystem::exists(path));
}

// A regular file that takes only a part of the message is removed: the part would parse as another
// message. The file size limit of this process cuts the write short.
TEST(MessageFile, PartOfAMessageIsNotLeftBehind) {
  test_support::TempDir directory;
  const boost::filesystem::path path = directory / "record.bin";
  userprofilebackup::v1::Profile profile;
  profile.set_meta(std::string(1 << 16, 'm'));
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 1024;
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written = vk_workmail::message_file::write(profile, path);
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_TRUE(written.failed_at(Step::write));
  EXPECT_FALSE(boost::filesystem::exists(path));
}

// One thread writes a large message, then a small one: each file holds exactly its own message.
TEST(MessageFile, EachFileHoldsOnlyItsMessage) {
  test_support::TempDir directory;
  userprofilebackup::v1::Profile large;
  large.set_meta(std::string(1 << 17, 'l'));
  userprofilebackup::v1::Profile small;
  small.set_meta("s");
  EXPECT_TRUE(vk_workmail::message_file::write(large, directory / "large.bin"));
  EXPECT_TRUE(vk_workmail::message_file::write(small, directory / "small.bin"));
  for (const auto* expected : {&large, &small}) {
    const auto path = directory / (expected == &large ? "large.bin" : "small.bin");
    EXPECT_EQ(boost::filesystem::file_size(path), expected->ByteSizeLong()) << path;
    userprofilebackup::v1::Profile read;
    vk_workmail::message_file::read(read, path, "sig");
    EXPECT_EQ(read.meta(), expected->meta()) << path;
  }
}

// What cannot be read as a message is refused with a line that says why, and the message is left
// empty: a file that is not there, bytes that are no message, and, refused before a byte is read, a link
// in the file's place (never followed, whatever it points to), an entry that is no regular file (a FIFO
// without a writer does not hold the read up) and a file larger than the bound.
TEST(MessageFile, ReadFailures) {
  test_support::TempDir directory;
  const auto garbage = directory / "garbage.bin";
  test_support::write_file(garbage,
                           "\x0a\x05"
                           "ab");
  userprofilebackup::v1::Profile stored;
  stored.set_meta("stored");
  const auto message = directory / "message.bin";
  ASSERT_TRUE(vk_workmail::message_file::write(stored, message));
  const auto link = directory / "link.bin";
  boost::filesystem::create_symlink(message, link);
  const auto fifo = directory / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto quoted = [](const boost::filesystem::path& path) { return "\"" + path.string() + "\""; };
  struct Case {
    boost::filesystem::path path;
    std::uint64_t max_bytes;
    std::string error;
    std::string line;
  };
  const auto any = vk_workmail::message_file::largest_message_bytes;
  const std::uint64_t size = stored.ByteSizeLong();
  const Case cases[] = {
      {directory / "missing.bin", any, "failed to read file",
       "sig: Failed to read file " + quoted(directory / "missing.bin") +
           ", errno: No such file or directory\n"},
      {garbage, any, "failed to parse file", "sig: Failed to parse file " + quoted(garbage) + "\n"},
      {link, any, "failed to read file",
       "sig: Failed to read file " + quoted(link) + ", errno: a symbolic link\n"},
      {directory.path(), any, "failed to read file",
       "sig: Failed to read file " + quoted(directory.path()) + ", errno: not a regular file\n"},
      {fifo, any, "failed to read file",
       "sig: Failed to read file " + quoted(fifo) + ", errno: not a regular file\n"},
      {message, size - 1, "failed to read file",
       "sig: Failed to read file " + quoted(message) + ", errno: larger than " + std::to_string(size - 1) +
           " bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    test_support::LogCapture log;
    userprofilebackup::v1::Profile profile;
    profile.set_meta("before");
    EXPECT_EQ(failure_of([&] { vk_workmail::message_file::read(profile, c.path, "sig", c.max_bytes); }),
              c.error);
    EXPECT_EQ(log.count("Error", c.line), 1) << log.text();
    EXPECT_EQ(profile.ByteSizeLong(), 0u);
  }
  // At the bound it is read.
  userprofilebackup::v1::Profile profile;
  vk_workmail::message_file::read(profile, message, "sig", size);
  EXPECT_EQ(profile.meta(), "stored");
}

}  // namespace
