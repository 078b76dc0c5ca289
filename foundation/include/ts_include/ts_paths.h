#pragma once
// The installation's fixed paths. Every path under the installation root is formed here, so that one
// setting moves them all: when the environment variable VODUVUVA_ROOT is set and not empty, it replaces
// the default root "/opt/voduvuva". Directories are returned without a trailing slash.
#include <string>

namespace ts_paths {

// Name of the environment variable that replaces the default root.
inline constexpr const char* root_variable = "VODUVUVA_ROOT";
// The default installation root.
inline constexpr const char* default_root = "/opt/voduvuva";

// The installation root in force now (read at each call).
std::string root();
// root() + "/" + relative; relative is taken as it is.
std::string under_root(const std::string& relative);

std::string etc_dir();      // <root>/etc
std::string log_dir();      // <root>/log
std::string var_dir();      // <root>/var
std::string bin_dir();      // <root>/bin
std::string keys_dir();     // <root>/keys
std::string scripts_dir();  // <root>/scripts
std::string tasks_dir();    // <root>/var/tasks
std::string lock_dir();     // <root>/var/voduvuva-modules

std::string tsfd_path();            // <root>/bin/tsfd
std::string logger_config_path();   // <root>/etc/ts_logger.config
std::string system_config_path();   // <root>/etc/config.file
std::string tatlin_config_path();   // <root>/etc/tatlin.conf
std::string secret_key_pem_path();  // <root>/keys/secret-key.pem
std::string master_key_path();      // <root>/keys/master-key
std::string system_log_path();      // <root>/log/Voduvuva.log
std::string derivation_key_path();  // <root>/keys/derivation-key
std::string secret_iv_path();       // <root>/keys/secret-iv

}  // namespace ts_paths
