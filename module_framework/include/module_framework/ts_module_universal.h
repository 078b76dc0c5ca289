#pragma once
// TsModuleUniversal: the base class of every backup module. It owns the command line, the per-task
// settings of the module parameters and the task files, the state of the transfer agent while it runs,
// the resource lock and the signal guard, and it drives one operation per process through init and run.
// A module derives from it and plugs its work into the virtual hooks, which are declared in their slot
// order.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "module_framework/client_defined_storage.h"
#include "module_framework/device_snapshot.h"
#include "module_framework/resource_lock.h"
#include "module_framework/signal_handler_guard.h"
#include "module_framework/ts_module_options.h"

namespace ts_config {
class ConfigFile;
}
namespace agent_command {
struct AgentTuning;
}

// The agent settings a module parameter may carry, in the order the agent's command line takes them
// (module_universal.cpp).
std::vector<std::string> tsfd_agent_setting_names();

// Whether a compression code has a word on the agent's command line (1 to 4). A command line must not
// be built for any other code: compress_type_name gives an error text for it, not an option value
// (module_params.cpp).
bool is_known_compress_type(int type);

// Each section below names the file of module_framework/src that defines its members.
class TsModuleUniversal {
 public:
  // A block device as lsblk describes it.
  struct block_device_info {
    std::string name;
    std::uint64_t size = 0;
    bool ro = false;
    std::string type;
    std::vector<std::string> mountpoints;
    std::string fstype;
    std::string fsver;
    std::string label;
    std::string uuid;
    std::uint64_t fsavail = 0;
  };

  // One block-device snapshot in use: the object that made it, where it is mounted, the device it was
  // taken of.
  struct os_snapshot_info {
    std::unique_ptr<Snapshot> snapshot;
    std::string mount_point;
    std::string device;
  };
  using os_snapshot_record = os_snapshot_info;

  // ---- Construction (module_universal.cpp) ----
  // Keeps the options the module supports and takes the agent setting names; installs no signal handling.
  explicit TsModuleUniversal(const TsModuleOptions& options);
  TsModuleUniversal(const TsModuleUniversal&) = delete;
  TsModuleUniversal& operator=(const TsModuleUniversal&) = delete;

