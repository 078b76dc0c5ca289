// The status of the project's own helpers: the words of a failure, a failure passed on, and a value or
// the failure in its place.
#include "ts_include/ts_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using ts_status::Code;
using ts_status::Status;
using ts_status::StatusOr;
using ts_status::Step;

TEST(Status, DescribesTheStepThePathAndTheReason) {
  struct Case {
    Status status;
    const char* text;
  };
  const Case cases[] = {
      {Status(), "OK"},
      {Status::failure(Step::open, "/d/a b", ENOENT), "cannot open \"/d/a b\": No such file or directory"},
      {Status::failure(Step::read, "/d/f", EFBIG, "larger than 5 bytes"),
       "cannot read \"/d/f\": larger than 5 bytes"},
      {Status::failure(Step::write, "/d/\"q\"", ENOSPC),
       "cannot write \"/d/\\\"q\\\"\": No space left on device"},
      {Status::failure(Step::remove, "/d/x", 0), "cannot remove \"/d/x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.describe(), c.text);
  }
  EXPECT_EQ(cases[1].status.reason(), "No such file or directory");
  EXPECT_EQ(cases[2].status.error_number(), EFBIG);
  EXPECT_TRUE(cases[3].status.failed_at(Step::write));
  EXPECT_FALSE(cases[3].status.failed_at(Step::open));
  EXPECT_FALSE(cases[0].status.failed_at(Step::open));
  EXPECT_EQ(cases[0].status.error_number(), 0);
}

// A refusal of the helper's own says what was refused in its code, in its words or the reason given,
// and in the system's number that stands nearest to it; a failure of the system is a system_error.
TEST(Status, ARefusalHasACodeOfItsOwn) {
  struct Case {
    Status status;
    Code code;
    int error_number;
    const char* text;
  };
  const Case cases[] = {
      {Status(), Code::ok, 0, "OK"},
      {Status::failure(Step::open, "/d/f", ENOENT), Code::system_error, ENOENT,
       "cannot open \"/d/f\": No such file or directory"},
      {Status::refusal(Step::open, "/d/fifo", Code::not_regular_file), Code::not_regular_file, EINVAL,
       "cannot open \"/d/fifo\": not a regular file"},
      {Status::refusal(Step::open, "/d/f", Code::not_directory), Code::not_directory, ENOTDIR,
       "cannot open \"/d/f\": not a directory"},
      {Status::refusal(Step::open, "/d/l", Code::symbolic_link), Code::symbolic_link, ELOOP,
       "cannot open \"/d/l\": a symbolic link"},
      {Status::refusal(Step::read, "/d/f", Code::too_large, "larger than 5 bytes"), Code::too_large, EFBIG,
       "cannot read \"/d/f\": larger than 5 bytes"},
      {Status::refusal(Step::start, "true 2>&1", Code::refused, "the module is being terminated"),
       Code::refused, 0, "cannot start \"true 2>&1\": the module is being terminated"},
      {Status::refusal(Step::read, "cat 2>&1", Code::stopped), Code::stopped, 0,
       "cannot read \"cat 2>&1\": the reading was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.error_number(), c.error_number);
    EXPECT_EQ(c.status.describe(), c.text);
  }
  // A code that refuses nothing makes no refusal.
  EXPECT_THROW(static_cast<void>(Status::refusal(Step::open, "/d/f", Code::ok)), std::logic_error);
  EXPECT_THROW(static_cast<void>(Status::refusal(Step::open, "/d/f", Code::system_error)), std::logic_error);
}

// A failure stays a failure wherever it is passed: into a copy, out of a move, over another status.
TEST(Status, AFailurePassedOnStaysAFailure) {
  Status failed = Status::failure(Step::write, "/d/f", EIO);
  Status moved = std::move(failed);
  EXPECT_FALSE(moved.ok());
  EXPECT_FALSE(failed.ok());  // NOLINT(bugprone-use-after-move): what is left behind is what is tested
  EXPECT_EQ(failed.describe(), "cannot write \"/d/f\": Input/output error");
  Status assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(assigned.ok());
  EXPECT_FALSE(moved.ok());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.path(), "/d/f");
}

TEST(StatusOr, HoldsAValueOrTheFailureInItsPlace) {
  StatusOr<std::string> value(std::string("text"));
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value.status().ok());
  EXPECT_EQ(*value, "text");
  EXPECT_EQ(value->size(), 4U);
  EXPECT_EQ(std::move(value).value(), "text");

  StatusOr<std::string> failure(Status::failure(Step::read, "/d/f", EACCES));
  EXPECT_FALSE(failure.ok());
  EXPECT_EQ(failure.status().error_number(), EACCES);
  EXPECT_THROW(failure.value(), std::logic_error);
  StatusOr<std::string> moved = std::move(failure);
  EXPECT_FALSE(moved.ok());
  EXPECT_FALSE(failure.ok());  // NOLINT(bugprone-use-after-move)

  // An OK status stands for no value.
  EXPECT_THROW(StatusOr<int>{Status()}, std::logic_error);
}

}  // namespace
