// Shell commands and processes: running a command, signals, ending a process and its descendants, shell
// escaping, the login name and the terminal (echo, passwords).
#include "ts_include/ts_shell.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "process_fixtures.h"
#include "test_support/environment.h"
#include "test_support/log_capture.h"

namespace {

using foundation_test::ShellChild;
using ::testing::HasSubstr;
using ts_utils_common::execute_command;

// The commands run through a shell, so exit codes, quoting and redirection behave as on a command
// line. Standard error is joined to the output, and the 5000 bytes without a newline must arrive
// whole.
TEST(ExecuteCommand, ExitCodeAndJoinedOutput) {
  struct Case {
    std::string command;
    int code;
    std::string output;
  };
  const std::vector<Case> cases{
      {"exit 3", 3, ""},
      {"printf 'a\\nb\\n'", 0, "a\nb\n"},
      {"sh -c 'echo only-on-stderr >&2'", 0, "only-on-stderr\n"},
      {"(echo out; echo err >&2; exit 7)", 7, "out\nerr\n"},
      {"head -c 5000 /dev/zero | tr '\\0' x", 0, std::string(5000, 'x')},
      {"printf 'ab\\0cd\\n'", 0, "ab"},  // of each read only the text before a zero byte
  };
  for (const Case& c : cases) {
    // A fresh string for each case: the function appends, so a shared one would carry the text of
    // earlier cases along.
    std::string output;
    EXPECT_EQ(execute_command(c.command, output), c.code) << c.command;
    EXPECT_EQ(output, c.output) << c.command;
  }
}

// What the caller already holds in the string survives; nobody may rely on the call to empty it.
TEST(ExecuteCommand, AppendsToTheOutput) {
  std::string output = "before:";
  EXPECT_EQ(execute_command("echo x", output), 0);
  EXPECT_EQ(output, "before:x\n");
}

// $$ is the shell itself, so it dies in the middle of its own command. The result is then 128 plus
// the signal number, as shells report it: 137 for SIGKILL (9) and 143 for SIGTERM (15). Text
// printed before the signal is kept.
TEST(ExecuteCommand, CommandEndedByASignalIsNotSuccess) {
  for (const auto& [signal_name, code] :
       std::vector<std::pair<std::string, int>>{{"KILL", 128 + SIGKILL}, {"TERM", 128 + SIGTERM}}) {
    std::string output;
    EXPECT_EQ(execute_command("echo started; kill -" + signal_name + " $$", output), code) << signal_name;
    EXPECT_EQ(output, "started\n");
  }
}

TEST(ExecuteCommand, FailedCloseIsNotSuccess) {
  // With SIGCHLD ignored the child is reaped by the system and the close cannot learn its status.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
  std::string output;
  // The command itself succeeds, so a result of -1 can only come from the lost status.
  const int code = execute_command("exit 0", output);
  // The disposition belongs to the whole process. It is put back before the check so that later
  // tests can wait for their children again.
  sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(code, -1);
}

TEST(Signals, SendSignal) {
  testing::internal::CaptureStdout();
  // For kill(2) a pid of 0 means the caller's whole process group, which would include this test.
  // Here it counts as nothing to do: true, and no signal sent.
  EXPECT_TRUE(ts_utils_common::send_signal(0, SIGTERM));
  EXPECT_FALSE(ts_utils_common::send_signal(foundation_test::ended_pid(), SIGTERM));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // The exec lets sleep take over the shell's pid, so child.pid() names the process that gets the
  // signal and no grandchild is left behind. Reading "ready" first makes sure that the shell is
  // running.
  ShellChild child("echo ready; exec sleep 300");
  ASSERT_EQ(foundation_test::next_line(child), "ready");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ts_utils_common::send_signal(child.pid(), SIGTERM));
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "sent signal " + std::to_string(SIGTERM) + " to the process: " + std::to_string(child.pid()) + "\n");
  const int status = child.wait().status;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// Both calls return false, but only the pid of an ended process is worth a message; that message