  // ---- Virtual hooks, in slot order ----
  // The pure ones are the module's own. A default is defined in module_universal.cpp unless its line
  // names another file.
  // Gives the default signal dispositions back before any other member (the lock file among them) goes.
  virtual ~TsModuleUniversal();
  // Backup, after the resource check and the reference snapshot: makes the data the agent takes.
  virtual bool prepare_resource_before_backup(const bool& replica) = 0;
  // Backup, after the agent's run (also when it failed, and on a termination): releases what prepare made.
  virtual bool release_resource_after_backup() = 0;
  // Reads the module's configuration; false makes a task operation, the check and the listing unavailable.
  virtual bool load_module_config() = 0;
  // Prints the module's own lines of the usage text, after the framework's.
  virtual void print_module_usage() = 0;
  // The client check (-t): its exit code.
  virtual int check_client(const bool& verbose) = 0;
  // The module's version text.
  virtual std::string module_version() = 0;
  // Prints the header line of the resource listing: its exit code.
  virtual int print_list_headers() = 0;
  // Prints the resources, one a line: its exit code.
  virtual int list_all_resources() = 0;
  // Prints the header line and then the resources: its exit code.
  virtual int list_all_resources_with_headers() = 0;
  // Backup: whether the resource of the command line exists; false ends the backup as not available.
  virtual bool resource_exists() = 0;
  // Restore and applied replica, before the agent's run: plans what the agent fetches.
  virtual bool before_restore() = 0;
  // Restore and applied replica, after the agent's run (also when it failed).
  virtual bool after_restore() = 0;
  // The last run of a restore, and an applied replica: before the data goes back into the resource.
  virtual bool before_deployment() = 0;
  // Puts the fetched data back into the resource (skipped when without_deployment_restore is set).
  virtual bool deployment(const bool& replica) = 0;
  // Prints the backup options the module takes (--show-backup-options).
  virtual void show_backup_options() = 0;
  // After a completed backup with archiving: removes what was archived from the resource.
  virtual void remove_archived_resource() = 0;
  // Whether the module can back up to a client-defined storage of this type; false by default.
  virtual bool is_client_defined_storage_supported(int storage_type);
  // The archive's signature file: the archive path with ".signature" (client_storage_signatures.cpp).
  virtual std::string signature_file_name();
  // Restore: names and makes the restore directory below the temporary directory, whose place holds
  // nothing but a directory of its own (a link, a file or a FIFO there is removed first, with a Warning);
  // 0, or 1 after its Error line (meta_snapshot_directories.cpp).
  virtual int define_restore_directory();
  // Prints the restore parameters the module takes; nothing by default.
  virtual void print_restore_options();
  // Prints the backup parameters the module takes; nothing by default.
  virtual void print_backup_parameters();
  // Called once the module parameters of -e are read; nothing by default.
  virtual void after_param_string_parsed();
  // The termination hook, on the signal thread: returns at once for an operation with nothing to clean
  // up (a query); else waits for the interrupted step and cleans up after the operation; true lets the
  // process end (meta_snapshot_directories.cpp).
  virtual bool on_terminate();
  // Applied replica: the agent's restore run of the replica (make_restore(true)) by default.
  virtual bool apply_replica();
  // Whether an operation needs an electronic signature (--need_esign): only the verification by default.
  virtual bool is_esign_needed(int operation);
  // Deletes the archive from the given client-defined storages (type, name); by default only logs them
  // and succeeds (client_storage_signatures.cpp).
  virtual bool delete_from_client_defined_storage(const std::vector<std::pair<int, std::string>>& storages);
  // Checks the archive and the snapshot against the signatures of --esign and prints "VERIFICATION RESULT:"
  // (client_storage_signatures.cpp).
  virtual bool verify_in_client_defined_storage();
  // Takes archive_name, archive_sign and snapshot_sign from a signature JSON object; false after its Error
  // line when the text is no filled object (client_storage_signatures.cpp).
  virtual bool parse_esign_json(const std::string& json, std::string& archive_name, std::string& archive_sign,
                                std::string& snapshot_sign);
  // Configuration upgrade: whether a setting may stay without a value; false by default.
  virtual bool is_config_variable_optional(const std::string& name);
  // Configuration upgrade: the value an old setting takes in the new file; the old value by default.
  virtual std::string migrate_config_value(const std::string& name, const std::string& old_value);
  // Configuration upgrade: the value of a setting that neither file gives; none by default.
  virtual std::string default_config_value(const std::string& name, bool old_config_present);
  // The restore's clean-up (failed: after a failed step): removes the reference snapshot directory, and
  // after the last run the restore directory (meta_snapshot_directories.cpp).
  virtual void close_restore(bool failed);
  // Reads the resource list file (a backup of a list) named by the resource into options
  // (restriction_lists.cpp).
  virtual bool parse_resource_list_file(TsModuleOptions& options);
  // Whether the module restores at all (--is-restore-supported); true by default.
  virtual bool is_restore_supported();
  // The start of the agent's backup command line: the change to "/" and the agent's path (agent_backup.cpp).
  virtual std::string tsfd_command_prefix();

  // ---- Command line (module_command_line.cpp) ----
  // Reads the command line into options: the checks of each value, then the rules of the operations;
  // false after the lines that say why.
  bool parse_module_options(int argc, char** argv, TsModuleOptions& options);
  // Prints the framework's usage text, then the module's (print_module_usage).
  void print_usage(const std::string& program);
  // Prints what the module supports (--show-module-properties), one property a line.
  void print_module_properties();

  // ---- Driver (driver.cpp) ----
  // Installs the signal handling, reads the command line, the task's storages and specials; false ends
  // the process with module_exit::wrong_combination.
  bool init(int argc, char** argv);
  // Carries out the one operation of the command line: its exit code (module_exit_codes.h).
  unsigned int run();

  // ---- Flags of the run (module_universal.cpp) ----
  // Marks the task as finished without a guarantee of completeness: a successful run then returns 100.
  void set_defect_flag(bool value);
  // Sets agent_setting_names to the framework's list (tsfd_agent_setting_names).
  void init_agent_setting_names();

  // ---- The agent runner (tsfd_runner.cpp) ----
  // Runs one agent command line and waits for it (none starts while paused or once a termination began):
  // its other lines in output, its last progress line in progress; false unless it succeeded. Keeps the
  // agent's pid in tsfd_pid while it runs, its exit code in tsfd_exit_status, a defect in defect_flag.
  bool run_tsfd_command(const std::string& cmd, std::string& output, std::string& progress);

