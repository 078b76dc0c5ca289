// The task log: OS commands and signals reported into it, immutable files (chattr) and the digital
// signature of a task.
#include "ts_include/ts_task_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "process_fixtures.h"
#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "test_support/root.h"

namespace {

using foundation_test::ShellChild;
using test_support::log_messages;
using test_support::read_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using voduvuva_common::execute_os_command;

// Log lines can land in two places: the file of a task under root_, read by task_log(), and the
// usual log, caught by log_. The tests compare the two to see where a message went.
class TaskLog : public ::testing::Test {
 protected:
  std::string task_log(const std::string& id) const { return read_file(root_ / ("log/task_" + id + ".log")); }
  // Declared before log_, so the directory is there first and outlives the capture.
  test_support::TempRoot root_;
  test_support::LogCapture log_{TsLogLvl::Debug4Mask, TsDestination::File};
};

// Task 0 gets a file like any other number; it does not stand for "no task".
TEST_F(TaskLog, PathUnderTheLogDirectory) {
  EXPECT_EQ(voduvuva_common::task_log_path(42), root_.path() + "/log/task_42.log");
  EXPECT_EQ(voduvuva_common::task_log_path(0), root_.path() + "/log/task_0.log");
}

// The overload without a task id writes to the usual log only, so no task_0.log appears. The blank
// line stays in the output and is left out of the log, and the command is shown with the
// redirection added to it.
TEST_F(TaskLog, ExecuteOsCommandLogsTheCommandAndEachNonEmptyLine) {
  std::string output;
  EXPECT_EQ(execute_os_command("printf 'x\\n\\ny\\n'", output), 0);
  EXPECT_EQ(output, "x\n\ny\n");
  EXPECT_THAT(log_messages(log_.text()),
              ElementsAre("Info: Execute OS command: printf 'x\\n\\ny\\n' 2>&1", "Info: x", "Info: y"));
  EXPECT_FALSE(boost::filesystem::exists(root_ / "log/task_0.log"));
}

// Quiet silences both the command and its lines, yet the exit code is still returned and the
// output still appended.
TEST_F(TaskLog, ExecuteOsCommandQuietLogsNothing) {
  std::string output = "kept:";
  EXPECT_EQ(execute_os_command("echo a; exit 4", output, true), 4);
  EXPECT_EQ(output, "kept:a\n");
  EXPECT_EQ(log_.text(), "");
}

// With a task id in front the same lines go to both places, in the same order.
TEST_F(TaskLog, ExecuteOsCommandWritesTheTaskLog) {
  std::string output;
  EXPECT_EQ(execute_os_command(42, "echo first; echo second", output), 0);
  const std::vector<std::string> expected{"Info: Execute OS command: echo first; echo second 2>&1",
                                          "Info: first", "Info: second"};
  EXPECT_EQ(log_messages(task_log("42")), expected);
  EXPECT_EQ(log_messages(log_.text()), expected);  // and the usual destinations
}

// The rule of 128 plus the signal number holds here too: 137 for SIGKILL.
TEST_F(TaskLog, ExecuteOsCommandEndedByASignalIsNotSuccess) {
  std::string output;
  EXPECT_EQ(execute_os_command(7, "kill -KILL $$", output, true), 128 + SIGKILL);
}

TEST_F(TaskLog, SendSignalReportsIntoTheTaskLog) {
  EXPECT_TRUE(voduvuva_common::send_signal(5, 0, SIGTERM));
  EXPECT_FALSE(voduvuva_common::send_signal(5, foundation_test::ended_pid(), SIGTERM));
  // Neither a pid of 0 nor an ended process leaves a trace, not even an empty file.
  EXPECT_FALSE(boost::filesystem::exists(root_ / "log/task_5.log"));

  ShellChild child("echo ready; exec sleep 300");
  ASSERT_EQ(foundation_test::next_line(child), "ready");
  // The first argument is the task, the second the process, so this reports into task_0.log. The
  // signal is named by its strsignal text here, not by its number.
  EXPECT_TRUE(voduvuva_common::send_signal(0, child.pid(), SIGTERM));
  EXPECT_THAT(log_messages(task_log("0")),
              ElementsAre("Info: Sent signal " + std::string(strsignal(SIGTERM)) +
                          " to the process: " + std::to_string(child.pid())));
  child.wait();
}

TEST_F(TaskLog, TerminateProcessWithoutAProcess) {
  EXPECT_FALSE(voduvuva_common::terminate_process(3, 0));
  const int pid = foundation_test::ended_pid();
  EXPECT_FALSE(voduvuva_common::terminate_process(3, pid));
  // The single warning belongs to the ended process; the call with pid 0 returned false without a
  // word.
  EXPECT_THAT(log_messages(task_log("3")),
              ElementsAre("Warning: Process with pid:" + std::to_string(pid) + " does not exist"));
}

TEST_F(TaskLog, TerminateProcessReportsAProcessThatWent) {
  // The sleep is the shell's child, so it is reaped as soon as SIGTERM ends it.
  ShellChild parent("sleep 300 & echo $!; wait");
  // The shell prints the pid of its background sleep as its first line.
  const int sleeper = std::stoi(foundation_test::next_line(parent));
  // A process not yet reaped keeps its pid. Here the waiting shell collects the sleep, so its
  // going can be noticed and counts as success.
  EXPECT_TRUE(voduvuva_common::terminate_process(3, sleeper));
  EXPECT_THAT(log_messages(task_log("3")),
              ElementsAre("Info: Process with pid:" + std::to_string(sleeper) + " exited"));
  parent.wait();
}

// Unlike ts_utils_common::terminate_process, this one never goes on to SIGKILL. A process that
// ignores SIGTERM, as the sleep does after the trap, makes it give up with false and is left
// running.
TEST_F(TaskLog, TerminateProcessOnlyAsks) {
  ShellChild child("trap '' TERM; echo ready; exec sleep 300");
  ASSERT_EQ(foundation_test::next_line(child), "ready");
  EXPECT_FALSE(voduvuva_common::terminate_process(9, child.pid()));
  EXPECT_THAT(
      log_messages(task_log("9")),
      ElementsAre("Error: common terminating process pid:" + std::to_string(child.pid()) + ", timeout"));
  EXPECT_TRUE(foundation_test::process_exists(child.pid()));
}

class ImmutableFiles : public TaskLog {
 protected:
  // A chattr that records its arguments one per line and then runs the given script.
  void fake_chattr(const std::string& script) {
    // "$@" keeps an argument with blanks on one line. Runs append to the same file, so it shows
    // their order, and the script comes last so that its exit code is the one chattr returns.
    programs_.install("chattr", "printf '%s\\n' \"$@\" >> '" + programs_ / "calls" + "'\n" + script);
  }
  // Empty when chattr was never run, which is how the tests prove that a call was skipped.
  std::string calls() const { return read_file(programs_ / "calls"); }
  test_support::FakePrograms programs_;
};

// For these pools there is nothing to do and that is a success: true, no command and no log line.
// The tests below use pools 1, 4 and 5, which do run chattr.
TEST_F(ImmutableFiles, OnlyPoolsWithFilesRunAnything) {
  fake_chattr("exit 0");
  for (int pool : {0, 2, 3, 6}) {
    EXPECT_TRUE(voduvuva_common::mute_file("/some/file", 1, pool));
    EXPECT_TRUE(voduvuva_common::unmute_file("/some/file", 1, pool));
  }
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ImmutableFiles, MuteAndUnmute) {
  fake_chattr("exit 0");
  // The blank, the semicolon and the dollar sign would split or change the command if the path
  // were not escaped.
  const std::string path = "/store/a file;with $specials";
  EXPECT_TRUE(voduvuva_common::mute_file(path, 11, 1));
  EXPECT_TRUE(voduvuva_common::unmute_file(path, 11, 5));
  // Two runs with two arguments each: +i sets the immutable attribute, -i takes it away, and the
  // path arrives unchanged both times.
  EXPECT_EQ(calls(), "+i\n" + path + "\n-i\n" + path + "\n");
  EXPECT_THAT(log_messages(task_log("11")),
              ElementsAre("Debug: Mute the file: " + path, "Debug: Unmute the file: " + path));
}

// The task log gets two errors: which file failed, then what chattr itself said.
TEST_F(ImmutableFiles, FailureGoesToTheTaskLog) {
  fake_chattr("echo 'chattr: Operation not supported'; exit 1");
  EXPECT_FALSE(voduvuva_common::mute_file("/store/f", 12, 4));
  EXPECT_THAT(log_messages(task_log("12")),
              ElementsAre("Error: Can't mute the file: /store/f", "Error: chattr: Operation not supported"));
}

// The path is refused before a command is built, so the text after the newline cannot become a
// command of its own.
TEST_F(ImmutableFiles, ControlCharactersNeverReachTheShell) {
  fake_chattr("exit 0");
  EXPECT_FALSE(voduvuva_common::mute_file("/store/f\nrm -rf x", 13, 1));
  EXPECT_EQ(calls(), "");
  EXPECT_THAT(task_log("13"), HasSubstr("Can't mute the file: the path holds a control character"));
}

TEST_F(ImmutableFiles, ChattrWrapper) {
  // chattr_wrapper takes no task id, so its errors go to the usual log, opening with the level and
  // its own signature.
  const std::string signature = "Error: int voduvuva_common::chattr_wrapper(const string&, const string&)";
  struct Case {
    std::string path;
    std::string attributes;
    std::string script;
    int result;
    std::string message;  // empty: nothing logged
  };
  // The first four cases are refused for their arguments alone. Of the others only a silent exit 0
  // is a success: any output counts as a failure, as the "warning: odd" case shows with exit code
  // 0.
  const std::vector<Case> cases{
      {"", "+i", "exit 0", 1, signature + ": Both arguments cannot be empty"},
      {"/f", "", "exit 0", 1, signature + ": Both arguments cannot be empty"},
      {"/f", "i", "exit 0", 1, signature + ": Arguments should begin with either '+' or '-'"},
      {"/f\t", "+i", "exit 0", 1, signature + ": Arguments cannot hold control characters"},
      {"/f", "+i", "exit 0", 0, ""},
      {"/f", "-a", "echo 'warning: odd'; exit 0", 1,
       signature + ": Something went wrong during executing command: warning: odd"},
      {"/f", "+i", "echo 'no such file' >&2; exit 1", 1,
       signature + ": Something went wrong during executing command: no such file"},
  };
  for (const Case& c : cases) {
    fake_chattr(c.script);
    // A capture for each case, so that the messages compared are those of this call alone.
    test_support::LogCapture capture(TsLogLvl::Debug4Mask, TsDestination::File);
    EXPECT_EQ(voduvuva_common::chattr_wrapper(c.path, c.attributes), c.result)
        << c.path << " " << c.attributes;
    const std::vector<std::string> messages = log_messages(capture.text());
    if (c.message.empty())
      EXPECT_TRUE(messages.empty()) << capture.text();
    else
      EXPECT_THAT(messages, ElementsAre(c.message)) << c.path << " " << c.attributes;
  }
}

class DigitalSignature : public TaskLog {
 protected:
  // The private key is encrypted and lies under root_, where the signing code looks for it; the
  // public key goes to a separate directory. The parentheses group both openssl commands, so the
  // redirection added at the end covers the errors of both.
  void SetUp() override {
    std::string output;
    ASSERT_EQ(voduvuva_common::execute_os_command(
                  "(openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass "
                  "pass:test-phrase"
                  " -out '" +
                      (root_ / "keys/secret-key.pem") + "' && openssl pkey -in '" +
                      (root_ / "keys/secret-key.pem") + "' -passin pass:test-phrase -pubout -out '" +
                      (dir_ / "public.pem") + "')",
                  output, true),
              0)
        << output;
    // openssl reads the pass phrase from the first line of this file. It must be the phrase the
    // key was encrypted with above, or signing fails.
    test_support::write_file(root_ / "keys/master-key", "test-phrase\n");
    test_support::write_file(dir_ / "data file.bin", "content to sign\n");
  }
  test_support::TempDir dir_;
};

// The signature is checked by a separate openssl run that knows only the public key. The blanks in
// both file names show that the paths are passed on whole.
TEST_F(DigitalSignature, SignatureVerifiesWithThePublicKey) {
  const std::string signature = dir_ / "data file.sig";
  ASSERT_EQ(voduvuva_common::create_digital_signature("sha256", dir_ / "data file.bin", signature, "77"), 0);
  std::string output;
  EXPECT_EQ(voduvuva_common::execute_os_command("openssl dgst -sha256 -verify '" + (dir_ / "public.pem") +
                                                    "' -signature '" + signature + "' '" +
                                                    (dir_ / "data file.bin") + "'",
                                                output, true),
            0)
      << output;
  EXPECT_THAT(output, HasSubstr("Verified OK"));
  EXPECT_THAT(log_messages(task_log("77")),
              ElementsAre("Info: Create digital signature for " + (dir_ / "data file.bin")));
}

TEST_F(DigitalSignature, FailureWritesThreeLinesToTheTaskLog) {
  // Without the private key openssl starts but cannot sign.
  boost::filesystem::remove(root_ / "keys/secret-key.pem");
  EXPECT_NE(voduvuva_common::create_digital_signature("sha256", dir_ / "data file.bin", dir_ / "x.sig", "78"),
            0);
  const std::vector<std::string> lines = log_messages(task_log("78"));
  // At least three, because openssl may explain its failure in more than one line.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Error: Can't create digital signature for " + (dir_ / "data file.bin"));
  // The command is logged as the shell saw it, with the blank and the dots escaped. The
  // directories are expected as they are, so the temporary paths must hold no character that
  // shell_escape would change.
  EXPECT_EQ(lines[1], "Error: Command: /usr/bin/openssl dgst -sign " + (root_ / "keys/secret-key.pem") +
                          " -out " + dir_.path() + "/x\\.sig -sha256 -passin file:" +
                          (root_ / "keys/master-key") + " " + dir_.path() + "/data\\ file\\.bin");
  EXPECT_THAT(lines[2], HasSubstr("Error: "));
}

// The id becomes part of a file name, so "../../etc/evil" would lead out of the log directory.
// Forms that a lenient number parser might take, such as "0x10" or " 5", are refused as well.
TEST_F(DigitalSignature, TaskIdMustBeAPlainDecimalNumber) {
  for (const std::string id : {"../../etc/evil", "", "1/2", "0x10", " 5"}) {
    EXPECT_EQ(voduvuva_common::create_digital_signature("sha256", dir_ / "data file.bin", dir_ / "x.sig", id),
              1)
        << id;
    EXPECT_THAT(log_.text(), HasSubstr("is not a decimal number"));
  }
  EXPECT_FALSE(boost::filesystem::exists(dir_ / "x.sig"));
  // The refusal comes before anything is written: no signature, and no task file under a made-up
  // name.
  EXPECT_TRUE(boost::filesystem::is_empty(root_ / "log"));
}

}  // namespace
