// The agent runner: the agent's lines (pid, progress, other), its wait status and exit codes.
#include "module_framework/tsfd_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_module.h"
#include "test_support/files.h"
#include "test_support/log_capture.h"

namespace fs = boost::filesystem;

namespace {

using tsfd_runner::LineKind;
using tsfd_runner::StatusKind;

// Prefixes match at the start of the line, with exact case and including the space after the
// colon. "Packed: 10%" is progress with the rest "10%", while "Packed:10%" and " Packed: 1" are
// other.
TEST(TsfdRunnerLines, Classification) {
  struct Case {
    std::string line;
    LineKind kind;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"TSFD PID: 4711 word", LineKind::pid, "4711 word"},
      {"TSFD PID:4711", LineKind::other, ""},
      {"Packed: 10%", LineKind::progress, "10%"},
      {"Unpacked: 3 files", LineKind::progress, "3 files"},
      {"Transferred: 1 MiB", LineKind::progress, "1 MiB"},
      {"Packed:10%", LineKind::other, ""},
      {"packed: 10%", LineKind::other, ""},
      {"", LineKind::other, ""},
      {" Packed: 1", LineKind::other, ""},
  };
  for (const auto& test : cases) {
    // Declared inside the loop so that each case starts empty; for other lines the check then
    // shows that no text was left in it.
    std::string rest;
    EXPECT_EQ(tsfd_runner::classify_line(test.line, rest), test.kind) << test.line;
    EXPECT_EQ(rest, test.rest) << test.line;
  }
}

TEST(TsfdRunnerStatus, Decoding) {
  struct Case {
    int status;
    StatusKind kind;
    int number;
    bool core_dump;
  };
  // The values follow the Linux wait status layout. An exit code sits in the second byte: 0x6400
  // gives 0x64, which is 100. A signal sits in the low seven bits with 0x80 as the core dump flag:
  // 0x89 is 0x80 plus 9. A low byte of 0x7f means stopped, with the signal above it: 0x137f gives
  // 0x13. The value -1, which waitpid and pclose return on failure, decodes as unknown.
  const std::vector<Case> cases = {
      {0x0000, StatusKind::exited, 0, false},     {0x6400, StatusKind::exited, 100, false},
      {0x0200, StatusKind::exited, 2, false},     {0xff00, StatusKind::exited, 255, false},
      {0x0009, StatusKind::signalled, 9, false},  {0x0089, StatusKind::signalled, 9, true},
      {0x137f, StatusKind::stopped, 0x13, false}, {-1, StatusKind::unknown, 0, false},
  };
  for (const auto& test : cases) {
    const auto decoded = tsfd_runner::decode_wait_status(test.status);
    EXPECT_EQ(decoded.kind, test.kind) << std::hex << test.status;
    EXPECT_EQ(decoded.number, test.number) << std::hex << test.status;
    EXPECT_EQ(decoded.core_dump, test.core_dump) << std::hex << test.status;
  }
}

TEST(TsfdRunnerStatus, SignalWithCoreDumpKeepsTheExitCode) {
  test_support::LogCapture log;
  // 7 differs from the signal numbers used below (9 and 0x13) and from 0, so a write to the exit
  // status would show.
  int exit_status = 7;
  bool defect = false;
  EXPECT_FALSE(tsfd_runner::apply_wait_status(0x89, exit_status, defect));
  EXPECT_EQ(log.texts("Warning"),
            (std::vector<std::string>{"tsfd process terminates with 0x9 signal.", "core dump occured."}));
  EXPECT_EQ(exit_status, 7);
  EXPECT_FALSE(defect);

  // The expected lists are exact, so the warnings of the previous status have to go first.
  log.clear();
  EXPECT_FALSE(tsfd_runner::apply_wait_status(0x137f, exit_status, defect));
  EXPECT_EQ(log.texts("Warning"), std::vector<std::string>{"tsfd process stops with 0x13 signal."});
  log.clear();
  EXPECT_FALSE(tsfd_runner::apply_wait_status(-1, exit_status, defect));
  EXPECT_EQ(log.texts("Warning"), std::vector<std::string>{"tsfd process unknown exit."});
  EXPECT_EQ(exit_status, 7);
}

struct RunResult {
  bool result = false;
  std::string output;
  std::string progress;
  std::string standard_output;
};