  // ---- The agent's backup run (agent_backup.cpp) ----
  // The agent's backup run, here or on the remote host of -r; sets backup_made.
  bool make_backup();
  // The agent's backup run on this host.
  bool make_backup_locally();
  // The part of the backup command line that a local and a remote run share; false after its Error line.
  bool make_backup_cmd_common(std::string& cmd);
  // Appends the agent settings of the module parameters to cmd (unchanged when one is refused).
  void append_agent_settings(std::string& cmd);

  // ---- Completion of a backup (agent_completion.cpp) ----
  // After the agent's run: closes the archive of a base backup, packs the meta-information snapshot,
  // removes an archived resource; false after its Error line.
  bool close_backup(const bool& replica);

  // ---- The agent's restore run (agent_restore.cpp) ----
  // The agent's restore run into the restore directory.
  bool make_restore(const bool& replica);

  // ---- Further batches (agent_append.cpp) ----
  // Adds the files of special_files to the archive that the first run made; true when there are none.
  bool append_some_special();

  // ---- Backup on a remote host (remote_backup.cpp) ----
  // The agent's backup run on the host of -r over ssh.
  bool make_backup_remotely();
  // Removes what the remote run left on the host reached through ssh_prefix.
  bool cleanup_remote_host(const std::string& ssh_prefix);

  // ---- Work files and the agent's list file (work_files.cpp) ----
  // The archive in the temporary directory (with ".tsfd" in the autonomous mode).
  std::string archive_file_path();
  // The meta-information file in the meta-information directory.
  std::string meta_file_path();
  // The packed meta-information snapshot (ARCHIVE.snap in the temporary directory).
  std::string snapshot_file_path();
  // The meta-information directory (ARCHIVE.snap_dir in the temporary directory).
  std::string snapshot_directory_path();
  // The agent's leveldb directory in the meta-information directory.
  std::string leveldb_directory_path();
  // The unpacked reference snapshot; empty before unpack_snapshot_file made it.
  std::string reference_snapshot_directory_path() const;
  // Writes (or, with append, adds) the entries to the agent's list file at path, one record a line;
  // false after its Error line, also for an entry with a control character.
  bool add_to_tsfd_list_file(const std::string& path, const std::map<std::string, std::string>& entries,
                             bool append);
  // The change of directory that begins a command line of the completion ("cd ").
  std::string cd_prefix();
  // Escapes text in place for a shell command line.
  void escape_shell_string(std::string& text);

  // ---- Restore directory and reference snapshots (meta_snapshot_directories.cpp) ----
  // Unpacks a ".snap" reference snapshot beside it and names its directory, or takes a ".meta" file as
  // the reference meta file; 0, or module_exit::snapshot_failed (12) after its Error line.
  int unpack_snapshot_file(const std::string& file);
  // Packs the meta-information directory into snapshot_file_path (tar czf); 0, or
  // module_exit::snapshot_failed (12) after its Error line that says why. From its start the snapshot
  // file is the run's own, which a termination removes.
  int pack_snapshot_file() const;
  // Removes the unpacked reference snapshot, when there is one; logs a failure.
  void remove_reference_snapshot_directory();
  // Once the run holds the restore directory's lock: every "*.snap_dir" entry of the restore directory
  // but this run's own (which unpack_snapshot_file makes afresh) is the reference snapshot directory of
  // an earlier run that did not end (killed), and goes as an entry, a link itself and never its target,
  // with a Warning that names it; a removal that fails is an Error line, and the run goes on.
  void remove_stale_snapshot_directories();
  // Removes the snapshot file, whole or partial, once pack_snapshot_file has begun it: a backup that does
  // not complete keeps none. Nothing before the packing began; logs a failure.
  void remove_packed_snapshot_file();
  // 0 unless the fetched file is sparse (short of space while restoring): then the Error line and
  // module_exit::restore_failed.
  int check_file_to_restore_for_sparse(const std::string& file) const;

  // ---- Resource lock (module_lock.cpp) ----
  // Takes the lock of the resource (of the record id for a restore) without waiting into holder; false
  // when another process holds it.
  bool lock_resource(resource_lock_guard& holder);
  // Takes the lock of the restore directory (named by define_restore_directory) without waiting into
  // lock, whatever record or -i named the directory; false after its Error line when another process
  // holds it (the directory is then left as it is, by this run's end and by a termination alike) or the
  // lock file cannot be made.
  bool lock_restore_directory(restore_directory_lock& lock);
  // Points the lock object at this module and resource; false after its Error line.
  bool reassign_resource_locker(const std::string& resource);

