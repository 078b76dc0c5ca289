// Files of the data tree that hold one message each: what a failed write or read leaves and says.
#include "vk_workmail/message_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "handler_support.h"
#include "profile/profile.pb.h"

namespace {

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
  EXPECT_EQ(failure_of([&] {
              vk_workmail::message_file::write(profile, "/dev/full", "sig", "cannot create", "cannot write");
            }),
            "cannot write");
  EXPECT_EQ(log.count("Error", "sig: Cannot write the file: \"/dev/full\"\n"), 1) << log.text();
}

// One thread writes a large message, then a small one: each file holds exactly its own message.
TEST(MessageFile, EachFileHoldsOnlyItsMessage) {
  test_support::TempDir directory;
  userprofilebackup::v1::Profile large;
  large.set_meta(std::string(1 << 17, 'l'));
  userprofilebackup::v1::Profile small;
  small.set_meta("s");
  vk_workmail::message_file::write(large, directory / "large.bin", "sig", "cannot create", "cannot write");
  vk_workmail::message_file::write(small, directory / "small.bin", "sig", "cannot create", "cannot write");
  for (const auto* expected : {&large, &small}) {
    const auto path = directory / (expected == &large ? "large.bin" : "small.bin");
    EXPECT_EQ(boost::filesystem::file_size(path), expected->ByteSizeLong()) << path;
    userprofilebackup::v1::Profile read;
    vk_workmail::message_file::read(read, path, "sig");
    EXPECT_EQ(read.meta(), expected->meta()) << path;
  }
}

TEST(MessageFile, ReadFailures) {
  test_support::TempDir directory;
  const auto garbage = directory / "garbage.bin";
  test_support::write_file(garbage,
                           "\x0a\x05"
                           "ab");
  struct Case {
    boost::filesystem::path path;
    std::string error;
    std::string line;
  };
  const Case cases[] = {
      {directory / "missing.bin", "failed to read file",
       "sig: Failed to read file \"" + directory / "missing.bin" + "\", errno: No such file or directory\n"},
      {garbage, "failed to parse file", "sig: Failed to parse file \"" + garbage + "\"\n"},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    userprofilebackup::v1::Profile profile;
    EXPECT_EQ(failure_of([&] { vk_workmail::message_file::read(profile, c.path, "sig"); }), c.error);
    EXPECT_EQ(log.count("Error", c.line), 1) << log.text();
  }
}

}  // namespace