// Runs one command and gathers everything the runner hands back. The progress argument seeds the
// in-out value, so a test can tell an untouched progress from a rewritten one. The capture
// encloses just the run, which keeps other output of the test out of standard_output.
RunResult run_agent(TestModule& module, const std::string& command, const std::string& progress = "") {
  RunResult run;
  run.progress = progress;
  testing::internal::CaptureStdout();
  run.result = module.run_tsfd_command(command, run.output, run.progress);
  run.standard_output = testing::internal::GetCapturedStdout();
  return run;
}

TEST(TsfdRunner, EchoesPidAndProgressLinesAndCollectsTheRest) {
  TestModule module;
  test_support::LogCapture log;
  // The doubled backslashes reach the shell's printf as \r and \n, and %% prints a single percent
  // sign.
  const auto run = run_agent(module,
                             "printf 'TSFD PID: 4711 word\\r\\nhello\\nPacked: 10%%\\nUnpacked: 20%%\\n"
                             "TSFD PID:5\\npacked: x\\nPacked:y\\n\\ntail without end'");
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.standard_output, "TSFD PID: 4711 word\nPacked: 10%\nUnpacked: 20%\n");
  // "\r\n" ends a line and then an empty one; the unterminated last line is dropped.
  EXPECT_EQ(run.output, "\nhello\nTSFD PID:5\npacked: x\nPacked:y\n\n");
  // The last progress line wins: "10%" was replaced by "20%".
  EXPECT_EQ(run.progress, "20%");
  EXPECT_EQ(module.tsfd_exit_status, 0);
  EXPECT_EQ(module.tsfd_pid.load(), 0);
}

TEST(TsfdRunner, ProgressIsLeftAloneWithoutProgressLines) {
  TestModule module;
  test_support::LogCapture log;
  const auto run = run_agent(module, "echo nothing", "earlier");
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.progress, "earlier");
  EXPECT_EQ(run.output, "nothing\n");
  EXPECT_EQ(run.standard_output, "");
}

TEST(TsfdRunner, ExitCodes) {
  struct Case {
    int code;
    bool result;
    bool defect;
    std::vector<std::string> warnings;
  };
  // Codes 0 and 100 count as success, and 100 also raises the defect flag. Codes 1, 2 and 7 fail,
  // but of these just 1 logs a warning.
  const std::vector<Case> cases = {
      {0, true, false, {}},  {1, false, false, {"tsfd finished with an error flag"}},
      {2, false, false, {}}, {100, true, true, {"tsfd finished with a defect flag"}},
      {7, false, false, {}},
  };
  for (const auto& test : cases) {
    // A new module and log for each case: otherwise the defect flag raised by 100 could still be
    // set when 7 is checked.
    TestModule module;
    test_support::LogCapture log;
    const auto run = run_agent(module, "exit " + std::to_string(test.code));
    EXPECT_EQ(run.result, test.result) << test.code;
    EXPECT_EQ(module.tsfd_exit_status, test.code);
    EXPECT_EQ(module.defect_flag, test.defect) << test.code;
    EXPECT_EQ(log.texts("Warning"), test.warnings) << test.code;
    // The log shows the code in hexadecimal, so 100 is looked up as "0x64"; the lambda builds that
    // text.
    EXPECT_TRUE(log.contains("tsfd process exits with 0x" +
                             [&] {
                               std::ostringstream hex;
                               hex << std::hex << test.code;
                               return hex.str();
                             }() +
                             " status."))
        << log.all();
  }
}

TEST(TsfdRunner, ShellEndedBySignalKeepsTheEarlierExitCode) {
  TestModule module;
  module.tsfd_exit_status = 42;
  test_support::LogCapture log;
  // $$ is the shell's own process id, so the shell itself dies and the runner sees a signal status
  // rather than an exit code. The announced 12345 is just text and receives no signal.
  const auto run = run_agent(module, "printf 'TSFD PID: 12345\\n'; kill -9 $$");
  EXPECT_FALSE(run.result);
  EXPECT_EQ(module.tsfd_exit_status, 42);
  EXPECT_EQ(log.texts("Warning"), std::vector<std::string>{"tsfd process terminates with 0x9 signal."});
  // The announced process has gone with the run: no later signal may reach whoever takes its id.
  EXPECT_EQ(module.tsfd_pid.load(), 0);
}

