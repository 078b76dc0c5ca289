// The restore hooks: planning of what the transfer agent fetches, and the deployment of the fetched data
// tree into VK WorkMail.
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/grpc_client.h"
#include "vk_workmail_module/keys.h"
#include "vk_workmail_module/meta_info.h"
#include "vk_workmail_module/module.h"
#include "vk_workmail_module/restore_chain.h"
#include "vk_workmail_module/restore_checks.h"
#include "vk_workmail_module/restore_parameters.h"
#include "vk_workmail_module/restore_planning.h"

namespace {

namespace fs = boost::filesystem;

const char* const before_restore_signature = "virtual bool TsModuleVkWorkmail::before_restore()";
const char* const deployment_signature = "virtual bool TsModuleVkWorkmail::deployment(const bool&)";
const char* const after_restore_signature = "virtual bool TsModuleVkWorkmail::after_restore()";

// The agent's restore list: the header line, then one archive path per line. A stale entry at the path
// (even a link) is replaced, never written through; a file that was not written completely is removed.
bool write_restore_list(const fs::path& file, const std::list<std::string>& paths) {
  boost::system::error_code removal;
  fs::remove(file, removal);
  if (removal) {
    TsLog(TsLogLvl::Error) << before_restore_signature << ": Can't open TSFD file list: " << removal.message()
                           << std::endl;
    return false;
  }
  std::string list = "TSFD file list:\n";
  for (const auto& path : paths) list.append(path).push_back('\n');
  const ts_status::Status written = voduvuva_common::write_file(file.string(), list);
  if (written.failed_at(ts_status::Step::open)) {
    TsLog(TsLogLvl::Error) << before_restore_signature << ": Can't open TSFD file list: " << written.reason()
                           << std::endl;
    return false;
  }
  if (!written) {
    TsLog(TsLogLvl::Error) << before_restore_signature << ": failed to write tsfd list file " << file
                           << ", errno: " << written.reason() << std::endl;
    return false;
  }
  return true;
}

}  // namespace

bool TsModuleVkWorkmail::before_restore() {
  return run_hook([this] { return plan_restore(); });
}

bool TsModuleVkWorkmail::after_restore() {
  // Only what the agent has unpacked is recorded.
  if (!chain_place || !restore_fetched) return true;
  try {
    const fs::path restore_directory(options_.tmp_operation_directory);
    const fs::path meta_dir(reference_snapshot_directory_path());
    // The data tree holds this run's archive alone until it joins the tree of the runs before it: what
    // that archive lacks of what its catalogue records is found there, and a later run cannot hide it.
    const fs::path data_tree = restore_directory / vk_workmail::keys::data_tree_name;
    chain_run.findings = restore_checks::check_recorded_run(
        data_tree, restore_chain::CatalogueDirectory{meta_dir, fs::path()}, chain_run);
    chain_run.checked = true;
    chain_run.contacts.reset();
    if (chain_run.plan.common_book != restore_planning::RestorePlan::CommonBook::none)
      chain_run.contacts = restore_checks::contact_files(data_tree);
    // The record names the run before its tree joins the earlier runs' (record_run).
    restore_chain::record_run(restore_directory, meta_dir, *chain_place, chain_run);
    return true;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << after_restore_signature
                           << ": Cannot record the restored backup in the restore directory: " << e.what()
                           << std::endl;
  }
  return false;
}

bool TsModuleVkWorkmail::deployment(const bool& /*replica*/) {
  return run_hook([this] { return deploy(); });
}

