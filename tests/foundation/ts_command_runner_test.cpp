// The common loop of the command runners with a supervisor: a start it refuses runs nothing, and the
// reading stops at its descriptor although a process outside the command still holds the output open.
#include "ts_include/ts_command_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "test_support/files.h"
#include "ts_include/ts_resources.h"
#include "ts_include/ts_shell.h"
#include "ts_include/ts_task_log.h"

namespace {

using ::testing::HasSubstr;

class TestSupervisor final : public ts_command_runner::Supervisor {
 public:
  Admission admit(std::unique_lock<std::mutex>&) override {
    ++admitted;
    Admission admission;
    admission.admitted = !refuse;
    admission.refusal = "refused by the test";
    admission.read_stop = stop.get();
    return admission;
  }
  void finished() override { ++finished_calls; }

  bool refuse = false;
  ts_resources::UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  int admitted = 0;
  int finished_calls = 0;
};

// The supervisor of the process while the test runs.
class CommandRunner : public ::testing::Test {
 protected:
  void SetUp() override { EXPECT_EQ(ts_command_runner::set_supervisor(&supervisor_), nullptr); }
  void TearDown() override { EXPECT_EQ(ts_command_runner::set_supervisor(nullptr), &supervisor_); }

  TestSupervisor supervisor_;
  test_support::TempDir dir_;
};

TEST_F(CommandRunner, RefusedStartRunsNothing) {
  supervisor_.refuse = true;
  const std::string marker = dir_.path() + "/ran";
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ts_utils_common::execute_command("touch " + marker, output), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Couldn't start OS command: touch " + marker + " 2>&1: refused by the test"));
  EXPECT_EQ(voduvuva_common::execute_os_command("touch " + marker, output, true), 1);
  EXPECT_EQ(output, "");
  EXPECT_FALSE(boost::filesystem::exists(marker));
  EXPECT_EQ(supervisor_.admitted, 2);
  EXPECT_EQ(supervisor_.finished_calls, 0);
}

// chattr starts through the same loop: a refused start runs nothing and fails.
TEST_F(CommandRunner, ChattrStartsOnlyWhenAdmitted) {
  supervisor_.refuse = true;
  EXPECT_EQ(voduvuva_common::chattr_wrapper(dir_.path() + "/file", "+i"), 1);
  EXPECT_EQ(supervisor_.admitted, 1);
}

// The command ends at once, but a process it started in the background keeps its output open: the
// reading stops once the supervisor's descriptor is readable, the shell is waited for, and the result
// is not a success.
TEST_F(CommandRunner, ReadingStopsAtTheSupervisorsDescriptor) {
  std::string read;
  pid_t holder = 0;
  const auto outcome =
      ts_command_runner::run_reading("(exec sleep 120) & echo $!", [&](const char* data, std::size_t size) {
        read.append(data, size);
        if (holder == 0 && read.find('\n') != std::string::npos) {
          holder = std::stoi(read);
          ASSERT_EQ(::eventfd_write(supervisor_.stop.get(), 1), 0);
        }
      });
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);
  EXPECT_TRUE(outcome.stopped());
  EXPECT_EQ(ts_command_runner::exit_code(outcome.wait_status), 0) << "the shell itself ended";
  EXPECT_EQ(supervisor_.finished_calls, 1);

  // Readable from the start: the common runners report the stopped reading as a failure.
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ts_utils_common::execute_command("echo x", output), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("was not read to its end"));
  EXPECT_EQ(voduvuva_common::execute_os_command("echo x", output, true), -1);
}

// The outcome's status says what failed, with the command line as its path.
TEST_F(CommandRunner, TheOutcomeSaysWhatFailed) {
  const auto nothing = [](const char*) {};
  EXPECT_TRUE(ts_command_runner::run("true", nothing).status.ok());

  supervisor_.refuse = true;
  const auto refused = ts_command_runner::run("true", nothing);
  EXPECT_TRUE(refused.refused());
  EXPECT_EQ(refused.status.code(), ts_status::Code::refused);
  EXPECT_EQ(refused.status.describe(), "cannot start \"true\": refused by the test");

  supervisor_.refuse = false;
  ASSERT_EQ(::eventfd_write(supervisor_.stop.get(), 1), 0);
  const auto stopped = ts_command_runner::run("echo x", nothing);
  EXPECT_TRUE(stopped.stopped());
  EXPECT_EQ(stopped.status.code(), ts_status::Code::stopped);
  EXPECT_TRUE(stopped.status.failed_at(ts_status::Step::read));
  EXPECT_EQ(stopped.status.path(), "echo x");
}

// The one exit code of a run that the shell's command runners report: nothing ran, the reading was
// stopped (whatever the shell's own status), or the command's code from its wait status.
TEST(CommandRunnerExitCode, EveryOutcomeHasOneExitCode) {
  using ts_status::Code;
  using ts_status::Status;
  using ts_status::Step;
  const struct {
    const char* what;
    ts_command_runner::Outcome outcome;
    int code;
  } cases[] = {
      {"refused", {Status::refusal(Step::start, "c", Code::refused, "no"), -1}, 1},
      {"not started", {Status::failure(Step::start, "c", EMFILE), -1}, 1},
      {"stopped, the shell exited 0", {Status::refusal(Step::read, "c", Code::stopped), 0}, -1},
      {"stopped, the shell exited 3", {Status::refusal(Step::read, "c", Code::stopped), 3 << 8}, -1},
      {"read through, exited 0", {Status(), 0}, 0},
      {"read through, exited 3", {Status(), 3 << 8}, 3},
      {"read through, ended by SIGKILL", {Status(), SIGKILL}, 128 + SIGKILL},
      {"read through, the wait failed", {Status(), -1}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ts_command_runner::exit_code(c.outcome), c.code) << c.what;
}

// Without a readable descriptor the output arrives as fgets would hand it: line by line, at most 1023
// characters a piece.
TEST_F(CommandRunner, PiecesAreCutAsFgetsCutsThem) {
  std::vector<std::string> pieces;
  const auto outcome = ts_command_runner::run("printf 'a\\nbc\\n'; head -c 1030 /dev/zero | tr '\\0' x",
                                              [&](const char* text) { pieces.emplace_back(text); });
  EXPECT_TRUE(outcome.status.ok());
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], "a\n");
  EXPECT_EQ(pieces[1], "bc\n");
  EXPECT_EQ(pieces[2], std::string(1023, 'x'));
  EXPECT_EQ(pieces[3], std::string(7, 'x'));
}

}  // namespace