TEST(TsfdRunner, CommandLineIsLoggedFirst) {
  TestModule module;
  test_support::LogCapture log;
  run_agent(module, "true");
  const auto infos = log.texts("Info");
  // front() on an empty vector is undefined, so the test has to stop here if nothing was logged.
  ASSERT_FALSE(infos.empty());
  // The text starts with the full signature of run_tsfd_command as GCC spells it with libstdc++,
  // so a change to its parameters or class changes this expectation too.
  EXPECT_EQ(infos.front(),
            "bool TsModuleUniversal::run_tsfd_command(const string&, std::__cxx11::string&, "
            "std::__cxx11::string&):tsfd command: true");
}

class TsfdRunnerFiles : public testing::Test {
 protected:
  test_support::TempDir temp_dir_{"tsfd-runner"};
  // Must stay below temp_dir_: members are initialised in declaration order, and this one reads
  // its path.
  const fs::path directory_{temp_dir_.path()};
};

// "abc" holds no number, so the conversion throws and "later" is not collected. The shell creates
// the marker after printing the bad line, which is why its existence proves the wait. The seeded 5
// survives although the shell itself ends normally.
TEST_F(TsfdRunnerFiles, BadPidLineFailsAfterTheShellWasWaitedFor) {
  TestModule module;
  module.tsfd_exit_status = 5;
  test_support::LogCapture log;
  const fs::path marker = directory_ / "finished";
  const auto run =
      run_agent(module, "printf 'TSFD PID: abc\\nlater\\n'; echo done > '" + marker.string() + "'");
  EXPECT_FALSE(run.result);
  EXPECT_EQ(module.tsfd_exit_status, 5);
  EXPECT_FALSE(module.defect_flag);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(log.contains("std::__cxx11::string&): stoi")) << log.all();
  // The runner returned only after the shell had ended.
  EXPECT_TRUE(fs::exists(marker));
}

// The handler writes this while the test reads it; volatile sig_atomic_t is the type the language
// allows for that.
volatile sig_atomic_t interruptions = 0;
// A signal handler gets no argument for a path, so the test puts it here before installing the
// handler.
char interruption_marker[512];
// Creating the file tells the waiting shell that the handler has run. open and close may be called
// in a signal handler, which stream classes may not.
void mark_interruption(int) {
  interruptions = interruptions + 1;
  const int descriptor = ::open(interruption_marker, O_WRONLY | O_CREAT, 0600);
  if (descriptor >= 0) ::close(descriptor);
}

TEST_F(TsfdRunnerFiles, ReadInterruptedBySignalGoesOn) {
  // A handler without SA_RESTART makes a blocked wait end with EINTR, as a pause or continue can. The
  // command waits until the runner is blocked on the pipe (system call 0, read, or 7, poll, in /proc),
  // signals it, and writes its output only once the handler has run, so the wait is interrupted for
  // certain.
  const fs::path marker = directory_ / "interrupted";
  // The path must fit into 511 characters: the shell waits for the full marker path, and a
  // shortened one would name another file.
  std::snprintf(interruption_marker, sizeof interruption_marker, "%s", marker.c_str());
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = mark_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  // The run must not start without the handler, because the default action of SIGUSR1 would end
  // the whole test process.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  interruptions = 0;

  TestModule module;
  test_support::LogCapture log;
  // $PPID is the shell's parent, the test process. The closing exit 100 shows that the exit status
  // also arrives intact after the interruption: the result is true and the defect flag is set.
  const auto run = run_agent(module,
                             "until grep -qE '^(0|7) ' /proc/$PPID/syscall; do :; done; kill -USR1 $PPID; "
                             "until [ -e '" +
                                 marker.string() +
                                 "' ]; do :; done; "
                                 "printf 'after the signal\\nPacked: 99%%\\n'; exit 100");
  // Puts the earlier handling back before the checks, so later tests do not run with this handler.
  sigaction(SIGUSR1, &saved, nullptr);

  EXPECT_EQ(interruptions, 1);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.output, "after the signal\n");
  EXPECT_EQ(run.standard_output, "Packed: 99%\n");
  EXPECT_EQ(module.tsfd_exit_status, 100);
  EXPECT_TRUE(module.defect_flag);
}

}  // namespace