// goes to standard error.
TEST(Signals, TerminateProcessWithoutAProcess) {
  EXPECT_FALSE(ts_utils_common::terminate_process(0));
  const int pid = foundation_test::ended_pid();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ts_utils_common::terminate_process(pid));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Process with pid:" + std::to_string(pid) + " does not exist\n");
}

// An ignored signal stays ignored across exec, so the sleep is deaf to SIGTERM as well. Success
// can then only come from SIGKILL, which the wait status confirms.
TEST(Signals, TerminateProcessKillsOneThatIgnoresSigterm) {
  ShellChild child("trap '' TERM; echo ready; exec sleep 300");
  // The line is printed after the trap is set. Without waiting for it SIGTERM could arrive first
  // and end the shell, and the status would show the wrong signal.
  ASSERT_EQ(foundation_test::next_line(child), "ready");
  EXPECT_TRUE(ts_utils_common::terminate_process(child.pid()));
  const int status = child.wait().status;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Signals, KillChildsEndsTheChildlessDescendants) {
  // sh ─┬─ sleep
  //     └─ sh ── sleep
  ShellChild tree("sleep 300 & sh -c 'sleep 300 & echo ready; wait' & wait");
  // The inner shell prints this after starting its sleep, and the outer sleep was started earlier
  // still, so the whole tree exists by now.
  ASSERT_EQ(foundation_test::next_line(tree), "ready");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ts_utils_common::kill_childs(tree.pid());
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // Once the sleeps are gone both shells end by themselves: they were never signalled.
  const int status = tree.wait().status;
  EXPECT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(foundation_test::next_line(tree), "");
  // One report for each sleep: "PID was terminated: " or, when its parent reaped it during the second
  // before SIGKILL, "Error terminate PID: ". The shells get none.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_THAT(out, Not(HasSubstr("PID: " + std::to_string(tree.pid()) + "\n")));
}

// A process without children is itself the leaf, so the pid passed in is the one ended. Its parent
// is this test, which reaps it only in the wait below; hence the report is certain to be the "was
// terminated" one, unlike in the tree above.
TEST(Signals, KillChildsOfAChildlessProcessEndsIt) {
  ShellChild child("echo ready; exec sleep 300");
  ASSERT_EQ(foundation_test::next_line(child), "ready");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ts_utils_common::kill_childs(child.pid());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "PID was terminated: " + std::to_string(child.pid()) + "\n");
  const int status = child.wait().status;
  EXPECT_TRUE(WIFSIGNALED(status));
}

