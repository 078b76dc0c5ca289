/*
 * Runs commands and signals processes on behalf of tasks, and writes what happens to a log file
 * per task. task_line adds the task's file to a line's destinations, and line_of falls back to an
 * ordinary line for task id 0. The execute_os_command overloads all end in the one that takes a
 * task id and a quiet flag; muting and signing use it, while chattr_wrapper calls the runner
 * itself. Texts that come from a caller are checked for control characters and then escaped before
 * they enter a chattr or signing command. Failures are logged and returned as false or a non-zero
 * number.
 */
#include "ts_include/ts_task_log.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ts_include/ts_command_runner.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_safe_values.h"
#include "ts_include/ts_shell.h"
#include "ts_include/ts_validators.h"

namespace {

// The id becomes part of a file name unchecked, so it must be a plain number; the integer
// overloads ensure this through to_string, and create_digital_signature checks its string first.
std::string task_log_file(const std::string& task_id) {
  return ts_paths::log_dir() + "/task_" + task_id + ".log";
}

// A line for the usual destinations of its level and the task log of task_id.
TsLog task_line(int level, const std::string& task_id) {
  return TsLog(level, 0, TsDestination::make_logger<TsDestination::FileLogger>(task_log_file(task_id)));
}

TsLog task_line(int level, std::uint32_t task_id) {
  return task_line(level, std::to_string(task_id));
}

// A task-log line, or an ordinary line when there is no task (id 0).
TsLog line_of(int level, std::uint64_t task_id) {
  // The shorter forms of execute_os_command pass 0, so their lines reach no task log.
  if (task_id == 0) return TsLog(level);
  return task_line(level, std::to_string(task_id));
}

// Line feeds, tabs and other control characters never reach a shell command.
using ts_safe::has_control_character;

std::string escaped(std::string text) {
  voduvuva_common::shell_escape(text);
  return text;
}

// The immutable attribute of a pool's stored file: set with "+i" (mute) or cleared with "-i".
bool change_immutable(const std::string& path, std::uint32_t task_id, int pool_type, bool mute,
                      const char* signature) {
  // For other pool types there is nothing to change, and true means only that nothing failed.
  if (pool_type != 1 && pool_type != 4 && pool_type != 5) return true;
  const char* cant = mute ? "Can't mute the file: " : "Can't unmute the file: ";
  try {
    // Escaping does not cover control characters: the shell drops a backslash together with a line
    // feed after it, which would change the path.
    if (has_control_character(path)) {
      task_line(TsLogLvl::Error, task_id) << cant << "the path holds a control character" << std::endl;
      return false;
    }
    std::string output;
    const std::string command = std::string("chattr ") + (mute ? "+i " : "-i ") + escaped(path);
    // This form runs without a task id, so its own lines go to the ordinary log. That is why the
    // output is written to the task log again below.
    if (voduvuva_common::execute_os_command(command, output, false) != 0) {
      task_line(TsLogLvl::Error, task_id) << cant << path << std::endl;
      task_line(TsLogLvl::Error, task_id) << output << std::endl;
      return false;
    }
    task_line(TsLogLvl::Debug, task_id)
        << (mute ? "Mute the file: " : "Unmute the file: ") << path << std::endl;
    return true;
  } catch (const std::exception& error) {
    task_line(TsLogLvl::Error, task_id) << signature << ": " << error.what() << std::endl;
    return false;
  }
}

}  // namespace