  // ---- Pause and continue (signal_handling.cpp) ----
  // Sends signal to the running agent; 0 also when none runs, -1 when it cannot be sent.
  int signal_tsfd(int signal);
  // The pause (SIGTSTP), on the signal thread: holds the module's work until continue_work.
  void pause_work();
  // The continue (SIGCONT): lets the held threads go and logs "continue working".
  void continue_work();
  // Whether the module is paused now.
  bool is_paused() { return paused.load(); }

  // ---- Restriction list (restriction_lists.cpp) ----
  // The lines of the local restriction list, each single-quoted for the shell; none without the file.
  std::vector<std::string> read_local_restrictions() const;
  // Whether the resource of the command line is not in the local restriction list.
  bool is_resource_allowed();

  // ---- Configuration upgrade (config_upgrade.cpp) ----
  // Merges the configuration files of -u ("old:new:update") into the new one; false after its Error line.
  bool UpgradeConfig();
  // The new file's descriptions with, for each of its settings, the update's value, the old one migrated
  // or the default.
  ts_config::ConfigFile merge_config_files(const ts_config::ConfigFile& old_config,
                                           const ts_config::ConfigFile& new_config,
                                           const ts_config::ConfigFile& update_config);

  // ---- Block-device snapshots (device_snapshots.cpp; the accessors here) ----
  // The mount point of the file system that holds path (stat); empty after its Error line.
  std::string get_mountpoint(const std::string& path) const;
  // The device mounted at mount_point, with resolve its real path; empty after its Error line.
  std::string get_block_device(const std::string& mount_point, bool resolve) const;
  // What lsblk says of device; false after its Error line.
  bool get_block_device_info(const std::string& device, block_device_info& info) const;
  // Snapshots the device that holds path (or the one given), runs the snapshot scripts, mounts it read-only
  // when asked and keeps it for cleanup_OS_snapshots; false leaves nothing behind and the defect flag set.
  bool create_OS_snapshot(const std::string& path, std::string& device, bool mount,
                          std::string& snapshot_mount_dir, std::string& mount_point);
  // Mounts device at a directory it makes (mount_dir) with the mount options; false after its Error line.
  bool mount_OS_snapshot(const std::string& device, std::string& mount_dir, const std::string& options) const;
  // Unmounts the device mounted at mount_dir and removes the directory; true when nothing is mounted there.
  bool umount_OS_snapshot(const std::string& mount_dir) const;
  // Unmounts and removes every snapshot that create_OS_snapshot kept; false when one step failed.
  bool cleanup_OS_snapshots();
  // The snapshot's share (snapshot_size percent) of device_bytes, rounded to 512 bytes.
  std::uintmax_t OS_snapshot_size(std::uintmax_t device_bytes);
  // Runs a script of the scripts directory with the argument; false unless it ends with 0.
  bool run_script(const std::string& script, const std::string& argument);
  // The snapshot settings of the module parameters.
  bool use_snapshot() const { return use_snapshot_; }
  const std::string& snapshot_type() const { return snapshot_type_; }
  const std::string& script_before_snapshot() const { return script_before_snapshot_; }
  const std::string& script_after_snapshot() const { return script_after_snapshot_; }
  const std::string& script_error_snapshot() const { return script_error_snapshot_; }

  // ---- Module parameters (module_params.cpp) ----
  // Reads the key:value pairs of -e: the framework's keys set members, every other is kept for the module.
  void parce_param_string();
  // The module's value of key; false when there is none or it is empty.
  bool get_special_parameter(const std::string& key, std::string& value) const;
  // Whether -e named key (with any value).
  bool has_special_parameter(const std::string& key) const;
  // The agent's word for a compression code (see is_known_compress_type).
  std::string compress_type_name(int type);

  // ---- Task files (task_files.cpp) ----
  // Decrypts the module specials of the task (without one, of the task named part) into specials_text;
  // true when neither is given or the task has no specials.
  bool load_specials(const std::string& part);
  // Reads the client-defined storages of the task; true without a task, false after its Error line.
  bool load_client_defined_storages();
  // The task secret file of the task of -T.
  std::string task_secret_file_path();

  // ---- Client-defined storages and signatures (client_storage_signatures.cpp) ----
  // Chooses the first client-defined storage of the task that the module supports and that can be used.
  bool client_defined_storage_prepare();
  // Writes the bytes of a hexadecimal text to path; false after its Error line.
  bool write_esign(const std::string& hex_text, const std::string& path);
  // Whether file matches its signature in signature_file under public_key: with use_openssl by openssl's
  // check with the digest hash, else by the agent.
  bool check_filename_by_esing(const std::string& public_key, const std::string& hash,
                               const std::string& signature_file, const std::string& file, bool use_openssl);