bool TsModuleVkWorkmail::plan_restore() {
  const vk_workmail::RestoreParameters parameters = get_restore_parameters(*this);
  print_restore_parameters(parameters);
  try {
    const fs::path granular_list(options_.granular_entities);
    if (!are_restore_parameters_correct(granular_list, parameters)) {
      TsLog(TsLogLvl::Error) << before_restore_signature << ": Incorrect restore parameters" << std::endl;
      return false;
    }
    const fs::path meta_dir(reference_snapshot_directory_path());
    std::size_t skipped_users = 0;
    restore_plan = granular_list.empty()
                       ? restore_planning::plan_without_list(meta_dir, parameters, &skipped_users)
                       : restore_planning::plan_from_list(granular_list, meta_dir, parameters);
    // A user of the backup that cannot be restored leaves the restore incomplete.
    if (skipped_users > 0) set_defect_flag(true);
    const std::list<std::string> paths = restore_planning::archive_paths(restore_plan);
    if (paths.empty()) {
      TsLog(TsLogLvl::Error) << before_restore_signature
                             << ": Can't create TSFD file list. Path list is empty" << std::endl;
      return false;
    }
    // The restore directory holds one chain: this run starts it or continues it, or nothing is fetched.
    chain_place.reset();
    if (options_.operation == ModuleOperation::restore) {
      chain_run = restore_chain::RecordedRun();
      chain_run.backup = read_backup_facts(meta_dir);
      chain_run.plan = restore_plan;
      chain_place = restore_chain::prepare_directory(fs::path(options_.tmp_operation_directory),
                                                     chain_run.backup, restore_plan);
      if (!chain_place) return false;
    }
    const fs::path list_file = meta_dir / restore_planning::restore_list_file_name;
    options_.granular_list = list_file.string();
    if (!write_restore_list(list_file, paths)) return false;

    if (!without_deployment_restore) {
      context = std::make_shared<vk_workmail::Context>(config.settings);
      context->set_restore_parameters(parameters);
      context->set_operation(parameters.scenario == vk_workmail::full_replacement
                                 ? vk_workmail::full_restore
                                 : vk_workmail::granular_restore);
    }
    return true;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "Exception occurred while preparing TSFD file list: " << e.what() << std::endl;
  }
  return false;
}

bool TsModuleVkWorkmail::deploy() {
  if (!context) {
    TsLog(TsLogLvl::Error) << deployment_signature << ": Context not set" << std::endl;
    return false;
  }
  termination.set_context(context);
  try {
    context->set_threads_number(static_cast<int>(
        choose_threads_number(get_threads_number_from_parameters(*this), config.threads_number)));
    const fs::path restore_directory(options_.tmp_operation_directory);
    const fs::path data_tree = restore_directory / vk_workmail::keys::data_tree_name;
    context->set_serializing_path(data_tree);
    const fs::path meta_dir(reference_snapshot_directory_path());
    context->set_previous_meta_info_directory(meta_dir);
    // Only what the runs of the chain had the agent fetch is pushed: every user that one of them fetched,
    // checked against the catalogue of the last run that fetched it and holds a record of it. A replica
    // is its run alone.
    const vk_workmail::RestoreParameters& parameters = context->get_restore_parameters();
    restore_chain::RecordedRun replica;
    replica.plan = restore_plan;
    const restore_chain::Chain chain = chain_place
                                           ? restore_chain::read_chain(restore_directory)
                                           : restore_chain::Chain{{replica}, {{meta_dir, fs::path()}}};
    const restore_chain::Deployment deployment = restore_chain::deployment_of(chain);
    // The walk has a selection of its own: the check beside it reads the deployment's.
    context->set_restore_selection(deployment.selection);
    // The check against the catalogues runs while the switched-off data is removed and the rest pushed.
    const std::size_t found =
        restore_checks::check_beside_deployment(restore_directory, chain, deployment, parameters, [&] {
          restore_checks::remove_switched_off_data(data_tree, parameters);
          vk_workmail::GrpcClient client(context);
          // A service that does not answer fails the restore before any user is tried.
          client.version();
          const auto started = std::chrono::steady_clock::now();
          client.run();
          const auto seconds =
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
          TsLog(TsLogLvl::Info) << "Transmission all the data to VK WorkMail took: " << seconds.count()
                                << " seconds" << std::endl;
        });
    if (found > 0) set_defect_flag(true);
    if (context->get_user_failed()) set_defect_flag(true);
    return true;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << deployment_signature
                           << ": Exception occurred while deploying the domain: " << e.what() << std::endl;
  }
  return false;
}