namespace voduvuva_common {

std::string task_log_path(std::uint64_t task_id) {
  return task_log_file(std::to_string(task_id));
}

// Returns the command's exit code as worked out by the runner, or -1 after an exception. The
// output is appended, not replaced, and quiet silences the command and its output lines but not
// the error lines.
int execute_os_command(std::uint64_t task_id, std::string command, std::string& output, bool quiet) {
  try {
    const std::string full_command = command + " 2>&1";
    if (!quiet) line_of(TsLogLvl::Info, task_id) << "Execute OS command: " << full_command << std::endl;
    const ts_command_runner::Outcome outcome = ts_command_runner::run(full_command, [&](const char* text) {
      if (!quiet) {
        const std::string read(text);
        std::size_t start = 0;
        // Logs each non-empty line by itself. For "a\n\nb" it logs "a" from 0 to 1, skips the
        // empty stretch at 2, and logs "b" from 3 to 4; start is then 5 and the loop ends. Every
        // piece is split on its own, so a line that arrives in two pieces is logged as two.
        while (start < read.size()) {
          std::size_t end = read.find('\n', start);
          if (end == std::string::npos) end = read.size();
          if (end > start) line_of(TsLogLvl::Info, task_id) << read.substr(start, end - start) << std::endl;
          start = end + 1;
        }
      }
      // The caller gets the text unsplit, empty lines included, whether or not it was logged.
      output += text;
    });
    if (outcome.refused()) {
      line_of(TsLogLvl::Error, task_id)
          << "Couldn't execute OS command: " << full_command << ": " << outcome.status.reason() << std::endl;
    } else if (!outcome.started()) {
      line_of(TsLogLvl::Error, task_id) << "Couldn't execute OS command: " << full_command << std::endl;
    } else if (outcome.stopped()) {
      line_of(TsLogLvl::Error, task_id)
          << "The output of the OS command " << full_command
          << " was not read to its end: " << outcome.status.reason() << std::endl;
    }
    return ts_command_runner::exit_code(outcome);
  } catch (const std::exception& error) {
    line_of(TsLogLvl::Error, task_id) << error.what() << std::endl;
    return -1;
  }
}

int execute_os_command(std::string command, std::string& output) {
  return execute_os_command(0, std::move(command), output, false);
}

int execute_os_command(std::string command, std::string& output, bool quiet) {
  return execute_os_command(0, std::move(command), output, quiet);
}

int execute_os_command(std::uint64_t task_id, std::string command, std::string& output) {
  return execute_os_command(task_id, std::move(command), output, false);
}

bool send_signal(std::uint32_t task_id, int pid, int signal) {
  // For kill, pid 0 would address the caller's whole process group; here it counts as nothing to
  // do.
  if (pid == 0) return true;
  // Returns without a log line when the probe fails, so false alone does not tell a missing
  // process from one that may not be signalled.
  if (kill(pid, 0) != 0) return false;
  if (kill(pid, signal) == 0) {
    task_line(TsLogLvl::Info, task_id)
        << "Sent signal " << strsignal(signal) << " to the process: " << pid << std::endl;
    return true;
  }
  task_line(TsLogLvl::Error, task_id) << "No permissions to send signal the process: " << pid << std::endl;
  return false;
}

// Sends SIGTERM and waits for the process to go, but unlike the form without a task id never sends
// SIGKILL. True means that the process was seen to be gone after the signal.
bool terminate_process(const std::uint32_t& task_id, const int& pid) {
  if (pid == 0) return false;
  if (kill(pid, 0) != 0) {
    task_line(TsLogLvl::Warning, task_id) << "Process with pid:" << pid << " does not exist" << std::endl;
    return false;
  }
  if (kill(pid, SIGTERM) != 0) {
    task_line(TsLogLvl::Error, task_id)
        << "Error send signal:" << strsignal(SIGTERM) << " to process with pid:" << pid << std::endl;
    return false;
  }
  // The probes come at about 0, 1 and 2 seconds, and the timeout is reported at about 3. A child
  // of this process that has ended but was not waited for still answers the probe, so it runs into
  // the timeout.
  for (int probe = 0; probe < 3; ++probe) {
    if (kill(pid, 0) != 0) {
      // Copied first, because the log line may change errno before it is put into words.
      const int error = errno;
      if (error == ESRCH) {
        task_line(TsLogLvl::Info, task_id) << "Process with pid:" << pid << " exited" << std::endl;
        return true;
      }
      task_line(TsLogLvl::Error, task_id) << "Error calling kill for process with pid:" << pid
                                          << ", :" << strerror_string(error) << std::endl;
      return false;
    }
    sleep(1);
  }
  task_line(TsLogLvl::Error, task_id) << "common terminating process pid:" << pid << ", timeout" << std::endl;
  return false;
}

bool mute_file(std::string path, std::uint32_t task_id, int pool_type) {
  return change_immutable(path, task_id, pool_type, true,
                          "bool voduvuva_common::mute_file(std::__cxx11::string, unsigned int, int)");
}

bool unmute_file(std::string path, std::uint32_t task_id, int pool_type) {
  return change_immutable(path, task_id, pool_type, false,
                          "bool voduvuva_common::unmute_file(std::__cxx11::string, unsigned int, int)");
}

// Returns 0 when chattr printed nothing and 1 in every other case, refused arguments included. Its
// lines go to the ordinary log, as it knows no task.
int chattr_wrapper(const std::string& path, const std::string& attributes) {
  const char* signature = "int voduvuva_common::chattr_wrapper(const string&, const string&)";
  if (path.empty() || attributes.empty()) {
    TsLog(TsLogLvl::Error) << signature << ": Both arguments cannot be empty" << std::endl;
    return 1;
  }
  // Only the first character is checked; whether the letters after it mean anything is left to
  // chattr.
  if (attributes[0] != '+' && attributes[0] != '-') {
    TsLog(TsLogLvl::Error) << signature << ": Arguments should begin with either '+' or '-'" << std::endl;
    return 1;
  }
  if (has_control_character(path) || has_control_character(attributes)) {
    TsLog(TsLogLvl::Error) << signature << ": Arguments cannot hold control characters" << std::endl;
    return 1;
  }
  // The redirection is essential here: success is judged by empty output, so without it an error
  // message would be missed and the call would count as a success.
  const std::string command = "chattr " + escaped(attributes) + " " + escaped(path) + " 2>&1";
  std::string output;
  try {
    // The data comes with its size, so the output is taken whole even if it holds a zero byte.
    const ts_command_runner::Outcome outcome = ts_command_runner::run_reading(
        command, [&output](const char* data, std::size_t size) { output.append(data, size); });
    if (outcome.refused()) {
      TsLog(TsLogLvl::Error) << signature << ": Failed to open " << path << ": " << outcome.status.reason()
                             << std::endl;
      return 1;
    }
    if (!outcome.started()) {
      TsLog(TsLogLvl::Error) << signature << ": Failed to open " << path << std::endl;
      return 1;
    }
    // Output that was cut short cannot be judged by its emptiness, so this has to come before the
    // check below.
    if (outcome.stopped()) {
      TsLog(TsLogLvl::Error) << signature << ": The output of " << command
                             << " was not read to its end: " << outcome.status.reason() << std::endl;
      return 1;
    }
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": " << error.what() << std::endl;
    return 1;
  }
  // chattr's exit code is not looked at: what it prints is its verdict.
  if (output.empty()) return 0;
  TsLog(TsLogLvl::Error) << signature << ": Something went wrong during executing command: " << output
                         << std::endl;
  return 1;
}

int create_digital_signature(const std::string& digest, const std::string& file,
                             const std::string& signature_file, const std::string& task_id) {
  // The task id names the task log, so it must be a plain decimal number.
  if (!ts_utils_common::is_decimal_number(task_id)) {
    // Goes to the ordinary log, because the rejected id must not be used to form a file name.
    TsLog(TsLogLvl::Error) << "Can't create digital signature for " << file << ": the task id "
                           << quote(task_id) << " is not a decimal number" << std::endl;
    return 1;
  }
  // Checked after the id, so that this refusal can already go to the task log.
  if (has_control_character(digest) || has_control_character(file) || has_control_character(signature_file)) {
    task_line(TsLogLvl::Error, task_id) << "Can't create digital signature: the digest name, the file or the "
                                           "signature file holds a control character"
                                        << std::endl;
    return 1;
  }
  // The digest name turns into an option: "sha256" becomes " -sha256". The key's password is read
  // by openssl from the named file, so the command, which is logged, shows only that file's path.
  const std::string command = "/usr/bin/openssl dgst -sign " + ts_paths::secret_key_pem_path() + " -out " +
                              escaped(signature_file) + " -" + escaped(digest) +
                              " -passin file:" + ts_paths::master_key_path() + " " + escaped(file);
  std::string output;
  // Runs without a task id, so the task log gets the command and its output only from the lines
  // below, and only on failure.
  const int result = execute_os_command(command, output);
  if (result != 0) {
    task_line(TsLogLvl::Error, task_id) << "Can't create digital signature for " << file << std::endl;
    task_line(TsLogLvl::Error, task_id) << "Command: " << command << std::endl;
    task_line(TsLogLvl::Error, task_id) << output << std::endl;
    // The code is passed on as it is, so it may be -1 as well as an exit code of the command.
    return result;
  }
  task_line(TsLogLvl::Info, task_id) << "Create digital signature for " << file << std::endl;
  return 0;
}

}  // namespace voduvuva_common
