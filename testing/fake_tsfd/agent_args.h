#pragma once
// Command line of the stand-in transfer agent: the switches it knows, the operation they select and the
// checks that every operation makes on its switches before any work starts.
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fake_tsfd {

// A failure that ends the run: the message goes to standard error, the code becomes the exit code.
class AgentError : public std::runtime_error {
 public:
  AgentError(int exit_code, const std::string& message) : std::runtime_error(message), code_(exit_code) {}
  int code() const { return code_; }

 private:
  int code_;
};

enum class Operation { backup, append, base_backup, listing, restore, verify };

const char* operation_name(Operation operation);

struct CommandLine {
  Operation operation = Operation::backup;
  // Local archive file instead of the media server (-n for a backup, -u for an append, -r for a restore).
  bool autonomous = false;
  std::map<std::string, std::string> values;  // switch -> value, for switches that take one
  std::set<std::string> flags;                // switches without a value that were given

  bool has(const std::string& name) const { return values.count(name) != 0 || flags.count(name) != 0; }
  // The value of a switch that takes one; empty when it was not given.
  std::string value(const std::string& name) const;
};

// Parses argv[1..] and checks it against the operation it selects. Throws AgentError (code 1) with a
// message naming the offending switch.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace fake_tsfd
