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

// The agent settings a module parameter may carry, in the order the agent's command line takes them.
std::vector<std::string> tsfd_agent_setting_names();

// Whether a compression code has a word on the agent's command line (1 to 4). A command line must not
// be built for any other code: compress_type_name gives an error text for it, not an option value.
bool is_known_compress_type(int type);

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

  explicit TsModuleUniversal(const TsModuleOptions& options);
  TsModuleUniversal(const TsModuleUniversal&) = delete;
  TsModuleUniversal& operator=(const TsModuleUniversal&) = delete;

  // ---- Virtual hooks, in slot order ----
  virtual ~TsModuleUniversal();
  virtual bool prepare_resource_before_backup(const bool& replica) = 0;
  virtual bool release_resource_after_backup() = 0;
  virtual bool load_module_config() = 0;
  virtual void print_module_usage() = 0;
  virtual int check_client(const bool& verbose) = 0;
  virtual std::string module_version() = 0;
  virtual int print_list_headers() = 0;
  virtual int list_all_resources() = 0;
  virtual int list_all_resources_with_headers() = 0;
  virtual bool resource_exists() = 0;
  virtual bool before_restore() = 0;
  virtual bool after_restore() = 0;
  virtual bool before_deployment() = 0;
  virtual bool deployment(const bool& replica) = 0;
  virtual void show_backup_options() = 0;
  virtual void remove_archived_resource() = 0;
  virtual bool is_client_defined_storage_supported(int storage_type);
  virtual std::string signature_file_name();
  virtual int define_restore_directory();
  virtual void print_restore_options();
  virtual void print_backup_parameters();
  virtual void after_param_string_parsed();
  virtual bool on_terminate();
  virtual bool apply_replica();
  virtual bool is_esign_needed(int operation);
  virtual bool delete_from_client_defined_storage(const std::vector<std::pair<int, std::string>>& storages);
  virtual bool verify_in_client_defined_storage();
  virtual bool parse_esign_json(const std::string& json, std::string& archive_name, std::string& archive_sign,
                                std::string& snapshot_sign);
  virtual bool is_config_variable_optional(const std::string& name);
  virtual std::string migrate_config_value(const std::string& name, const std::string& old_value);
  virtual std::string default_config_value(const std::string& name, bool old_config_present);
  virtual void close_restore(bool failed);
  virtual bool parse_resource_list_file(TsModuleOptions& options);
  virtual bool is_restore_supported();
  virtual std::string tsfd_command_prefix();

  // ---- Command line ----
  bool parse_module_options(int argc, char** argv, TsModuleOptions& options);
  void print_usage(const std::string& program);
  void print_module_properties();

  // ---- Driver ----
  bool init(int argc, char** argv);
  unsigned int run();
  // Marks the task as finished without a guarantee of completeness: a successful run then returns 100.
  void set_defect_flag(bool value);
  void init_agent_setting_names();

  // ---- Agent runs ----
  bool run_tsfd_command(const std::string& cmd, std::string& output, std::string& progress);
  bool make_backup();
  bool make_backup_locally();
  bool make_backup_cmd_common(std::string& cmd);
  void append_agent_settings(std::string& cmd);
  bool close_backup(const bool& replica);
  bool make_restore(const bool& replica);
  bool append_some_special();
  bool make_backup_remotely();
  bool cleanup_remote_host(const std::string& ssh_prefix);

  // ---- Work files and the agent's list file ----
  std::string archive_file_path();
  std::string meta_file_path();
  std::string snapshot_file_path();
  std::string snapshot_directory_path();
  std::string leveldb_directory_path();
  std::string reference_snapshot_directory_path() const;
  bool add_to_tsfd_list_file(const std::string& path, const std::map<std::string, std::string>& entries,
                             bool append);
  std::string cd_prefix();
  void escape_shell_string(std::string& text);

  // ---- Restore directory and reference snapshots ----
  int unpack_snapshot_file(const std::string& file);
  int pack_snapshot_file() const;
  void remove_reference_snapshot_directory();
  int check_file_to_restore_for_sparse(const std::string& file) const;

  // ---- Resource lock and signals ----
  bool lock_resource(resource_lock_guard& holder);
  bool reassign_resource_locker(const std::string& resource);
  int signal_tsfd(int signal);
  void pause_work();
  void continue_work();
  bool is_paused();

  // ---- Restriction list ----
  std::vector<std::string> read_local_restrictions() const;
  bool is_resource_allowed();

  // ---- Configuration upgrade ----
  bool UpgradeConfig();
  ts_config::ConfigFile merge_config_files(const ts_config::ConfigFile& old_config,
                                           const ts_config::ConfigFile& new_config,
                                           const ts_config::ConfigFile& update_config);

  // ---- Block-device snapshots ----
  std::string get_mountpoint(const std::string& path) const;
  std::string get_block_device(const std::string& mount_point, bool resolve) const;
  bool get_block_device_info(const std::string& device, block_device_info& info) const;
  bool create_OS_snapshot(const std::string& path, std::string& device, bool mount,
                          std::string& snapshot_mount_dir, std::string& mount_point);
  bool mount_OS_snapshot(const std::string& device, std::string& mount_dir, const std::string& options) const;
  bool umount_OS_snapshot(const std::string& mount_dir) const;
  bool cleanup_OS_snapshots();
  std::uintmax_t OS_snapshot_size(std::uintmax_t device_bytes);
  bool run_script(const std::string& script, const std::string& argument);
  bool use_snapshot() const { return use_snapshot_; }
  const std::string& snapshot_type() const { return snapshot_type_; }
  const std::string& script_before_snapshot() const { return script_before_snapshot_; }
  const std::string& script_after_snapshot() const { return script_after_snapshot_; }
  const std::string& script_error_snapshot() const { return script_error_snapshot_; }

  // ---- Module parameters ----
  void parce_param_string();
  bool get_special_parameter(const std::string& key, std::string& value) const;
  bool has_special_parameter(const std::string& key) const;
  std::string compress_type_name(int type);

  // ---- Task files ----
  bool load_specials(const std::string& part);
  bool load_client_defined_storages();
  std::string task_secret_file_path();

  // ---- Client-defined storages and signatures ----
  bool client_defined_storage_prepare();
  bool write_esign(const std::string& hex_text, const std::string& path);
  bool check_filename_by_esing(const std::string& public_key, const std::string& hash,
                               const std::string& signature_file, const std::string& file, bool use_openssl);

  static int split_version(const std::string& version, std::string& first_two, std::string& third,
                           std::string& fourth);

 protected:
  // Registers the restore directory with the clean-up of a termination stopped at its bound.
  void remove_restore_directory_at_termination();
  TsModuleOptions options_;
  std::map<std::string, std::string> special_files;
  bool incremental_by_module = false;
  bool differential_by_module = false;
  // Whether the agent's backup run of this operation (make_backup) succeeded; a module adds no further
  // batch to an archive that was not made.
  bool backup_made = false;
  bool remove_tmp_directory = true;
  std::string hash_algorithm = "sha2";
  int hash_length = 256;
  int block_size = 16384;
  std::uint64_t transfer_buffer_size = 104857600;
  std::string net_interface;
  std::string ipv;
  bool file_list = false;
  bool numeric_owner = false;
  bool ignore_errors_snapshot = true;
  std::vector<std::string> agent_setting_names;
  std::map<std::string, std::string> agent_settings;
  bool last = false;
  std::string tmp_catalog;
  bool without_deployment_restore = false;
  // The running agent's process id, 0 when none runs: written by the agent runner on the main thread,
  // read by the signal thread to pass the pause and continue signals on.
  std::atomic<int> tsfd_pid{0};
  int tsfd_exit_status = 0;
  // While the agent runs on a remote host, the process id it announces is not a process of this host
  // and is never kept for the pause, continue and stop signals.
  bool tsfd_runs_remotely = false;
  // Written by the signal thread and read by the steps of the run, so lock-free and read afresh.
  std::atomic<bool> paused{false};
  resource_file_lock resource_locker;
  std::map<std::string, std::string> module_specials;
  std::string specials_text;
  std::string reference_snapshot_directory;
  // The restore directory once define_restore_directory has named it.
  std::string restore_directory;
  std::unique_ptr<SignalHandlerGuard> signal_guard;
  std::map<std::string, std::string> special_parameters;
  bool defect_flag = false;
  std::vector<ClientDefinedStorageInfo> client_defined_storages;
  ClientDefinedStorageInfo client_defined_storage;
  ClientDefinedCloudInfo cloud_info;
  std::vector<os_snapshot_info> os_snapshots;
  bool use_snapshot_ = false;
  std::string snapshot_type_;
  int snapshot_size = 10;
  std::string script_before_snapshot_;
  std::string script_after_snapshot_;
  std::string script_error_snapshot_;

  static_assert(std::atomic<bool>::is_always_lock_free, "the pause flag must be usable in a signal handler");

 private:
  // The keys of the module parameter string, each with what it does to the module (module_params.cpp).
  struct ParamKeys;

  // The hash, block, buffer, network, compression and agent settings of the agent's command lines.
  agent_command::AgentTuning agent_tuning();
  // Whether the agent compares this backup with a reference snapshot: an incremental or differential
  // backup that the module does not make so itself.
  bool needs_reference_snapshot() const;
  // False, with the Error line, when the backup needs a reference snapshot and `reference` names none.
  bool reference_snapshot_defined(const std::string& reference) const;

  // The task-operation paths of run: backups and replicas, restore, apply a replica, delete from and
  // verify in client-defined storages.
  unsigned int run_backup_operation();
  unsigned int run_restore_operation();
  unsigned int run_apply_replica_operation();
  unsigned int run_client_defined_storage_operation();
};
