#pragma once
// The pieces of the agent runner (TsModuleUniversal::run_tsfd_command) that do not need a running agent:
// the classes of the agent's output lines and the meaning of the shell's wait status.
#include <string>

namespace tsfd_runner {

enum class LineKind {
  pid,       // "TSFD PID: " and the agent's process id
  progress,  // "Packed: ", "Unpacked: " or "Transferred: " and the progress text
  other,     // anything else, the empty line included
};

// The class of one output line (without its terminator); rest receives the text after the prefix for
// the process-id and progress lines and is left alone for the others.
LineKind classify_line(const std::string& line, std::string& rest);

enum class StatusKind {
  signalled,  // ended by a signal: number is the signal, core_dump tells whether a core was written
  stopped,    // reported stopped: number is the stop signal
  unknown,    // nothing that can be decoded, the -1 of a failed close among them
  exited,     // exited normally: number is the exit code, 0 to 255
};

struct WaitStatus {
  StatusKind kind = StatusKind::unknown;
  int number = 0;
  bool core_dump = false;
};

// Decodes a wait status with the POSIX rules, the first matching rule winning: signal, stop, anything
// else undecodable, normal exit.
WaitStatus decode_wait_status(int status);

// Applies the wait status of one finished agent run: logs what it says and updates the agent's state.
// On a normal exit the exit code is kept; exit code 100 sets defect_flag. Returns true for the exit
// codes 0 and 100 only; any other outcome leaves exit_status as it was. (The runner forgets the
// agent's process id after every run, whatever the status says.)
bool apply_wait_status(int status, int& exit_status, bool& defect_flag);

}  // namespace tsfd_runner
