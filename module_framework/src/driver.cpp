// The operation driver: init (signal handlers, command line, task files) and run, which answers the
// queries itself and takes the task operations through the module's hooks and the framework's services
// in their fixed order, turning every outcome into the process exit code.
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "module_framework/module_exit_codes.h"
#include "module_framework/module_operations.h"
#include "module_framework/resource_lock_guard.h"
#include "module_framework/signal_handler_guard.h"
#include "module_framework/signal_handling.h"
#include "module_framework/termination.h"
#include "module_framework/ts_module_universal.h"
#include "module_framework/tsfd_agent.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_version.h"

namespace {

// These strings are typed by hand and put in front of log lines, so changing either function's
// signature means changing its string too.
constexpr const char* init_signature = "bool TsModuleUniversal::init(int, char**)";
constexpr const char* run_signature = "unsigned int TsModuleUniversal::run()";
constexpr const char* no_config = "Unable to load configuration from config file.";
// Logged at the end of a backup and of a restore alike, while the replica text below serves both
// creating and applying a replica. Each goes out together with module_exit::defect.
constexpr const char* backup_defect_warning =
    "The work of the module has completed without a guarantee of completeness and consistency of the data or "
    "there are infrastructure issues. Please check the task log";
constexpr const char* replica_defect_warning =
    "The work of the module is completed without a guarantee of completeness and consistency of the data";

// The module's configuration hook, with the driver's line when it fails.
bool config_loaded(TsModuleUniversal& module) {
  // The hold is made here, so callers need none before config_loaded, but they do need one before
  // the next hook they call.
  hold_between_steps(&module);
  if (module.load_module_config()) return true;
  TsLog(TsLogLvl::Error) << no_config << std::endl;
  return false;
}

// Hands the module back to its owner when init fails or run returns: a termination that is being
// carried out is finished first (the process ends), and from then on the signal thread no longer calls
// the module, which its owner is about to destroy.
class HandBack {
 public:
  // The pointer is not owned. Null means that there is nothing left to detach.
  explicit HandBack(TsModuleUniversal* module) : module_(module) {}
  HandBack(const HandBack&) = delete;
  HandBack& operator=(const HandBack&) = delete;
  // Being a destructor, this covers early returns and exceptions as well, so no failure path in
  // init or run has to detach by hand.
  ~HandBack() {
    if (module_ != nullptr) detach_signal_target(module_);
  }
  // Used by init on success: the module stays the signal target between init and run, and run's
  // own HandBack detaches it at the end.
  void keep() { module_ = nullptr; }

 private:
  TsModuleUniversal* module_;
};

}  // namespace

// Works through its steps in order and returns false at the first that fails. The operation is
// known only after the options are parsed, and it decides which of the later loads are made.
bool TsModuleUniversal::init(int argc, char** argv) {
  // Kept in a member and not in a local, so that the handlers' guard outlives init and is still
  // there while run works.
  signal_guard = std::make_unique<SignalHandlerGuard>(this);
  HandBack hand_back(this);
  // The rest of init is the run's first step: a termination cleans up only once it is over.
  hold_between_steps(this);
  if (!parse_module_options(argc, argv, options_)) return false;

  const int operation = options_.operation;
  // Storage information is loaded for these four operations only. A signing question skips it,
  // because run answers that from the operation number alone.
  if (ModuleOperation::is_one_of(operation, {ModuleOperation::backup, ModuleOperation::restore,
                                             ModuleOperation::delete_from_client_defined_storage,
                                             ModuleOperation::verify_in_client_defined_storage}) &&
      !options_.need_esign) {
    if (!load_client_defined_storages()) {
      TsLog(TsLogLvl::Error) << init_signature << ": Can't load cliend defined storages info" << std::endl;
      return false;
    }
    // An empty list of storages is no error: the preparation is skipped and init goes on.
    if (!client_defined_storages.empty() && !client_defined_storage_prepare()) {
      TsLog(TsLogLvl::Error) << init_signature
                             << ": can't prepare the module to work with client defined storage" << std::endl;
      return false;
    }
  }
  // Operations that work on a resource load the specials with an empty name, while listings and
  // restore queries pass the part file from the command line. An operation in neither group, such
  // as version, loads none.
  if (ModuleOperation::is_one_of(
          operation, {ModuleOperation::backup, ModuleOperation::restore, ModuleOperation::create_replica,
                      ModuleOperation::apply_replica})) {
    if (!load_specials(std::string())) return false;
  } else if (ModuleOperation::is_one_of(
                 operation, {ModuleOperation::list_all_resource,
                             ModuleOperation::list_all_resource_with_headers, ModuleOperation::list_headers,
                             ModuleOperation::restore_parameters, ModuleOperation::restore_supported})) {
    if (!load_specials(options_.part_filename)) return false;
  }
  // Has to stay the last step before the successful return: a failure after it would leave the
  // signal thread pointing at a module that its owner may destroy.
  hand_back.keep();
  return true;
}

