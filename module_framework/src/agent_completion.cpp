// Completion of a backup or replica whose agent run succeeded: the optional base backup, the packed
// snapshot, the lines that name the new files for the client daemon, the optional listing, the removal
// of the work directories and the completion line.
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <iostream>

#include "agent_command.h"
#include "module_framework/safe_values.h"
#include "module_framework/ts_module_universal.h"
#include "module_framework/tsfd_agent.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_shell.h"

namespace {

constexpr const char* completion_signature = "bool TsModuleUniversal::close_backup(const bool&)";

// Removes a meta-information directory of the completion with its content (nothing to do when it is not
// there); a failure is logged with the entry that could not go.
bool remove_meta_directory(const std::string& path) {
  const auto removed = voduvuva_common::remove_tree(path, 0);
  if (removed) return true;
  TsLog(TsLogLvl::Error) << completion_signature << ": filesystem error: " << removed.status().describe()
                         << std::endl;
  return false;
}

// Null for a type without a word; close_backup then prints no storage line.
const char* storage_type_word(int type) {
  switch (type) {
    case 1:
      return "local-directory";
    case 2:
      return "cloud";
    case 3:
      return "default";
    default:
      return nullptr;
  }
}

// The words carry their article, to fit between "to make" and "backup" in the completion line.
const char* backup_kind(int backup_type) {
  switch (backup_type) {
    case BackupType::full:
      return "a full";
    case BackupType::incremental:
      return "an incremental";
    case BackupType::differential:
      return "a differential";
    default:
      return "";
  }
}

// The directory for "cd": in single quotes, as long as single quotes keep it exact; otherwise escaped.
std::string cd_argument(const std::string& directory) {
  // Between single quotes the shell takes everything literally but can't hold a single quote, so a
  // directory such as /tmp/it's takes the escaped form instead.
  if (directory.find_first_of("'\\") == std::string::npos) return single_quote(directory);
  return agent_command::escaped(directory);
}

}  // namespace

// Runs the completion steps in a fixed order and returns false at the first one that fails, so the
// later steps, the removals among them, are then not done.
bool TsModuleUniversal::close_backup(const bool& replica) {
  if (options_.base_backup && !options_.autonomous) {
    // The archive's directory: /a/b/c gives /a/b, and a bare file name gives an empty string,
    // which is refused below.
    const std::string directory = boost::filesystem::path(archive_file_path()).parent_path().string();
    agent_command::CommandLine line;
    // The directory goes in through fixed(), so the two checks that value() would make are
    // repeated here. After a refusal the calls below add nothing and check() logs the reason.
    if (directory.empty()) {
      line.refuse("the temporary operation directory is empty");
    } else if (modules_common::has_control_character(directory)) {
      line.refuse("the temporary operation directory holds a control character");
    }
    // The && keeps the agent from starting in the wrong directory when cd fails.
    line.fixed(cd_prefix() + cd_argument(directory) + " && " + tsfd_agent::executable_path());
    const auto tuning = agent_tuning();
    agent_command::add_hash_and_block(line, tuning);
    line.number(" -t ", transfer_buffer_size).value(" -F ", options_.archive_name);
    agent_command::add_task(line, options_, task_secret_file_path(), meta_file_path());
    // The lambda puts off signature_file_name() until dgst is known to be set. A false return has
    // been logged already.
    if (!agent_command::add_follow_up_switches(
            line, options_, tuning, [this] { return signature_file_name(); }, "You must define key file",
            "There is no key file: "))
      return false;
    if (!line.check(completion_signature)) return false;
    // The lambda only silences the error log for a successful run; the comparison with 0 is what
    // stops the completion.
    if (agent_command::run_follow_up(completion_signature, line.text(),
                                     [](int code) { return code == tsfd_agent::exit_success; }) != 0)
      return false;
  }

  if (!remove_meta_directory(leveldb_directory_path())) return false;

  // close_backup itself has written nothing to standard output up to here, so a failed base backup
  // or snapshot names no files to the client daemon.
  if (pack_snapshot_file() != 0) {
    TsLog(TsLogLvl::Error) << completion_signature << ": can't create the main snapshot file: " << std::endl;
    return false;
  }

  if (options_.autonomous) {
    // Type 2 with id 7 prints "CLIENT DEFINED STORAGE:cloud@7".
    if (const char* word = storage_type_word(client_defined_storage.type))
      std::cout << "CLIENT DEFINED STORAGE:" << word << "@" << client_defined_storage.id << std::endl;
  }
  // Outside autonomous mode the archive line and the snapshot line both name the snapshot file.
  const std::string main_archive = options_.autonomous ? archive_file_path() : snapshot_file_path();
  std::cout << "MAIN ARCHIVE FILENAME:" << main_archive << std::endl;
  std::cout << "MAIN SNAPSHOT FILENAME:" << snapshot_file_path() << std::endl;
  std::cout << "MAIN ARCHIVE SIGN FILENAME:" << signature_file_name() << std::endl;

  if (!replica && file_list && boost::filesystem::exists(main_archive)) {
    // The meta file path stands in double quotes, so it needs the escaping made for them;
    // escaped() would add backslashes that the quotes keep.
    const std::string cmd = tsfd_agent::executable_path() + " " + tsfd_agent::list_switch + " \"" +
                            agent_command::escaped_in_double_quotes(meta_file_path()) + "\" " +
                            tsfd_agent::verbose_switch;
    std::string output;
    // The file names are already printed at this point, so a failed listing shows only in the
    // error log and the return value.
    if (ts_utils_common::execute_command(cmd, output) != 0) {
      TsLog(TsLogLvl::Error) << completion_signature << ": command produced error: " << cmd << std::endl;
      TsLog(TsLogLvl::Error) << "Command output start: ---------------------------------------------- "
                             << std::endl;
      TsLog(TsLogLvl::Error) << output << std::endl;
      TsLog(TsLogLvl::Error) << "Command output end ------------------------------------------------- "
                             << std::endl;
      return false;
    }
    std::cout << "FILE LISTING START:" << std::endl;
    // Written exactly as the command gave it; the end mark starts on its own line only if the
    // output ends with a newline.
    std::cout << output;
    std::cout << "FILE LISTING END" << std::endl;
  }

  if (!remove_meta_directory(snapshot_directory_path())) return false;
  const std::string reference = reference_snapshot_directory_path();
  // An empty path means there is no reference snapshot to remove.
  if (!reference.empty()) {
    boost::system::error_code ignored;
    // The error_code form does not throw: a failed test merely skips the Info line, and the
    // removal below decides about success.
    if (boost::filesystem::exists(reference, ignored))
      TsLog(TsLogLvl::Info) << "Remove obsolete file: " << reference << std::endl;
    // A directory that is not there is removed already.
    if (!remove_meta_directory(reference)) return false;
  }

  // Comes last, so the archived resource is removed only after every step above has succeeded.
  if (options_.supports_archiving && options_.archiving) remove_archived_resource();

  TsLog(TsLogLvl::Info) << "The task to make " << backup_kind(options_.backup_type) << " backup of resource '"
                        << options_.resource << "' completed successfully" << std::endl
                        << std::endl;
  return true;
}