// A fake ps stands in for the real one. Only exit code 1 with no text may be read as "no
// children"; otherwise a failed listing would make a parent look like a leaf and get it killed.
TEST(Signals, KillChildsEndsNothingAfterAFailedListing) {
  // Each listing says nothing about the children; the last one claims that there are none.
  const std::vector<std::string> listings{
      "echo 'ps: broken' >&2; exit 1",  // the code of "no children", but with an error text
      "exit 127",                       // the program is missing
      "kill -TERM $$",                  // ended by a signal
      "exit 1",                         // "no children" said of the caller itself
  };
  // The same child serves all the listings, so it must outlive the three that are checked against
  // it.
  ShellChild child("echo ready; exec sleep 300");
  ASSERT_EQ(foundation_test::next_line(child), "ready");
  for (const std::string& listing : listings) {
    SCOPED_TRACE(listing);
    test_support::FakePrograms programs;
    programs.install("ps", listing);
    // A plain "exit 1" is a believable answer for the child, which would rightly be ended as a
    // childless process. That listing is therefore tried only on the caller itself.
    if (listing != "exit 1") {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      ts_utils_common::kill_childs(child.pid());
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("ts_utils_common::kill_childs: error: "));
      EXPECT_EQ(out, "");
      EXPECT_TRUE(foundation_test::process_exists(child.pid()));
    }
    // The framework asks about its own process: whatever the listing says, the caller goes on.
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      // The copy shares the test's output, so its messages are sent away rather than mixed into
      // the report.
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      ts_utils_common::kill_childs(static_cast<int>(getpid()));
      // _exit skips the exit handlers and the stdio buffers inherited from the test, which would
      // otherwise run or be written twice.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// One backslash goes before a special character, and the added ones are not escaped again: a\b
// (three characters) becomes a\\b (four). An empty text stays empty, without quotes, so on a
// command line it would not count as an argument.
TEST(ShellEscape, EscapesEachSpecialCharacterOnce) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases{
      {"a b", "a\\ b"},
      {"a\\b", "a\\\\b"},
      {"plain-text_/x", "plain-text_/x"},
      {"", ""},
      {" \\'\"^*?[]{}><|;&$!()`~#:@.%",
       "\\ \\\\\\'\\\"\\^\\*\\?\\[\\]\\{\\}\\>\\<\\|\\;\\&\\$\\!\\(\\)\\`\\~\\#\\:\\@\\.\\%"},
  };
  for (const Case& c : cases) {
    // The function changes its argument in place; the copy keeps the original for the failure
    // message.
    std::string text = c.text;
    voduvuva_common::shell_escape(text);
    EXPECT_EQ(text, c.escaped) << c.text;
  }
  // The escaped text reaches a program as the one original argument.
  std::string value = "it's a \"test\" $HOME; `id` & more";
  std::string escaped = value;
  voduvuva_common::shell_escape(escaped);
  std::string output;
  // printf repeats its format for further arguments, so a value split at its blanks would come
  // back with the blanks missing. An exact match shows that it was passed as one word and that
  // neither $HOME nor `id` was expanded.
  ASSERT_EQ(execute_command("printf '%s' " + escaped, output), 0);
  EXPECT_EQ(output, value);
}

// id -un prints the effective user and ends the line, hence the newline added to the name.
TEST(LoginName, IsTheEffectiveUsersName) {
  std::string expected;
  ASSERT_EQ(execute_command("id -un", expected), 0);
  EXPECT_EQ(ts_utils_common::get_loginname() + "\n", expected);
}

// The heading "System Information" is dropped by the grep in the command, while the tabs of the
// matching lines are kept.
TEST(FakeProgram, HardwarePlatform) {
  test_support::FakePrograms programs;
  programs.install("dmidecode",
                   "printf 'System Information\\n\\tManufacturer: Maker\\n\\tProduct Name: Box\\n'");
  std::string output;
  EXPECT_TRUE(ts_utils_common::get_hw_platform(output));
  EXPECT_EQ(output, "\tManufacturer: Maker\n\tProduct Name: Box\n");

  // In a pipeline the shell reports the status of the last command, so it is grep finding no line
  // that makes the call fail.
  programs.install("dmidecode", "echo 'no tables' >&2; exit 1");
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  output.clear();
  EXPECT_FALSE(ts_utils_common::get_hw_platform(output));
  EXPECT_THAT(log.text(),
              HasSubstr("bool ts_utils_common::get_hw_platform(std::__cxx11::string&): the following "
                        "command produced an error: dmidecode -t system|grep 'Manufacturer\\|Product'"));
  EXPECT_THAT(log.text(), HasSubstr("command output:"));
}

}  // namespace