unsigned int TsModuleUniversal::run() {
  // Declared outside the try block, so it is destroyed last: the resource lock is released and a
  // caught exception is logged before the module is detached.
  HandBack hand_back(this);
  try {
    const int operation = options_.operation;
    // Answered before the lock, the configuration and the process id line, so the question has no
    // side effects here. Success means that signing is needed, wrong_combination that it is not.
    if (options_.need_esign)
      return is_esign_needed(operation) ? module_exit::success : module_exit::wrong_combination;
    // The resource lock of a task operation is held until run returns.
    resource_lock_guard holder;
    // The lock comes before the configuration, so a run that cannot get its resource stops without
    // calling the configuration hook. Queries that need the configuration load it themselves in
    // answer_query.
    if (ModuleOperation::is_task_operation(operation)) {
      std::cout << "MODULE PID:" << getpid() << std::endl;
      if (options_.one_source_at_a_time && !lock_resource(holder)) return module_exit::not_available;
      if (!config_loaded(*this)) return module_exit::not_available;
    }

    hold_between_steps(this);
    // The list variants share a path with their single-resource forms, and run_backup_operation
    // tells them apart again. A number not named here falls to answer_query, which returns
    // no_operation if it does not know it either.
    switch (operation) {
      case ModuleOperation::backup:
      case ModuleOperation::backup_list:
      case ModuleOperation::create_replica:
      case ModuleOperation::create_replica_list:
        return run_backup_operation();
      case ModuleOperation::restore:
        return run_restore_operation();
      case ModuleOperation::apply_replica:
        return run_apply_replica_operation();
      case ModuleOperation::delete_from_client_defined_storage:
      case ModuleOperation::verify_in_client_defined_storage:
        return run_client_defined_storage_operation();
      default:
        return answer_query(operation);
    }
  } catch (const boost::filesystem::filesystem_error& error) {
    // filesystem_error derives from std::exception, so its handler has to stand first or the
    // general one would take it.
    TsLog(TsLogLvl::Error) << run_signature << ": filesystem error: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << run_signature << ": error: " << error.what() << std::endl;
  } catch (...) {
    TsLog(TsLogLvl::Error) << run_signature << ": error: unknown exception" << std::endl;
  }
  // Reached only after one of the handlers, since each path through the try block returns a code
  // of its own.
  return module_exit::exception;
}

