/*
 * Builds the paths of the installation's files and directories under one root, which an
 * environment variable can move. Nothing is cached: the variable is read again on each call, so a
 * change to it affects paths asked for later.
 */
#include "ts_include/ts_paths.h"

#include <cstdlib>

namespace ts_paths {

std::string root() {
  const char* value = std::getenv(root_variable);
  if (value == nullptr || *value == '\0') return default_root;
  // Trailing slashes are cut because under_root adds its own: "/srv/ts//" becomes "/srv/ts". The
  // size check keeps a lone "/".
  std::string result(value);
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

// Expects relative without a leading slash.
std::string under_root(const std::string& relative) {
  return root() + "/" + relative;
}

std::string etc_dir() {
  return under_root("etc");
}
std::string log_dir() {
  return under_root("log");
}
std::string var_dir() {
  return under_root("var");
}
std::string bin_dir() {
  return under_root("bin");
}
std::string keys_dir() {
  return under_root("keys");
}
std::string scripts_dir() {
  return under_root("scripts");
}
std::string tasks_dir() {
  return under_root("var/tasks");
}
std::string lock_dir() {
  return under_root("var/voduvuva-modules");
}

std::string tsfd_path() {
  return under_root("bin/tsfd");
}
std::string logger_config_path() {
  return under_root("etc/ts_logger.config");
}
std::string system_config_path() {
  return under_root("etc/config.file");
}
std::string tatlin_config_path() {
  return under_root("etc/tatlin.conf");
}
std::string secret_key_pem_path() {
  return under_root("keys/secret-key.pem");
}
std::string master_key_path() {
  return under_root("keys/master-key");
}
std::string system_log_path() {
  return under_root("log/Voduvuva.log");
}
// voduvuva_common::derivation_key falls back to its built-in value when this file is absent.
std::string derivation_key_path() {
  return under_root("keys/derivation-key");
}
std::string secret_iv_path() {
  return under_root("keys/secret-iv");
}

}  // namespace ts_paths
