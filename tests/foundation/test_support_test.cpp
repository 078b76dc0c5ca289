// The shared test toolkit itself (it has no test binary of its own): child processes, their time limit,
// environment overrides and nested log captures.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/environment.h"
#include "test_support/log_capture.h"

namespace {

using test_support::Child;
using test_support::ChildOptions;
using test_support::ChildResult;

// Small shell scripts are run as child processes, and the results are compared with what each
// script does: its exit code or signal, its output and its behaviour past a time limit. The other
// tests nest two scoped objects, for an environment variable and for log capture, and check that
// the end of the inner one brings back what the outer one had set up.
TEST(ChildProcess, ExitCodeOutputsAndEnvironment) {
  ChildOptions options;
  options.environment["TOOLKIT_TEST_VALUE"] = "given";
  Child child(Child::shell("echo \"$TOOLKIT_TEST_VALUE\"; echo problem >&2; exit 3"), options);
  const ChildResult result = child.wait();
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.out, "given\n");
  EXPECT_EQ(result.err, "problem\n");
}

TEST(ChildProcess, EndedByASignal) {
  Child child(Child::shell("kill -TERM $$"));
  const ChildResult result = child.wait();
  EXPECT_EQ(result.signal, SIGTERM);
  // Both fields are filled, the exit code in the manner of a shell: 128 plus the signal number.
  EXPECT_EQ(result.exit_code, 128 + SIGTERM);
  EXPECT_FALSE(result.timed_out);
}

TEST(ChildProcess, LinesThroughPipes) {
  ChildOptions options;
  options.input_pipe = true;
  options.output_pipe = true;
  // Standard error joins the same pipe, which is why "joined" appears between the other two texts.
  options.error_to_output = true;
  Child child(Child::shell("read line; echo \"got $line\"; echo joined >&2; printf tail"), options);
  ASSERT_TRUE(child.write_line("word"));
  std::string line;
  ASSERT_TRUE(child.read_line(line));
  EXPECT_EQ(line, "got word");
  // "tail" has no line feed after it, so it is awaited as text and not as a line. The script then
  // ends, and the next read finds nothing.
  ASSERT_TRUE(child.read_until("tail", false));
  EXPECT_FALSE(child.read_line(line));
  const ChildResult result = child.wait();
  EXPECT_EQ(result.exit_code, 0);
  // The result holds the whole output, including what was already read.
  EXPECT_EQ(result.out, "got word\njoined\ntail");
}

TEST(ChildProcess, PastItsTimeLimitAChildIsKilledAndTheTestFails) {
  ChildOptions options;
  options.time_limit = std::chrono::seconds(0);
  // exec puts sleep in place of the shell, so killing the child leaves no sleep behind.
  Child child(Child::shell("exec sleep 300"), options);
  ChildResult result;
  // wait() reports a test failure of its own, which this macro expects and absorbs.
  EXPECT_NONFATAL_FAILURE(result = child.wait(), "did not end within 0 s");
  EXPECT_TRUE(result.timed_out);
  // The kill is not reported as a signal; timed_out is what tells this case apart.
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_EQ(result.signal, 0);
}

TEST(EnvOverride, PutsBackTheValueOrTheAbsence) {
  const char* const name = "TOOLKIT_TEST_VARIABLE";
  ASSERT_EQ(std::getenv(name), nullptr);
  {
    const test_support::EnvOverride outer(name, "first");
    {
      test_support::EnvOverride inner(name);
      inner.unset();
      EXPECT_EQ(std::getenv(name), nullptr);
      ::setenv(name, "set by the code under test", 1);
    }
    ASSERT_NE(std::getenv(name), nullptr);
    EXPECT_STREQ(std::getenv(name), "first");
  }
  EXPECT_EQ(std::getenv(name), nullptr);
}

TEST(LogCapture, InnerCaptureTakesTheLinesWhileItLives) {
  test_support::LogCapture outer;
  TsLog(TsLogLvl::Info) << "before" << std::endl;
  {
    test_support::LogCapture inner;
    TsLog(TsLogLvl::Warning) << "inside" << std::endl;
    EXPECT_EQ(inner.texts("Warning"), std::vector<std::string>{"inside"});
  }
  TsLog(TsLogLvl::Error) << "after" << std::endl;
  // "inside" is missing here because the inner capture took it.
  EXPECT_EQ(outer.all(), "Info: before\nError: after\n");
}

}  // namespace
