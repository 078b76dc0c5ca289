#pragma once
// The option record of one module run: the parsed command line together with the module's fixed
// properties, the operation codes the command line selects, and the resource list of -B and -E.
#include <cstddef>
#include <list>
#include <string>
#include <vector>

// The operation codes kept in TsModuleOptions::operation (a plain int there).
namespace ModuleOperation {
enum Code : int {
  none = 0,
  check_client = 1,
  update_config = 2,
  list_all_resource = 3,
  list_all_resource_with_headers = 4,
  list_headers = 5,
  backup_type_supported = 6,
  dedup_supported = 7,
  archiving_supported = 8,
  backup = 9,
  backup_list = 10,
  restore = 11,
  create_replica = 12,
  create_replica_list = 13,
  apply_replica = 14,
  version = 15,
  show_backup_options = 16,
  autonomous_supported = 17,
  show_module_properties = 18,
  restore_parameters = 19,
  backup_parameters = 20,
  delete_from_client_defined_storage = 21,
  verify_in_client_defined_storage = 22,
  restore_supported = 25,
};

// Codes 9 to 14: the task operations, which print "MODULE PID:" and may take the resource lock.
inline bool is_task_operation(int code) {
  return code >= backup && code <= apply_replica;
}
}  // namespace ModuleOperation

// The backup types kept in TsModuleOptions::backup_type (a plain int there), named by -1, -2 and -3.
namespace BackupType {
enum Code : int {
  full = 1,
  incremental = 2,
  differential = 3,
};
}  // namespace BackupType

// The resources named by a JSON resource-list file, in file order.
class ResourceList {
 public:
  // Reads the resources of the file at path; true when at least one was read.
  bool parse_json_file(const std::string& path);
  // restrictions as TsModuleUniversal::read_local_restrictions returns them (single-quoted lines);
  // false, with an Error line, when a listed resource is restricted.
  bool check_local_restrictions(const std::vector<std::string>& restrictions) const;
  void clear() { resources.clear(); }
  bool empty() const { return resources.empty(); }
  std::size_t size() const { return resources.size(); }

  std::list<std::string> resources;
};

struct TsModuleOptions {
  std::string module_name;
  int operation = ModuleOperation::none;
  int backup_type = BackupType::full;  // 1 full, 2 incremental, 3 differential
  std::string resource;
  ResourceList resource_list;
  std::string resource_list_file;
  std::string tmp_operation_directory;
  std::string archive_name;
  std::string reference_snapshot;
  std::string archive_to_patch;
  int compress_type = 1;  // 1 none, 2 fast, 3 optimal, 4 best
  bool local_restrictions = false;
  std::string module_params;
  std::string crypto_algorithm = "nocrypt";
  std::string key_file;
  std::string destination_directory;
  std::string media_server;
  std::string task_id;
  std::string record_id;
  std::string meta_file;
  std::string reference_meta_file;
  unsigned int parallelism = 1;
  bool archiving = false;
  bool dgst = false;
  bool autonomous = false;
  std::string restriction_list_file;
  std::string granular_list;
  std::string granular_entities;
  std::string client_defined_storage_json;
  bool supports_incremental = false;
  bool supports_differential = false;
  bool supports_deduplication = false;
  bool supports_archiving = false;
  bool supports_autonomous = false;
  bool one_source_at_a_time = false;
  bool set_to_numeric = false;
  std::string remote_backup_host;
  std::string remote_user = "root";
  unsigned int memory_threshold = 0;
  std::string configs_list;
  bool need_esign = false;
  std::string sign_hash;
  std::string esign;
  std::string part_filename;
  std::string secret_ids;
  int changing_files = 0;  // 0 error, 1 ignore, 2 read
  bool base_backup = false;
  std::string restore_parameters;
};
