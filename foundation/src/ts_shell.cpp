/*
 * Runs shell commands, signals and ends processes, and reads keys and passwords from the terminal.
 * Commands go through ts_command_runner, whose callback appends the output to a string. The
 * terminal functions save the settings of standard input, change them and put them back, so every
 * change needs its matching restore. shell_escape prepares a text to stand as an unquoted word in
 * such a command.
 */
#include "ts_include/ts_shell.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "ts_include/ts_command_runner.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"

namespace ts_utils_common {

// The output is appended to what the caller's string already holds. A result of -1 also covers an
// exception, which is printed here and goes no further.
int execute_command(std::string command, std::string& output) {
  try {
    // The redirection belongs to the last command of the text: in "a | b" it takes in the error
    // output of b, not that of a.
    const std::string full_command = command + " 2>&1";
    const ts_command_runner::Outcome outcome =
        ts_command_runner::run(full_command, [&output](const char* text) { output += text; });
    if (outcome.refused()) {
      std::cerr << "Couldn't start OS command: " << full_command << ": " << outcome.status.reason()
                << std::endl;
    } else if (!outcome.started()) {
      std::cerr << "Couldn't start OS command: " << full_command << std::endl;
    } else if (outcome.stopped()) {
      std::cerr << "ts_utils_common::execute_command: error: the output of " << full_command
                << " was not read to its end: " << outcome.status.reason() << std::endl;
    }
    return ts_command_runner::exit_code(outcome);
  } catch (const std::exception& error) {
    std::cerr << "ts_utils_common::execute_command: error: " << error.what() << std::endl;
    return -1;
  }
}

bool send_signal(int pid, int signal) {
  // To kill, pid 0 means the caller's whole process group, so it must never get that far.
  if (pid == 0) return true;
  // Signal 0 delivers nothing and only probes. The probe also fails for a process the caller may
  // not signal, so false does not prove that the process is gone.
  if (kill(pid, 0) != 0) return false;
  if (kill(pid, signal) == 0) {
    std::cout << "sent signal " << signal << " to the process: " << pid << std::endl;
    return true;
  }
  std::cout << "No permissions to send signal " << signal << " the process: " << pid << std::endl;
  return false;
}

bool terminate_process(const int& pid) {
  if (pid == 0) return false;
  if (kill(pid, 0) != 0) {
    std::cerr << "Process with pid:" << pid << " does not exist" << std::endl;
    return false;
  }
  if (kill(pid, SIGTERM) != 0) {
    std::cerr << " Error send signal:" << strsignal(SIGTERM) << " to process with pid:" << pid << std::endl;
    return false;
  }
  // This probe comes right after SIGTERM and catches only a process that ended at once; one that
  // is still there gets one second before SIGKILL.
  if (kill(pid, 0) != 0) {
    // Copied before the stream output, which may change errno.
    const int error = errno;
    if (error == ESRCH) {
      std::cerr << "Process with pid:" << pid << " exited" << std::endl;
      return true;
    }
    std::cerr << "Error calling kill for process with pid:" << pid
              << ", :" << voduvuva_common::strerror_string(error) << std::endl;
    return false;
  }
  sleep(1);
  if (kill(pid, SIGKILL) != 0) {
    const int error = errno;
    std::cerr << "Error calling kill SIGKILL for process with pid:" << pid
              << ", :" << voduvuva_common::strerror_string(error) << std::endl;
    return false;
  }
  return true;
}

// Walks down the process tree and ends the processes whose listing shows no children. If 100 has
// the child 200 and 200 has the child 300, the calls go from 100 to 200 to 300 and only 300 is
// terminated; 100 and 200 had children when listed and get no signal from here.
void kill_childs(int pid) {
  try {
    std::string output;
    const std::string listing = "ps -eo pid -h --ppid=" + std::to_string(pid);
    const ts_command_runner::Outcome outcome =
        ts_command_runner::run(listing + " 2>&1", [&output](const char* text) { output += text; });
    const int code = ts_command_runner::exit_code(outcome.wait_status);
    if (!outcome.started() || code != 0) {
      // The listing program ends with 1 and prints nothing when the process has no children. Any other
      // outcome (the shell not started, the program missing or failing) says nothing about the
      // children: the process is then left alone. The caller's own process is never ended here.
      boost::algorithm::trim(output);
      if (!outcome.started() || code != 1 || !output.empty()) {
        std::cerr << "ts_utils_common::kill_childs: error: the listing " << listing << " failed"
                  << (outcome.started() ? " with " + std::to_string(code) : std::string())
                  << (output.empty() ? std::string() : ": " + output) << std::endl;
        return;
      }
      if (pid == static_cast<int>(getpid())) return;
      if (terminate_process(pid))
        std::cout << "PID was terminated: " << pid << std::endl;
      else
        std::cout << "Error terminate PID: " << pid << std::endl;
      return;
    }
    std::vector<int> children;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      boost::algorithm::trim(line);
      // Error output is mixed into the listing, so a line that is not a number makes stoi throw.
      // The whole list is parsed before the recursion starts, so in that case none of these
      // children is touched.
      if (!line.empty()) children.push_back(std::stoi(line));
    }
    for (int child : children) kill_childs(child);
  } catch (const std::exception& error) {
    std::cerr << "ts_utils_common::kill_childs: error: " << error.what() << std::endl;
  }
}

