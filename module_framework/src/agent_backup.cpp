// The backup command lines of the agent and the local backup run.
#include <sys/stat.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <exception>

#include "agent_command.h"
#include "module_framework/safe_values.h"
#include "module_framework/ts_module_universal.h"
#include "module_framework/tsfd_agent.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"

namespace {

// Fixed text put in front of log messages, not derived from the code, so renaming the method
// leaves it unchanged. reference_snapshot_defined logs under this one too.
constexpr const char* common_signature =
    "bool TsModuleUniversal::make_backup_cmd_common(std::__cxx11::string&)";
constexpr const char* local_signature = "bool TsModuleUniversal::make_backup_locally()";

}  // namespace

// Gathers the module's current settings for the agent_command helpers. The values are given by
// position, so their order has to follow the field order of AgentTuning.
agent_command::AgentTuning TsModuleUniversal::agent_tuning() {
  return agent_command::AgentTuning{hash_algorithm,
                                    hash_length,
                                    block_size,
                                    transfer_buffer_size,
                                    net_interface,
                                    ipv,
                                    compress_type_name(options_.compress_type),
                                    agent_setting_names,
                                    agent_settings};
}

// The && lets the agent start only if the change to / worked, and relative names on its command
// line then resolve from there. append_some_special spells out the same text itself, so a change
// here has to be repeated there.
std::string TsModuleUniversal::tsfd_command_prefix() {
  return "cd / && " + tsfd_agent::executable_path();
}

// Works on a line built from cmd and writes it back only if the check passes; otherwise cmd keeps
// its old text.
void TsModuleUniversal::append_agent_settings(std::string& cmd) {
  agent_command::CommandLine line(cmd);
  agent_command::add_agent_settings(line, agent_tuning());
  if (line.check("void TsModuleUniversal::append_agent_settings(std::__cxx11::string&)")) cmd = line.text();
}

// True when the backup builds on an earlier one and the module's own flag for that type is off. A
// full backup gives false.
bool TsModuleUniversal::needs_reference_snapshot() const {
  return (options_.backup_type == BackupType::incremental && !incremental_by_module) ||
         (options_.backup_type == BackupType::differential && !differential_by_module);
}

bool TsModuleUniversal::reference_snapshot_defined(const std::string& reference) const {
  if (!needs_reference_snapshot() || !reference.empty()) return true;
  TsLog(TsLogLvl::Error) << common_signature << ": you must define reference snapshot name (-s option)"
                         << std::endl;
  return false;
}

// Builds the part of the command that precedes the archive and task switches. cmd is assigned only
// after the last check, so each return of false leaves it untouched.
bool TsModuleUniversal::make_backup_cmd_common(std::string& cmd) {
  const auto tuning = agent_tuning();
  agent_command::CommandLine line(tsfd_command_prefix());
  agent_command::add_hash_and_block(line, tuning);
  line.number(" -t ", transfer_buffer_size);
  // -P needs a base backup that is not autonomous; an autonomous base backup still gets -c.
  const std::string source_switch = options_.base_backup && !options_.autonomous ? " -P " : " -c ";
  if (!options_.resource_list_file.empty()) {
    const std::string& list = options_.resource_list_file;
    // A resource list takes precedence over options_.resource, and has to exist as a regular file
    // before the command is built.
    if (!boost::filesystem::exists(list)) {
      TsLog(TsLogLvl::Error) << common_signature << ": resource list file doesn't exist: " << list
                             << std::endl;
      return false;
    }
    if (!boost::filesystem::is_regular_file(list)) {
      TsLog(TsLogLvl::Error) << common_signature << ": resource list file is not a regular file: " << list
                             << std::endl;
      return false;
    }
    line.value(source_switch, list);
  } else if (!options_.resource.empty() && boost::filesystem::is_directory(options_.resource)) {
    line.fixed(source_switch + ". ");
  } else {
    line.value(source_switch, options_.resource);
  }
  if (options_.parallelism != 1) line.number(" -p ", options_.parallelism);
  agent_command::add_agent_settings(line, tuning);
  line.fixed(" -x " + ts_paths::master_key_path() + "," + ts_paths::secret_key_pem_path());
  if (options_.local_restrictions) {
    std::string entries;
    bool first = true;
    for (const auto& entry : read_local_restrictions()) {
      // Refusing does not return from here: the loop ends, and the check before cmd is assigned
      // decides the outcome.
      if (modules_common::has_control_character(entry)) {
        line.refuse("a line of the local restriction list holds a control character");
        break;
      }
      if (!first) entries += ",";
      entries += entry;
      first = false;
    }
    // Continues the comma-separated value of -x begun above, hence the leading comma: entries a
    // and b add ",a,b" after the two key paths.
    line.fixed("," + entries);
  }
  if (numeric_owner) line.fixed(" --numeric-owner");
  switch (options_.backup_type) {
    case BackupType::full:
      break;
    case BackupType::incremental:
    case BackupType::differential:
      if (!reference_snapshot_defined(options_.reference_meta_file)) return false;
      // Without the need for a snapshot the name is left out, even if one was given.
      if (needs_reference_snapshot()) line.value(" -S ", options_.reference_meta_file);
      break;
    default:
      TsLog(TsLogLvl::Error) << common_signature << ": wrong backup type: " << options_.backup_type
                             << std::endl;
      return false;
  }
  agent_command::add_tuning(line, options_, tuning);
  if (!line.check(common_signature)) return false;
  cmd = line.text();
  return true;
}

bool TsModuleUniversal::make_backup() {
  backup_made = options_.remote_backup_host.empty() ? make_backup_locally() : make_backup_remotely();
  return backup_made;
}

// Completes the common command, runs it and turns exceptions into a logged false.
bool TsModuleUniversal::make_backup_locally() {
  try {
    std::string common;
    if (!make_backup_cmd_common(common)) return false;
    agent_command::CommandLine line(common);
    if (options_.autonomous) {
      line.value(" -n ", archive_file_path()).value(" -m ", meta_file_path());
    } else {
      // The append run makes the same call without the last argument; only this first run passes
      // -N.
      agent_command::add_task(line, options_, task_secret_file_path(), meta_file_path(), " -N ");
    }
    if (options_.dgst) agent_command::add_signature(line, signature_file_name());
    if (options_.local_restrictions && boost::filesystem::exists(options_.restriction_list_file))
      line.value(" -X ", options_.restriction_list_file);
    if (!agent_command::add_encryption(line, options_, "you must define key file", "there is no key file: "))
      return false;
    // Comes after the last switch, so that the shell sends the agent's error text into the same
    // stream as its normal output.
    line.fixed(" 2>&1");
    if (!line.check(local_signature)) return false;

    const std::string& cmd = line.text();
    std::string output;
    std::string progress;
    // The agent inherits this mask: a file it requests with mode 0666 ends up as 0644. After the
    // run, 077 would make that 0600 for files this process creates.
    umask(022);
    const bool result = run_tsfd_command(cmd, output, progress);
    umask(077);
    if (!result) {
      TsLog(TsLogLvl::Error) << local_signature << ": " << cmd << std::endl;
      TsLog(TsLogLvl::Error) << "tsfd out: " << output << std::endl;
    }
    return result;
  } catch (const boost::filesystem::filesystem_error& error) {
    // filesystem_error derives from std::exception, so its handler has to stand first to be
    // reached.
    TsLog(TsLogLvl::Error) << local_signature << ": filesystem error: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << local_signature << ": exception: " << error.what() << std::endl;
  }
  return false;
}