  // ---- Versions (modules_common.cpp) ----
  // Splits "a.b.c.d" into "a.b", "c" and "d"; 0, or 1 after its Error line.
  static int split_version(const std::string& version, std::string& first_two, std::string& third,
                           std::string& fourth);

 protected:
  // Registers the restore directory with the clean-up of a termination stopped at its bound.
  void remove_restore_directory_at_termination();
  // The data members below belong to the main thread (the hooks and the steps of init and run) unless
  // their line says otherwise; the termination hook reads them only once the interrupted step is over.

  // The command line: the module's capabilities from the constructor, then what init read
  // (parse_module_options). Steps complete it as they go: the client-defined storage chosen in init (the
  // directory, the autonomous mode), define_restore_directory (the restore directory appended to
  // tmp_operation_directory), unpack_snapshot_file (reference_meta_file).
  TsModuleOptions options_;
  // The files a further batch adds to the archive (append_some_special): path on this host -> name in the
  // archive; filled by the module's hooks during a backup, empty otherwise.
  std::map<std::string, std::string> special_files;
  // Set by the module (its prepare_resource_before_backup) when it makes the incremental or the
  // differential backup itself: the agent's run then is given no reference snapshot ("-S"), and none
  // need be named.
  bool incremental_by_module = false;
  bool differential_by_module = false;
  // Whether the agent's backup run of this operation (make_backup) succeeded; a module adds no further
  // batch to an archive that was not made.
  bool backup_made = false;
  // Whether the restore's clean-up (close_restore, a termination) removes the restore directory after the
  // last run; true unless a module turns it off.
  bool remove_tmp_directory = true;

  // The agent's tuning on its command lines (agent_tuning), from the module parameters of -e
  // (parce_param_string, during init); the defaults hold until then.
  // "tsd_hash_algorithm": the agent's hash ("-a").
  std::string hash_algorithm = "sha2";
  // "tsd_hash_length": 256 or 512 bits ("-2" or "-5").
  int hash_length = 256;
  // "tsd_block_size": the agent's block size in bytes ("-b").
  int block_size = 16384;
  // "tsd_transfer_buffer_size": the agent's transfer buffer in bytes ("-t").
  std::uint64_t transfer_buffer_size = 104857600;
  // "tsd_net_interface" ("--net-interface"), empty: not given.
  std::string net_interface;
  // "tsd_ipv" ("--ipv"), empty: not given.
  std::string ipv;
  // "file_list": the completion of a backup prints the agent's list of the archive (close_backup).
  bool file_list = false;
  // "numeric_owner": the backup's agent keeps owners as numbers ("--numeric-owner").
  bool numeric_owner = false;
  // "ignore_errors_snapshot": false when -e gives "f" or "false"; no framework step reads it.
  bool ignore_errors_snapshot = true;
  // The keys of -e passed on to the agent as its settings: the framework's list, set by the constructor
  // (init_agent_setting_names); a module's constructor may change it.
  std::vector<std::string> agent_setting_names;
  // The values of those keys that -e gave: key -> value.
  std::map<std::string, std::string> agent_settings;
  // "last": this restore is the last run of its chain, so it deploys and its clean-up removes the
  // restore directory; the driver sets it too when before_restore, the agent's run or after_restore
  // failed, so that the clean-up removes the directory then as well.
  bool last = false;
  // "tmp_catalog", as given; no framework step reads it.
  std::string tmp_catalog;
  // "without_deployment_restore:yes": the restore leaves the fetched data in the restore directory
  // (deployment is skipped and the directory is kept).
  bool without_deployment_restore = false;

