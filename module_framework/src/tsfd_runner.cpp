// The agent runner: one agent command line through the shell, its output read while the agent works,
// the process-id and progress lines passed on to the client daemon, the rest collected for the caller,
// and the shell's wait status turned into the result, the kept exit code and the defect flag.
#include "module_framework/tsfd_runner.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "module_framework/ts_module_universal.h"
#include "module_framework/tsfd_agent.h"
#include "ts_include/ts_command_runner.h"
#include "ts_include/ts_log.h"

namespace tsfd_runner {

namespace {

constexpr const char* progress_prefixes[] = {tsfd_agent::packed_prefix, tsfd_agent::unpacked_prefix,
                                             tsfd_agent::transferred_prefix};

bool starts_with(const std::string& text, const char* prefix, std::size_t& length) {
  length = std::strlen(prefix);
  return text.compare(0, length, prefix) == 0;
}

}  // namespace

LineKind classify_line(const std::string& line, std::string& rest) {
  std::size_t length = 0;
  if (starts_with(line, tsfd_agent::pid_line_prefix, length)) {
    rest = line.substr(length);
    return LineKind::pid;
  }
  for (const char* prefix : progress_prefixes) {
    if (starts_with(line, prefix, length)) {
      rest = line.substr(length);
      return LineKind::progress;
    }
  }
  return LineKind::other;
}

WaitStatus decode_wait_status(int status) {
  WaitStatus decoded;
  const int low_seven = status & 0x7f;
  // The low seven bits plus one, as a signed byte, halved: above 0 only for a real signal number.
  if ((static_cast<signed char>(low_seven + 1) >> 1) > 0) {
    decoded.kind = StatusKind::signalled;
    decoded.number = low_seven;
    decoded.core_dump = (status & 0x80) != 0;
  } else if ((status & 0xff) == 0x7f) {
    decoded.kind = StatusKind::stopped;
    decoded.number = (status >> 8) & 0xff;
  } else if (low_seven != 0) {
    decoded.kind = StatusKind::unknown;
  } else {
    decoded.kind = StatusKind::exited;
    decoded.number = (status >> 8) & 0xff;
  }
  return decoded;
}

bool apply_wait_status(int status, int& exit_status, bool& defect_flag) {
  const WaitStatus decoded = decode_wait_status(status);
  switch (decoded.kind) {
    case StatusKind::signalled:
      TsLog(TsLogLvl::Warning) << "tsfd process terminates with 0x" << std::hex << decoded.number
                               << " signal." << std::endl;
      if (decoded.core_dump) TsLog(TsLogLvl::Warning) << "core dump occured." << std::endl;
      return false;
    case StatusKind::stopped:
      TsLog(TsLogLvl::Warning) << "tsfd process stops with 0x" << std::hex << decoded.number << " signal."
                               << std::endl;
      return false;
    case StatusKind::unknown:
      TsLog(TsLogLvl::Warning) << "tsfd process unknown exit." << std::endl;
      return false;
    case StatusKind::exited:
      break;
  }
  TsLog(TsLogLvl::Debug) << "tsfd process exits with 0x" << std::hex << decoded.number << " status."
                         << std::endl;
  exit_status = decoded.number;
  switch (decoded.number) {
    case tsfd_agent::exit_success:
      return true;
    case tsfd_agent::exit_error:
      TsLog(TsLogLvl::Warning) << "tsfd finished with an error flag" << std::endl;
      return false;
    case tsfd_agent::exit_defect:
      defect_flag = true;
      TsLog(TsLogLvl::Warning) << "tsfd finished with a defect flag" << std::endl;
      return true;
    default:
      return false;
  }
}

}  // namespace tsfd_runner

namespace {

constexpr const char* runner_signature =
    "bool TsModuleUniversal::run_tsfd_command(const string&, std::__cxx11::string&, std::__cxx11::string&)";

// Cuts the output into lines at every line feed or carriage return and hands each completed line on; a
// last line without its terminator is dropped.
template <typename OnLine>
class LineCutter {
 public:
  explicit LineCutter(OnLine on_line) : on_line_(std::move(on_line)) {}
  void operator()(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '\n' || c == '\r') {
        on_line_(line_);
        line_.clear();
      } else {
        line_.push_back(c);
      }
    }
  }

 private:
  OnLine on_line_;
  std::string line_;
};

}  // namespace

bool TsModuleUniversal::run_tsfd_command(const std::string& cmd, std::string& output, std::string& progress) {
  TsLog(TsLogLvl::Info) << runner_signature << ":tsfd command: " << cmd << std::endl;
  const auto on_line = [&](const std::string& line) {
    std::string rest;
    switch (tsfd_runner::classify_line(line, rest)) {
      case tsfd_runner::LineKind::pid: {
        const int pid = std::stoi(rest);
        // Only a real process id is kept: the pause and continue signals go to it, and a value of 0 or
        // below would address a whole process group.
        if (tsfd_runs_remotely) {
          TsLog(TsLogLvl::Debug) << runner_signature << ": process id " << pid << " is on the remote host"
                                 << std::endl;
        } else if (pid > 0) {
          tsfd_pid = pid;
        } else {
          TsLog(TsLogLvl::Warning) << runner_signature << ": ignored process id " << pid << std::endl;
        }
        std::cout << line << std::endl;
        break;
      }
      case tsfd_runner::LineKind::progress:
        progress = rest;
        std::cout << line << std::endl;
        break;
      case tsfd_runner::LineKind::other:
        output += line;
        output += '\n';
        break;
    }
  };

  // The common runner starts no agent while the module is paused or once a termination began, and stops
  // reading once a termination has ended the module's children (signal_handling.h).
  ts_command_runner::Outcome outcome;
  bool failed = false;
  try {
    outcome = ts_command_runner::run_reading(cmd, LineCutter<decltype(on_line)>(on_line));
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << runner_signature << ": " << error.what() << std::endl;
    failed = true;
  } catch (...) {
    TsLog(TsLogLvl::Error) << runner_signature << ": unknown exception" << std::endl;
    failed = true;
  }
  // The shell has been waited for on every path: the agent's process id is no longer ours to signal,
  // whatever the status says.
  tsfd_pid = 0;
  if (failed) return false;
  if (outcome.refused()) {
    TsLog(TsLogLvl::Error) << runner_signature << ": " << outcome.status.reason()
                           << ", the agent is not started" << std::endl;
    return false;
  }
  if (!outcome.started()) {
    TsLog(TsLogLvl::Error) << runner_signature << ": couldn't start OS command: " << cmd << std::endl;
    return false;
  }
  if (outcome.stopped()) {
    TsLog(TsLogLvl::Error) << runner_signature
                           << ": the module is being terminated, the rest of the agent's output is not read"
                           << std::endl;
    return false;
  }
  TsLog(TsLogLvl::Debug) << "tsfd process status 0x" << std::hex << outcome.wait_status << "." << std::endl;
  return tsfd_runner::apply_wait_status(outcome.wait_status, tsfd_exit_status, defect_flag);
}
