/*
 * Builds agent command lines piece by piece and runs the follow-up ones. CommandLine collects text
 * until its first refusal and drops what comes after it, so callers can chain switches without
 * testing each one and ask check() once at the end. The add_ functions append one group of
 * switches each to the caller's line. They report trouble by refusing the line or, for the
 * encryption key, by logging and returning false, so a caller has to heed both the return value
 * and check() before it runs text().
 */
#include "agent_command.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>

#include "module_framework/safe_values.h"
#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_shell.h"

namespace agent_command {

CommandLine::CommandLine(std::string start) : text_(std::move(start)) {}

CommandLine& CommandLine::fixed(const std::string& piece) {
  if (!refused()) text_ += piece;
  return *this;
}

CommandLine& CommandLine::value(const std::string& piece, const std::string& value,
                                const std::string& name_given) {
  if (refused()) return *this;
  // Without a name the trimmed switch stands in for it: the piece " -M " with an empty value gives
  // "the value of -M is empty".
  const std::string name = name_given.empty() ? boost::algorithm::trim_copy(piece) : name_given;
  if (value.empty()) return refuse("the value of " + name + " is empty");
  if (modules_common::has_control_character(value))
    return refuse("the value of " + name + " holds a control character");
  // Switch and value are appended together and only after both checks, so a refused value leaves
  // no dangling switch in the text.
  text_ += piece;
  text_ += escaped(value);
  return *this;
}

CommandLine& CommandLine::refuse(const std::string& reason) {
  // The reason must not be empty, because refused() only tests whether a reason is stored.
  if (refusal_.empty()) refusal_ = reason;
  return *this;
}

bool CommandLine::check(const char* signature, const char* program) const {
  if (!refused()) return true;
  TsLog(TsLogLvl::Error) << signature << ": " << program << " command refused: " << refusal_ << std::endl;
  return false;
}

std::string escaped(const std::string& value) {
  // shell_escape() works in place, hence the copy of the caller's value.
  std::string text = value;
  voduvuva_common::shell_escape(text);
  return text;
}

std::string escaped_in_double_quotes(const std::string& value) {
  std::string text;
  text.reserve(value.size());
  for (const char c : value) {
    // Inside double quotes only these characters need the backslash here; a$b becomes a\$b, while
    // spaces and single quotes stay as they are.
    if (c == '"' || c == '\\' || c == '$' || c == '`') text += '\\';
    text += c;
  }
  return text;
}

void add_task(CommandLine& line, const TsModuleOptions& options, const std::string& task_secret_file,
              const std::string& meta_file, const char* archive_switch) {
  line.value(" -M ", options.media_server);
  if (archive_switch != nullptr) line.value(archive_switch, options.archive_name);
  line.value(" -T ", options.task_id).value(" -s ", task_secret_file).value(" -m ", meta_file);
}

void add_hash_and_block(CommandLine& line, const AgentTuning& tuning) {
  line.value(" -a ", tuning.hash_algorithm)
      .fixed(tuning.hash_length == 256 ? " -2 " : " -5 ")
      .number(" -b ", tuning.block_size);
}

void add_agent_settings(CommandLine& line, const AgentTuning& tuning) {
  std::string group;
  for (const auto& name : tuning.setting_names) {
    const auto found = tuning.settings.find(name);
    // A name without a setting is skipped: names a, b, c with a=1 and c=3 give " -e a:1,c:3".
    if (found == tuning.settings.end()) continue;
    // The group is added through fixed(), which checks nothing, so the checks of value() are made
    // here for each setting.
    if (found->second.empty() || modules_common::has_control_character(found->second)) {
      line.refuse("the agent setting " + name + " has an empty value or a control character");
      return;
    }
    group += name + ":" + escaped(found->second) + ",";
  }
  // Without any setting there is no -e switch at all, and pop_back() below needs a non-empty
  // group.
  if (group.empty()) return;
  group.pop_back();
  line.fixed(" -e " + group);
}

void add_signature(CommandLine& line, const std::string& signature_file) {
  line.value(" -g ", signature_file)
      .fixed(" --passin " + ts_paths::master_key_path())
      .fixed(" --sign " + ts_paths::secret_key_pem_path());
}

bool add_encryption(CommandLine& line, const TsModuleOptions& options, const std::string& no_key,
                    const std::string& missing_key) {
  if (options.crypto_algorithm == "nocrypt") return true;
  // Caught before value() could refuse the empty name, so that the log carries the caller's own
  // message.
  if (options.key_file.empty()) {
    TsLog(TsLogLvl::Error) << no_key << std::endl;
    return false;
  }
  // This form of exists() throws filesystem_error when the file's status can't be determined; the
  // caller has to expect that.
  if (!boost::filesystem::exists(options.key_file)) {
    TsLog(TsLogLvl::Error) << missing_key << options.key_file << std::endl;
    return false;
  }
  line.value(" -C ", options.crypto_algorithm).value(" -k ", options.key_file);
  return true;
}

void add_tuning(CommandLine& line, const TsModuleOptions& options, const AgentTuning& tuning) {
  if (options.compress_type != 0) {
    if (!is_known_compress_type(options.compress_type)) {
      line.refuse("compression type " + std::to_string(options.compress_type) + " has no word");
      return;
    }
    line.fixed(" -z " + tuning.compress_word);
  }
  if (options.memory_threshold != 0) line.number(" --memory-threshold ", options.memory_threshold);
  if (!tuning.net_interface.empty()) line.value(" --net-interface ", tuning.net_interface);
  if (!tuning.ipv.empty()) line.value(" --ipv ", tuning.ipv);
  line.number(" -A ", options.changing_files);
}

bool add_follow_up_switches(CommandLine& line, const TsModuleOptions& options, const AgentTuning& tuning,
                            const std::function<std::string()>& signature_file, const std::string& no_key,
                            const std::string& missing_key) {
  // signature_file is called only when dgst is set.
  if (options.dgst) add_signature(line, signature_file());
  if (options.parallelism != 1) line.number(" -p ", options.parallelism);
  // On false the line already holds some switches and is not marked as refused, so the caller must
  // stop on the return value.
  if (!add_encryption(line, options, no_key, missing_key)) return false;
  add_tuning(line, options, tuning);
  add_agent_settings(line, tuning);
  return true;
}

int run_follow_up(const char* signature, const std::string& command,
                  const std::function<bool(int)>& accepted) {
  TsLog(TsLogLvl::Info) << signature << ": "
                        << "Execute command:" << command << std::endl;
  std::string output;
  const int result = ts_utils_common::execute_command(command, output);
  // accepted decides only about logging; the result goes back unchanged and the caller judges it
  // again.
  if (!accepted(result)) {
    TsLog(TsLogLvl::Error) << "base_backup command: " << command << std::endl;
    TsLog(TsLogLvl::Error) << "base_backup command result: " << output << std::endl;
  }
  return result;
}

}  // namespace agent_command