// Replies either through the exit code alone or by printing and returning success. Only the client
// check and the listings load the configuration, so the other queries work without a usable config
// file.
unsigned int TsModuleUniversal::answer_query(int operation) {
  switch (operation) {
    case ModuleOperation::check_client: {
      if (!config_loaded(*this)) return module_exit::not_available;
      hold_between_steps(this);
      const bool verbose = true;
      // The hook's result becomes the exit code as it is, without being mapped to a module_exit
      // value. The listings below do the same.
      return static_cast<unsigned int>(check_client(verbose));
    }
    case ModuleOperation::update_config:
      // The configuration is not loaded first, so a config file that fails to load does not by
      // itself stop the update. A false result shares its code with an unknown operation.
      return UpgradeConfig() ? module_exit::success : module_exit::no_operation;
    case ModuleOperation::list_all_resource:
    case ModuleOperation::list_all_resource_with_headers:
    case ModuleOperation::list_headers:
      if (!config_loaded(*this)) return module_exit::not_available;
      hold_between_steps(this);
      if (operation == ModuleOperation::list_all_resource)
        return static_cast<unsigned int>(list_all_resources());
      if (operation == ModuleOperation::list_all_resource_with_headers)
        return static_cast<unsigned int>(list_all_resources_with_headers());
      return static_cast<unsigned int>(print_list_headers());
    case ModuleOperation::backup_type_supported:
      // Full is accepted without asking the module, while the other two depend on its flags. For
      // example, incremental with supports_incremental false logs an error and returns
      // backup_type_unsupported; an unknown type returns the same code without a log line.
      switch (options_.backup_type) {
        case BackupType::full:
          return module_exit::success;
        case BackupType::incremental:
          if (options_.supports_incremental) return module_exit::success;
          TsLog(TsLogLvl::Error) << ": incremental backup is not supported by module " << options_.module_name
                                 << std::endl;
          return module_exit::backup_type_unsupported;
        case BackupType::differential:
          if (options_.supports_differential) return module_exit::success;
          TsLog(TsLogLvl::Error) << ": differential backup is not supported by module "
                                 << options_.module_name << std::endl;
          return module_exit::backup_type_unsupported;
        default:
          return module_exit::backup_type_unsupported;
      }
    case ModuleOperation::dedup_supported:
      return options_.supports_deduplication ? module_exit::success : module_exit::no_deduplication;
    case ModuleOperation::archiving_supported:
      return options_.supports_archiving ? module_exit::success : module_exit::no_archiving;
    case ModuleOperation::autonomous_supported:
      // The refusal is wrong_combination here, the code that also answers an operation needing no
      // signature.
      return options_.supports_autonomous ? module_exit::success : module_exit::wrong_combination;
    case ModuleOperation::restore_supported:
      // For this query init has already called load_specials with the part file name, before the
      // hook is asked.
      return is_restore_supported() ? module_exit::success : module_exit::restore_unsupported;
    case ModuleOperation::version:
      std::cout << product_version << std::endl;
      return module_exit::success;
    case ModuleOperation::show_backup_options:
      show_backup_options();
      return module_exit::success;
    case ModuleOperation::show_module_properties:
      print_module_properties();
      return module_exit::success;
    case ModuleOperation::restore_parameters:
      print_restore_options();
      return module_exit::success;
    case ModuleOperation::backup_parameters:
      print_backup_parameters();
      return module_exit::success;
    default:
      return module_exit::no_operation;
  }
}

// Serves single and list forms of backup and replica. The order is fixed: option checks, local
// restrictions, existence, reference snapshot, then prepare, make, release and close. The checks
// stand first so that a refused run never touches the resource through
// prepare_resource_before_backup.
unsigned int TsModuleUniversal::run_backup_operation() {
  const int operation = options_.operation;
  const bool replica =
      operation == ModuleOperation::create_replica || operation == ModuleOperation::create_replica_list;

  // Both option checks come before the directories are created, because the snapshot and database
  // paths should not be built for a run that is refused anyway.
  if (options_.tmp_operation_directory.empty()) {
    TsLog(TsLogLvl::Error) << "Backup module: you must define tmp_operation_directory directory."
                           << std::endl;
    return module_exit::no_tmp_directory;
  }
  if (options_.archive_name.empty()) {
    TsLog(TsLogLvl::Error) << "Backup module: you must define archive name." << std::endl;
    return module_exit::no_archive_name;
  }
  // Without a reference the agent's command would be refused after the whole resource was fetched.
  if (!reference_snapshot_defined(options_.reference_snapshot)) return module_exit::backup_failed;

  // Directories that already exist are no error. A real failure throws filesystem_error, which run
  // logs and turns into module_exit::exception.
  boost::filesystem::create_directories(snapshot_directory_path());
  boost::filesystem::create_directories(leveldb_directory_path());
  // A terminated backup leaves no snapshot of its own, also when it is stopped at the bound.
  register_work_path_for_termination(snapshot_directory_path());

  if (options_.local_restrictions) {
    // The single forms ask about the one resource in the options. The list forms fall to the last
    // branch, which checks the whole resource list at once, so a failed check refuses the entire
    // list.
    if (operation == ModuleOperation::backup) {
      if (!is_resource_allowed()) {
        TsLog(TsLogLvl::Error) << "Backup module:"
                               << " Unable to backup this resource " << quote(options_.resource) << "."
                               << " Local restriction." << std::endl;
        return module_exit::restricted;
      }
    } else if (operation == ModuleOperation::create_replica) {
      if (!is_resource_allowed()) {
        TsLog(TsLogLvl::Error) << run_signature << ": Backup module: "
                               << "Unable to backup this resource " << quote(options_.resource)
                               << " due to the local restriction." << std::endl;
        return module_exit::restricted;
      }
    } else if (!options_.resource_list.check_local_restrictions(read_local_restrictions())) {
      return module_exit::restricted;
    }
  }
  hold_between_steps(this);
  if (!resource_exists()) {
    TsLog(TsLogLvl::Error) << "Backup module: "
                           << "Unable to backup this resource " << quote(options_.resource) << "."
                           << " Resource doesn't exist." << std::endl;
    return module_exit::not_available;
  }
  hold_between_steps(this);
  // An empty name means there is nothing to unpack. The unpacking function returns 0 on success,
  // the reverse of the bool hooks around it.
  if (!options_.reference_snapshot.empty() && unpack_snapshot_file(options_.reference_snapshot) != 0) {
    TsLog(TsLogLvl::Error) << "Backup module: "
                           << "Unable to unpack reference snapshot file: "
                           << quote(options_.reference_snapshot) << "." << std::endl;
    return module_exit::not_available;
  }

  hold_between_steps(this);
  // Release is paired with a successful prepare: when prepare returns false, the run ends here
  // without calling release_resource_after_backup.
  if (!prepare_resource_before_backup(replica)) return module_exit::backup_failed;
  hold_between_steps(this);
  // The result is kept and not acted on yet, because the prepared resource has to be released
  // after a failed backup too. With make_backup false and release true, the run ends two lines
  // further down with backup_failed and close_backup is not called.
  const bool ok = make_backup();
  hold_between_steps(this);
  if (!release_resource_after_backup()) return module_exit::backup_failed;
  if (!ok) return module_exit::backup_failed;
  hold_between_steps(this);
  if (!close_backup(replica)) return module_exit::backup_failed;

  // A defect does not undo the work: the backup has been closed by now, and only the warning and
  // the exit code differ from success.
  if (defect_flag) {
    TsLog(TsLogLvl::Warning) << (replica ? replica_defect_warning : backup_defect_warning) << std::endl;
    return module_exit::defect;
  }
  return module_exit::success;
}

