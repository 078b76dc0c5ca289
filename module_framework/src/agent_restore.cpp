// The agent's restore of a stored archive (or of a local archive file in autonomous mode) into the
// restore directory.
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <exception>

#include "agent_command.h"
#include "module_framework/ts_module_universal.h"
#include "module_framework/tsfd_agent.h"
#include "ts_include/ts_log.h"

namespace {

constexpr const char* restore_signature = "bool TsModuleUniversal::make_restore(const bool&)";

}  // namespace

// Picks the source of the archive, then adds the switches common to all sources and runs the
// agent. The source is a record on the media server, a client defined storage or, in autonomous
// mode without such storages, a local file whose path is in record_id.
bool TsModuleUniversal::make_restore(const bool& replica) {
  try {
    const auto tuning = agent_tuning();
    agent_command::CommandLine line(tsfd_agent::executable_path());
    agent_command::add_hash_and_block(line, tuning);
    line.number(" -t ", transfer_buffer_size);

    if (!options_.autonomous) {
      line.value(" -R ", options_.record_id);
      agent_command::add_task(line, options_, task_secret_file_path(), options_.reference_meta_file);
    } else if (!client_defined_storages.empty()) {
      ClientDefinedStorageInfo storage;
      // A name that can't be parsed or has an invalid type is an error, unlike a valid type that
      // the agent does not handle.
      if (!ClientDefinedStorageInfo::parseStorageName(options_.archive_name, storage) ||
          !storage.isValidType()) {
        TsLog(TsLogLvl::Error) << restore_signature
                               << ": unsupported client defined storage here: " << options_.archive_name
                               << std::endl;
        return false;
      }
      // Any valid type other than 1 counts as success without an agent run.
      if (storage.type != 1) {
        TsLog(TsLogLvl::Info) << "Module default storage. Skipping tsfd run." << std::endl;
        return true;
      }
      // The option itself is overwritten, so code that reads archive_name later gets storage.json
      // and not the name parsed above.
      options_.archive_name = storage.json;
      TsLog(TsLogLvl::Info) << "Rename restored object to: " << options_.archive_name << std::endl;
      line.value(" -r ", options_.archive_name);
    } else {
      // Tested first, so that a missing file is reported by its path before an agent starts.
      if (!boost::filesystem::exists(options_.record_id)) {
        TsLog(TsLogLvl::Error) << restore_signature << ": file " << options_.record_id << " doesn't exist"
                               << std::endl;
        return false;
      }
      options_.archive_name = options_.record_id;
      line.value(" -r ", options_.archive_name);
    }

    line.value(" -d ", options_.tmp_operation_directory);
    // False means the key problem is logged already; it does not mark the line as refused, so the
    // return is needed.
    if (!agent_command::add_encryption(line, options_,
                                       std::string(restore_signature) + ": you must define key file",
                                       std::string(restore_signature) + ": there is no key file: "))
      return false;
    if (replica) line.fixed(" -E ");
    if (options_.parallelism != 1) line.number(" -p ", options_.parallelism);
    if (!options_.granular_list.empty()) line.value(" -f ", options_.granular_list);
    if (options_.set_to_numeric) line.fixed(" --set-to-numeric");
    agent_command::add_agent_settings(line, tuning);
    // Joins the agent's error messages to its standard output, so that they can be captured with
    // it.
    line.fixed(" 2>&1");
    // Catches a refusal from any switch above, before the agent starts.
    if (!line.check(restore_signature)) return false;

    const std::string& cmd = line.text();
    std::string output;
    std::string progress;
    const bool result = run_tsfd_command(cmd, output, progress);
    if (!result) {
      TsLog(TsLogLvl::Error) << restore_signature << ": " << cmd << std::endl;
      TsLog(TsLogLvl::Error) << "tsfd out: " << output << std::endl;
    } else if (!replica) {
      TsLog(TsLogLvl::Info) << "The archive '" << options_.record_id << "' has been unpacked successfully"
                            << std::endl;
    }
    return result;
  } catch (const boost::filesystem::filesystem_error& error) {
    TsLog(TsLogLvl::Error) << restore_signature << ": filesystem error: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << restore_signature << ": std exception: " << error.what() << std::endl;
    TsLog(TsLogLvl::Error) << restore_signature << ": " << error.what() << std::endl;
  }
  return false;
}
