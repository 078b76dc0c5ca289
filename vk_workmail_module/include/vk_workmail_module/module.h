#pragma once
// The VK WorkMail backup module: the framework's driver reaches VK WorkMail only through the hooks of
// this class.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module_framework/ts_module_universal.h"
#include "vk_workmail/context.h"
#include "vk_workmail/grpc_client.h"
#include "vk_workmail_module/backup_termination.h"
#include "vk_workmail_module/restore_chain.h"
#include "vk_workmail_module/restore_planning.h"

class TsModuleVkWorkmail : public TsModuleUniversal {
 public:
  // The module configuration record, read from the module configuration file.
  struct Config {
    vk_workmail::ConnectionSettings settings;
    int32_t threads_number = 0;  // 0: not given
    std::string left_bound_of_emails;
    std::string right_bound_of_emails;
    bool allow_work_with_incompatible_versions = false;
  };

  explicit TsModuleVkWorkmail(const TsModuleOptions& options);
  ~TsModuleVkWorkmail() override;

  bool prepare_resource_before_backup(const bool& replica) override;
  bool release_resource_after_backup() override;
  bool load_module_config() override;
  void print_module_usage() override;
  int check_client(const bool& verbose) override;
  std::string module_version() override;
  int print_list_headers() override;
  int list_all_resources() override;
  int list_all_resources_with_headers() override;
  bool resource_exists() override;
  bool before_restore() override;
  bool after_restore() override;
  bool before_deployment() override;
  bool deployment(const bool& replica) override;
  void show_backup_options() override;
  void remove_archived_resource() override;
  void print_restore_options() override;
  bool is_config_variable_optional(const std::string& name) override;
  // During a backup: stops the walk, waits for it, then removes the backup's files (below); no further
  // batch starts. During a restore or the application of a replica: stops a deployment's walk, waits for
  // it, then the framework's own clean-up of the restore. Other operations: the framework's own.
  bool on_terminate() override;

  bool is_config_valid() const;
  // Fills the context for a backup from the configuration, the resource, the module parameters and the
  // service's time, and makes the data tree; throws on failure.
  void fill_backup_context();
  // Removes the agent's list file and the data tree.
  bool clean_after_backup() const;

  // The module configuration file.
  static std::string config_file_path();

  const Config& get_config() const { return config; }
  // The context of the current operation; empty until a backup or a restore has made one.
  const std::shared_ptr<vk_workmail::Context>& get_context() const { return context; }

 private:
  // The bodies of the two backup hooks and of the two restore hooks, run by run_hook.
  bool prepare_backup();
  bool release_backup();
  bool plan_restore();
  bool deploy();
  // Runs a hook's body inside the termination's bounds (backup_termination.h).
  bool run_hook(const std::function<bool()>& body);
  // A hook that met a termination: out of the hook, and held until the process ends.
  bool hold_for_termination();
  // The list file, the data tree, and the meta-information and reference snapshot directories: what a
  // backup that ends without the framework's completion leaves in the temporary directory.
  void remove_backup_work_files();

  Config config;
  // What the restore planning had the agent fetch, and what the deployment walks.
  restore_planning::RestorePlan restore_plan;
  // This run of the restore directory's chain, and its place in the chain's record; unset when the
  // operation restores into no restore directory.
  restore_chain::RecordedRun chain_run;
  std::optional<std::size_t> chain_place;
  std::shared_ptr<vk_workmail::Context> context;
  std::shared_ptr<vk_workmail::GrpcClient> grpc_client;
  BackupTermination termination;
};

// The resource of a backup is the mail domain, optionally followed by white space and the bounds text of
// the e-mail range; further words are ignored. The first word, and the second or an empty text.
std::string get_domain_from_resource(const std::string& resource);
std::string get_bounds_from_resource(const std::string& resource);

// The thread-count check: 0 or less becomes 1 with a warning; more than the hardware threads only warns.
void check_threads_number(int& n);
// The thread count of the module parameters, when set_threads_number asks for one.
std::optional<int> get_threads_number_from_parameters(const TsModuleVkWorkmail& module);
// The number of threads that goes into a context.
unsigned choose_threads_number(const std::optional<int>& from_parameters, int from_config);

// True when the version text does not name API 3.12; another patch level of 3.12 only warns.
bool is_incompatible_version(const std::string& version);