// Takes the restore through directory, lock, unpacking, fetching and, on the last pass,
// deployment. From before_restore on, each failing hook goes through close_failed before the code
// is returned.
unsigned int TsModuleUniversal::run_restore_operation() {
  hold_between_steps(this);
  // The directory has to be settled first, since the lock below is taken on it.
  if (define_restore_directory() != 0) return module_exit::restore_failed;
  // One restore at a time in a restore directory, whatever record named it; held until the run ends.
  restore_directory_lock directory_lock;
  // The lock also guards the removal that follows: without it, this run could delete the snapshot
  // directory of another restore still working in the same place.
  if (!lock_restore_directory(directory_lock)) return module_exit::not_available;
  // What a killed run left of its reference snapshot goes before this run unpacks its own.
  remove_stale_snapshot_directories();
  hold_between_steps(this);
  // The meta file is optional for a restore, whereas run_apply_replica_operation unpacks it
  // unconditionally.
  if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
    TsLog(TsLogLvl::Error) << "Unable to unpack snapshot file: " << quote(options_.meta_file) << "."
                           << std::endl;
    return module_exit::not_available;
  }

  // The restore's clean-up after a failed step, once the module may go on.
  auto close_failed = [this] {
    hold_between_steps(this);
    // True stands for a restore that failed. The normal end of the run passes false.
    close_restore(true);
  };
  hold_between_steps(this);
  if (!before_restore()) {
    // Set before the clean-up so that close_restore already finds the pass marked as the last one.
    last = true;
    close_failed();
    return module_exit::restore_failed;
  }
  hold_between_steps(this);
  // As in the backup, a failure is only remembered here, because after_restore has to follow
  // make_restore whatever its result.
  const bool ok = make_restore(false);
  // Recorded before the next hold, so the flag already matches the outcome if the run is stopped
  // there.
  restore_fetched = ok;
  hold_between_steps(this);
  const bool after = after_restore();
  if (!after || !ok) {
    last = true;
    close_failed();
    // A restore failure reported by the agent gets its own exit code. Other failures of fetching
    // or of after_restore end as restore_failed.
    return tsfd_exit_status == tsfd_agent::exit_restore_failure ? module_exit::agent_restore_failed
                                                                : module_exit::restore_failed;
  }

  // Deployment belongs to the last pass only. With last false, both deployment hooks are skipped
  // and the run goes straight to its closing step.
  if (last) {
    hold_between_steps(this);
    if (!before_deployment()) {
      close_failed();
      return module_exit::restore_failed;
    }
    const bool replica = false;
    hold_between_steps(this);
    // The flag suppresses only the deployment itself: before_deployment has already run and can
    // still fail the restore.
    if (!without_deployment_restore && !deployment(replica)) {
      close_failed();
      return module_exit::restore_failed;
    }
  }
  hold_between_steps(this);
  // When deployment is switched off, close_restore is not called at all and just the unpacked
  // reference snapshot is removed.
  if (without_deployment_restore) {
    remove_reference_snapshot_directory();
  } else {
    close_restore(false);
  }

  if (defect_flag) {
    TsLog(TsLogLvl::Warning) << backup_defect_warning << std::endl;
    return module_exit::defect;
  }
  return module_exit::success;
}

