// Appending a further batch of files to the archive that the backup is making.
#include "agent_command.h"
#include "module_framework/ts_module_universal.h"
#include "module_framework/tsfd_agent.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_shell.h"

namespace {

constexpr const char* append_signature = "bool TsModuleUniversal::append_some_special()";

}  // namespace

bool TsModuleUniversal::append_some_special() {
  if (special_files.empty()) return true;
  if (options_.resource_list_file.empty()) {
    TsLog(TsLogLvl::Debug) << append_signature << ": options_.resource_list_file is empty" << std::endl;
    return false;
  }
  if (!add_to_tsfd_list_file(options_.resource_list_file, special_files, false)) return false;

  const auto tuning = agent_tuning();
  agent_command::CommandLine line("cd / && " + tsfd_agent::executable_path());
  agent_command::add_hash_and_block(line, tuning);
  if (options_.autonomous) {
    line.value(" -u ", archive_file_path()).value(" --add ", options_.resource_list_file);
  } else {
    line.number(" -t ", transfer_buffer_size)
        .value(options_.base_backup ? " -Z " : " -U ", options_.archive_name)
        .value(" --add ", options_.resource_list_file);
    agent_command::add_task(line, options_, task_secret_file_path(), meta_file_path());
  }
  if (!agent_command::add_follow_up_switches(
          line, options_, tuning, [this] { return signature_file_name(); }, "you must define key file",
          "there is no key file: "))
    return false;
  if (!line.check(append_signature)) return false;

  // Done with a defect (100) counts as done, as after the first run: the batch is in the archive, the
  // task just carries no full guarantee.
  const int result = agent_command::run_follow_up(append_signature, line.text(), [](int code) {
    return code == tsfd_agent::exit_success || code == tsfd_agent::exit_defect;
  });
  if (result == tsfd_agent::exit_defect) {
    defect_flag = true;
    TsLog(TsLogLvl::Warning) << "tsfd finished with a defect flag" << std::endl;
  }
  return result == tsfd_agent::exit_success || result == tsfd_agent::exit_defect;
}
