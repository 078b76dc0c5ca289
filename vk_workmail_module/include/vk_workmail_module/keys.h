#pragma once
// Names shared by the module configuration file, the module parameters (option -e), the backup
// meta-information file and the archives.
namespace vk_workmail::keys {

// Configuration file keys.
inline constexpr const char* url = "url";
inline constexpr const char* token = "token";
inline constexpr const char* max_message_size = "max_message_size";
inline constexpr const char* keepalive_time_ms = "keepalive_time_ms";
inline constexpr const char* keepalive_timeout_ms = "keepalive_timeout_ms";
inline constexpr const char* threads_number = "threads_number";
inline constexpr const char* left_bound_of_emails = "left_bound_of_emails";
inline constexpr const char* right_bound_of_emails = "right_bound_of_emails";
inline constexpr const char* allow_work_with_incompatible_versions = "allow_work_with_incompatible_versions";

// Module parameters (threads_number is shared with the configuration file). The restore switch of each
// kind of a user's data is in its row of user_data_kinds[] (user_data_kinds.h); the common address
// book's is here.
inline constexpr const char* set_threads_number = "set_threads_number";
inline constexpr const char* iterative_backup = "iterative_backup";
inline constexpr const char* iterative_users_count = "iterative_users_count";
inline constexpr const char* restore_common_ab = "restore_common_ab";
inline constexpr const char* deployments_scenario = "deployments_scenario";
inline constexpr const char* another_user_email = "another_user_email";
inline constexpr const char* catalog_for_letters = "catalog_for_letters";

// The backup meta-information file.
inline constexpr const char* info_json = "info.json";

// The name under which a backup stores its data tree in the archive, and under which a restore finds
// it in the restore directory.
inline constexpr const char* data_tree_name = "vk_workmail";

}  // namespace vk_workmail::keys