  // The running agent's process id, 0 when none runs: written by the agent runner on the main thread,
  // read by the signal thread to pass the pause and continue signals on.
  std::atomic<int> tsfd_pid{0};
  // The exit code of the last agent run that exited (run_tsfd_command); 0 before the first. The driver
  // tells a failed restore of the agent's own from the module's by it.
  int tsfd_exit_status = 0;
  // Set by the driver once the agent's restore of the run has succeeded, before after_restore.
  bool restore_fetched = false;
  // Set once pack_snapshot_file has begun the snapshot file of this run (it is const: packing changes
  // nothing of the module but this mark).
  mutable bool snapshot_file_begun = false;
  // While the agent runs on a remote host, the process id it announces is not a process of this host
  // and is never kept for the pause, continue and stop signals.
  bool tsfd_runs_remotely = false;
  // Written by the signal thread and read by the steps of the run, so lock-free and read afresh.
  std::atomic<bool> paused{false};
  // The lock file of the resource (of the record id for a restore and an applied replica): pointed at
  // its key and taken by lock_resource when the task runs one source at a time; run holds it until it
  // returns.
  resource_file_lock resource_locker;
  // The task's module specials as key -> value (load_specials, during init); empty without any. Kept
  // for the module's hooks.
  std::map<std::string, std::string> module_specials;
  // The decrypted text those specials were read from; empty without any.
  std::string specials_text;
  // The unpacked reference snapshot (unpack_snapshot_file), registered for removal at a termination;
  // empty before (reference_snapshot_directory_path reads it).
  std::string reference_snapshot_directory;
  // The restore directory once define_restore_directory has named it.
  std::string restore_directory;
  // The process's signal handling with this module as its target: made first in init, reset first in the
  // destructor; null before init.
  std::unique_ptr<SignalHandlerGuard> signal_guard;
  // The pairs of -e that are no framework key, and those framework keys that are also the module's
  // ("changing_files", the network and script keys): key -> value (parce_param_string, during init).
  std::map<std::string, std::string> special_parameters;
  // The task ends without a guarantee of completeness (a successful run returns module_exit::defect):
  // set by an agent run that exited with its defect code, by set_defect_flag, and by a create_OS_snapshot
  // that failed.
  bool defect_flag = false;
  // The task's client-defined storages in file order (load_client_defined_storages, during init); empty
  // without a task or when it names none.
  std::vector<ClientDefinedStorageInfo> client_defined_storages;
  // The type and id of the storage client_defined_storage_prepare chose (during init); zero before.
  ClientDefinedStorageInfo client_defined_storage;
  // The settings of that storage when it is a cloud one; kept for the module's hooks.
  ClientDefinedCloudInfo cloud_info;
  // The block-device snapshots create_OS_snapshot made and mounted, in order, for cleanup_OS_snapshots.
  std::vector<os_snapshot_info> os_snapshots;

  // The block-device snapshot settings of -e (parce_param_string, during init), read by create_OS_snapshot.
  // "use_snapshot" or "lvm_snapshot_size": the backup reads the resource from a snapshot.
  bool use_snapshot_ = false;
  // "snapshot_type" (a known type only; "lvm" with "lvm_snapshot_size"); empty: none chosen.
  std::string snapshot_type_;
  // "snapshot_size" or "lvm_snapshot_size": the snapshot's share of the device in percent.
  int snapshot_size = 10;
  // "script_before_snapshot", "script_after_snapshot", "script_error_snapshot": the scripts run before
  // a snapshot is made, after it was made and after making it failed; kept only when each names an
  // existing regular file, empty: none.
  std::string script_before_snapshot_;
  std::string script_after_snapshot_;
  std::string script_error_snapshot_;

  static_assert(std::atomic<bool>::is_always_lock_free, "the pause flag must be usable in a signal handler");

 private:
  // The keys of the module parameter string, each with what it does to the module (module_params.cpp).
  struct ParamKeys;

  // ---- Agent command lines (agent_backup.cpp) ----
  // The hash, block, buffer, network, compression and agent settings of the agent's command lines.
  agent_command::AgentTuning agent_tuning();
  // Whether the agent compares this backup with a reference snapshot: an incremental or differential
  // backup that the module does not make so itself.
  bool needs_reference_snapshot() const;
  // False, with the Error line, when the backup needs a reference snapshot and `reference` names none.
  bool reference_snapshot_defined(const std::string& reference) const;

  // ---- Operations (driver.cpp) ----
  // The answer to a query, an operation of run that neither takes a task's data nor a client-defined
  // storage: the client check, the configuration upgrade, the resource listings, what the module
  // supports, its version and the texts it prints; its exit code, module_exit::no_operation for a code
  // that is none of them.
  unsigned int answer_query(int operation);
  // The task-operation paths of run: backups and replicas, restore, apply a replica, delete from and
  // verify in client-defined storages; each gives its exit code.
  unsigned int run_backup_operation();
  unsigned int run_restore_operation();
  unsigned int run_apply_replica_operation();
  unsigned int run_client_defined_storage_operation();
};