namespace {

// A pseudo-terminal put in place of standard input while it lives.
class TerminalOnStdin {
 public:
  // If openpty fails the descriptors stay -1 and standard input is untouched. Otherwise the
  // original is duplicated before the slave side takes its place, as nothing could bring it back
  // later. An end of file left by earlier reading is cleared.
  TerminalOnStdin() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    saved_stdin_ = dup(STDIN_FILENO);
    dup2(slave_, STDIN_FILENO);
    clearerr(stdin);
  }
  // Standard input is restored before the pseudo-terminal is closed. The stdio stream and std::cin
  // keep separate error states, so both are cleared for the tests that follow.
  ~TerminalOnStdin() {
    if (saved_stdin_ >= 0) {
      dup2(saved_stdin_, STDIN_FILENO);
      close(saved_stdin_);
    }
    clearerr(stdin);
    std::cin.clear();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  TerminalOnStdin(const TerminalOnStdin&) = delete;
  TerminalOnStdin& operator=(const TerminalOnStdin&) = delete;
  // To be asserted before any other use, since the descriptors may be -1.
  bool ready() const { return saved_stdin_ >= 0; }
  tcflag_t local_flags() const {
    // Zeroed, so a failed query reads as no flags set.
    termios settings{};
    tcgetattr(slave_, &settings);
    return settings.c_lflag;
  }
  // Types text once the terminal's local flags no longer hold any of the given ones.
  std::thread type_when_cleared(tcflag_t flags, std::string text) {
    // Text typed too early would still be echoed, so the thread waits for the code under test to
    // change the terminal. It holds this object's address: join it before the terminal goes out of
    // scope.
    return std::thread([this, flags, text] {
      while ((local_flags() & flags) != 0) std::this_thread::yield();
      const ssize_t written = write(master_, text.data(), text.size());
      (void)written;
    });
  }
  // What the terminal has echoed so far.
  std::string echoed() {
    std::string text;
    char buffer[256];
    pollfd poll_fd{master_, POLLIN, 0};
    // A timeout of 0 makes poll return at once, so the read is entered only when bytes are waiting
    // and never blocks.
    while (poll(&poll_fd, 1, 0) > 0 && (poll_fd.revents & POLLIN) != 0) {
      const ssize_t count = read(master_, buffer, sizeof buffer);
      if (count <= 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_stdin_ = -1;
};

TEST(Terminal, EchoIsSwitchedOffAndBack) {
  TerminalOnStdin terminal;
  ASSERT_TRUE(terminal.ready());
  // Were echo off from the start, the checks below would prove nothing.
  ASSERT_NE(terminal.local_flags() & ECHO, 0u);
  termios saved{};
  // The old settings are stored in saved, which the restoring call needs.
  ts_utils_common::disable_terminal_echo(terminal.slave(), &saved);
  EXPECT_EQ(terminal.local_flags() & ECHO, 0u);
  EXPECT_NE(terminal.local_flags() & ICANON, 0u);  // only the echo changes
  EXPECT_EQ(ts_utils_common::restore_terminal(terminal.slave(), &saved), 0);
  EXPECT_NE(terminal.local_flags() & ECHO, 0u);
}

TEST(Terminal, ReadPasswordWithoutEcho) {
  TerminalOnStdin terminal;
  ASSERT_TRUE(terminal.ready());
  // Started first because read_password blocks until a line arrives.
  std::thread typist = terminal.type_when_cleared(ECHO, "hunter2\n");
  std::string password;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ts_utils_common::read_password(password), 0);
  typist.join();
  // The user's Enter is not echoed either, so the function ends the line itself.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
  // The newline that ended the input is not part of the password.
  EXPECT_EQ(password, "hunter2");
  EXPECT_EQ(terminal.echoed().find("hunter2"), std::string::npos);
  EXPECT_NE(terminal.local_flags() & ECHO, 0u);
}

TEST(Terminal, ReadKeyTakesOneCharacter) {
  TerminalOnStdin terminal;
  ASSERT_TRUE(terminal.ready());
  // The key comes without a newline. In canonical mode the read would go on waiting for one, so
  // both flags must be off before it is typed.
  std::thread typist = terminal.type_when_cleared(ECHO | ICANON, "k");
  EXPECT_EQ(ts_utils_common::read_key(), 'k');
  typist.join();
  EXPECT_NE(terminal.local_flags() & ICANON, 0u);
  EXPECT_NE(terminal.local_flags() & ECHO, 0u);
}

}  // namespace