std::string get_loginname() {
  // getpwuid may return null without setting errno when there is no entry; the reset keeps an
  // older error out of the message.
  errno = 0;
  const passwd* entry = getpwuid(geteuid());
  if (entry == nullptr) {
    // Taken before the log line, which may change errno on its way.
    const int error = errno;
    TsLog(TsLogLvl::Error) << "std::__cxx11::string ts_utils_common::get_loginname()"
                           << ": failed to get user login name: " << voduvuva_common::strerror_string(error)
                           << std::endl;
    return std::string();
  }
  return entry->pw_name;
}

// The caller must keep what is stored in saved and hand it to restore_terminal, or the terminal
// stays without echo.
void disable_terminal_echo(int fd, termios* saved) {
  tcgetattr(fd, saved);
  termios quiet = *saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(fd, TCSANOW, &quiet);
}

int restore_terminal(int fd, const termios* saved) {
  return tcsetattr(fd, TCSANOW, saved);
}

int read_key() {
  termios saved{};
  tcgetattr(STDIN_FILENO, &saved);
  termios raw = saved;
  // Without ICANON a key arrives at once instead of after Enter. VMIN 1 with VTIME 0 then waits
  // for one byte without a time limit.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  raw.c_cc[VTIME] = 0;
  raw.c_cc[VMIN] = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  // One byte per call, or EOF; a key that sends several bytes needs several calls.
  const int key = std::fgetc(stdin);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return key;
}

int read_password(std::string& password) {
  termios saved{};
  disable_terminal_echo(STDIN_FILENO, &saved);
  std::getline(std::cin, password);
  // End of input would otherwise leave the stream failed for later reads.
  std::cin.clear();
  // The user's Enter was not echoed, so the line is ended here.
  std::cout << std::endl;
  // The result tells whether the terminal was restored, not whether a password was read.
  return restore_terminal(STDIN_FILENO, &saved);
}

bool get_hw_platform(std::string& output) {
  const std::string query = "dmidecode -t system|grep 'Manufacturer\\|Product'";
  // The status is that of grep, the last command of the pipe, so finding no matching line counts
  // as failure too.
  if (execute_command(query, output) == 0) return true;
  TsLog(TsLogLvl::Error) << "bool ts_utils_common::get_hw_platform(std::__cxx11::string&)"
                         << ": the following command produced an error: " << query
                         << "\n";  // no other line end
  TsLog(TsLogLvl::Error) << "command output: " << output << std::endl;
  return false;
}

}  // namespace ts_utils_common

namespace voduvuva_common {

// The result must stand outside quotes, where the shell removes the backslashes again. Control
// characters are not in the set, so callers have to refuse them beforehand.
void shell_escape(std::string& text) {
  static const std::string special = " \\'\"^*?[]{}><|;&$!()`~#:@.%";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (special.find(text[i]) != std::string::npos) {
      text.insert(i, 1, '\\');
      // Steps onto the character just escaped, so that the loop moves past it. In "a b" the blank
      // at 1 moves to 2 and the loop goes on at 3; without this it would meet the same blank for
      // ever.
      ++i;
    }
  }
}

}  // namespace voduvuva_common
