#pragma once
// Building the agent's command lines (internal to the framework library). Fixed pieces and numbers go
// in as they are; every value taken from the options, the module parameters or the task is escaped for
// the shell, so that it reaches the agent unchanged as one argument. A value that is empty would let
// the agent take the next switch as that value, and a control character cannot pass the shell
// unchanged: either refuses the whole line before any agent runs.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "module_framework/ts_module_options.h"

namespace agent_command {

class CommandLine {
 public:
  explicit CommandLine(std::string start = std::string());

  // A fixed piece, inserted as it is.
  CommandLine& fixed(const std::string& piece);
  // A switch piece followed by a value from outside, escaped. A refusal names the value by name, or by
  // the switch when no name is given.
  CommandLine& value(const std::string& piece, const std::string& value,
                     const std::string& name = std::string());
  // A switch piece followed by a number in decimal.
  template <typename Number>
  CommandLine& number(const std::string& piece, Number value) {
    return fixed(piece + std::to_string(value));
  }
  // Marks the line as refused for the given reason (the first reason is kept).
  CommandLine& refuse(const std::string& reason);

  bool refused() const { return !refusal_.empty(); }
  // Why the line was refused, naming the switch but never the value.
  const std::string& refusal() const { return refusal_; }
  const std::string& text() const { return text_; }

  // When refused: the Error line signature + ": " + program + " command refused: " + the reason; true
  // when the line may run.
  bool check(const char* signature, const char* program = "tsfd") const;

 private:
  std::string text_;
  std::string refusal_;
};

// The value escaped for the shell (backslash before every special character).
std::string escaped(const std::string& value);
// The value escaped for use inside double quotes: backslash before '"', '\\', '$' and '`'.
std::string escaped_in_double_quotes(const std::string& value);

// The agent settings of the module object that every command line draws on.
struct AgentTuning {
  const std::string& hash_algorithm;
  int hash_length;
  int block_size;
  std::uint64_t transfer_buffer_size;
  const std::string& net_interface;
  const std::string& ipv;
  std::string compress_word;  // the word of the option record's compression type
  const std::vector<std::string>& setting_names;
  const std::map<std::string, std::string>& settings;
};

// The switches that tie a run to its task on the media server: " -M " the media server, the archive
// name after archive_switch when one is given (" -N " in a backup), " -T " the task id, " -s " the task
// secret file and " -m " the meta file.
void add_task(CommandLine& line, const TsModuleOptions& options, const std::string& task_secret_file,
              const std::string& meta_file, const char* archive_switch = nullptr);

// " -a " algorithm, " -2 " for a 256-bit hash or " -5 " otherwise, " -b " block size.
void add_hash_and_block(CommandLine& line, const AgentTuning& tuning);

// The "-e" group: name:value pairs of the settings that have a value, in the order of the names.
void add_agent_settings(CommandLine& line, const AgentTuning& tuning);

// " -g " the signature file, then the fixed "--passin" and "--sign" pieces with the key files.
void add_signature(CommandLine& line, const std::string& signature_file);

// " -C " algorithm " -k " key file unless the algorithm is "nocrypt". A missing key file name or a key
// file that does not exist logs no_key or missing_key (followed by the path) and returns false.
bool add_encryption(CommandLine& line, const TsModuleOptions& options, const std::string& no_key,
                    const std::string& missing_key);

// " -z " the compression word (not for type 0), " --memory-threshold ", " --net-interface ",
// " --ipv " when given, and always " -A " with the treatment of changing files. A compression code
// without a word refuses the line.
void add_tuning(CommandLine& line, const TsModuleOptions& options, const AgentTuning& tuning);

// What follows the archive in a base backup or an append: the signature (with dgst), " -p ", the
// encryption, the tuning and the settings group. False after the encryption's Error line.
bool add_follow_up_switches(CommandLine& line, const TsModuleOptions& options, const AgentTuning& tuning,
                            const std::function<std::string()>& signature_file, const std::string& no_key,
                            const std::string& missing_key);

// Runs a base-backup or append command with the common runner after the Info line
// signature + ": Execute command:" + command, and returns the runner's result. accepted tells which
// results count as success; any other logs the command and its output.
int run_follow_up(const char* signature, const std::string& command,
                  const std::function<bool(int)>& accepted);

}  // namespace agent_command