// Follows the restore's order but deploys in the same run, without looking at last. Each return
// here comes after remove_snapshot, and a new early return has to keep to that.
unsigned int TsModuleUniversal::run_apply_replica_operation() {
  // The reference snapshot goes once the module may go on.
  auto remove_snapshot = [this] {
    hold_between_steps(this);
    remove_reference_snapshot_directory();
  };
  hold_between_steps(this);
  if (unpack_snapshot_file(options_.meta_file) != 0) {
    TsLog(TsLogLvl::Error) << "Unable to unpack snapshot file: " << quote(options_.meta_file) << "."
                           << std::endl;
    // Called after a failed unpacking too, as that may have left part of the files behind.
    remove_snapshot();
    return module_exit::not_available;
  }
  hold_between_steps(this);
  if (!before_restore()) {
    remove_snapshot();
    return module_exit::restore_failed;
  }
  hold_between_steps(this);
  // The result waits until after_restore has run, so that hook is called after a failed apply as
  // well.
  const bool ok = apply_replica();
  hold_between_steps(this);
  const bool after = after_restore();
  if (!ok || !after) {
    remove_snapshot();
    return module_exit::restore_failed;
  }
  const bool replica = true;
  hold_between_steps(this);
  bool deployed = before_deployment();
  hold_between_steps(this);
  // The short circuit keeps deployment from starting when before_deployment failed. The replica
  // argument is true here and false in a restore.
  deployed = deployed && deployment(replica);
  if (!deployed) {
    remove_snapshot();
    return module_exit::restore_failed;
  }
  remove_snapshot();
  if (defect_flag) {
    TsLog(TsLogLvl::Warning) << replica_defect_warning << std::endl;
    return module_exit::defect;
  }
  return module_exit::success;
}

// Handles both deletion and verification. Only deletion needs the list of storages from the
// command line, so for verification the vector stays empty and unused.
unsigned int TsModuleUniversal::run_client_defined_storage_operation() {
  const bool deletion = options_.operation == ModuleOperation::delete_from_client_defined_storage;
  if (!config_loaded(*this)) return module_exit::not_available;
  std::vector<std::pair<int, std::string>> storages;
  if (deletion) {
    // Missing text counts as a wrong command line, while text that cannot be parsed is a storage
    // failure. Both are found before unpacking, so there is no snapshot to remove yet.
    if (options_.client_defined_storage_json.empty()) {
      TsLog(TsLogLvl::Error) << "Empty json content" << std::endl;
      return module_exit::wrong_combination;
    }
    if (!ClientDefinedStorageInfo::parseJsonOfClientDefinedStorage(options_.client_defined_storage_json,
                                                                   storages)) {
      TsLog(TsLogLvl::Error) << run_signature << ": can't parse json" << std::endl;
      return module_exit::storage_failed;
    }
  }
  hold_between_steps(this);
  if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
    TsLog(TsLogLvl::Error) << "Unable to unpack snapshot file: " << quote(options_.meta_file) << "."
                           << std::endl;
    hold_between_steps(this);
    remove_reference_snapshot_directory();
    return module_exit::not_available;
  }
  hold_between_steps(this);
  // The result is held back so that the reference snapshot is removed on failure as well as on
  // success.
  const bool done =
      deletion ? delete_from_client_defined_storage(storages) : verify_in_client_defined_storage();
  hold_between_steps(this);
  remove_reference_snapshot_directory();
  return done ? module_exit::success : module_exit::storage_failed;
}
