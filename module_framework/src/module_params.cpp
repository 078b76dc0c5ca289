// The module parameter string of option -e: comma-separated key:value pairs.
#include <algorithm>
#include <boost/filesystem.hpp>
#include <exception>
#include <stdexcept>

#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_code_names.h"
#include "ts_include/ts_log.h"

namespace {

const char* const param_signature = "void TsModuleUniversal::parce_param_string()";

// A piece that names one of these is dropped without a word while snapshots are off.
const std::vector<std::string>& snapshot_keys() {
  static const std::vector<std::string> keys = {"snapshot_type", "script_before_snapshot",
                                                "script_after_snapshot", "script_error_snapshot"};
  return keys;
}

bool is_t_or_true(const std::string& value) {
  return value == "t" || value == "true";
}

bool names_existing_regular_file(const std::string& path) {
  boost::system::error_code error;
  return boost::filesystem::is_regular_file(path, error) && !error;
}

}  // namespace

void TsModuleUniversal::parce_param_string() {
  std::string text = options_.module_params;
  if (!text.empty() &&
      ((text.front() == '\'' && text.back() == '\'') || (text.front() == '"' && text.back() == '"')))
    text = text.size() < 2 ? std::string() : text.substr(1, text.size() - 2);

  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t comma = text.find(',', begin);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    const std::string piece = text.substr(begin, end - begin);
    begin = end + 1;
    if (piece.empty()) continue;

    const std::size_t colon = piece.find(':');
    if (colon == std::string::npos || colon + 1 >= piece.size()) {
      const bool names_snapshot_key =
          std::any_of(snapshot_keys().begin(), snapshot_keys().end(),
                      [&piece](const std::string& key) { return piece.find(key) != std::string::npos; });
      if (use_snapshot_ || !names_snapshot_key) {
        TsLog(TsLogLvl::Warning) << param_signature << ": "
                                 << "Separator '"
                                 << ":"
                                 << "' is not found in string: " << piece << std::endl;
      }
      continue;
    }
    const std::string key = piece.substr(0, colon);
    const std::string value = piece.substr(colon + 1);

    // The framework's own keys: never special parameters.
    if (key == "tsd_hash_algorithm") {
      hash_algorithm = value;
      continue;
    }
    if (key == "tsd_hash_length") {
      hash_length = std::stoi(value);
      continue;
    }
    if (key == "tsd_block_size") {
      block_size = std::stoi(value);
      continue;
    }
    if (key == "tsd_transfer_buffer_size") {
      transfer_buffer_size = std::stoul(value);
      continue;
    }
    if (std::find(agent_setting_names.begin(), agent_setting_names.end(), key) != agent_setting_names.end()) {
      agent_settings[key] = value;
      continue;
    }
    if (key == "file_list") {
      file_list = is_t_or_true(value);
      continue;
    }
    if (key == "numeric_owner") {
      numeric_owner = is_t_or_true(value);
      continue;
    }
    if (key == "last") {
      last = value == "true";
      continue;
    }
    if (key == "tmp_catalog") {
      tmp_catalog = value;
      continue;
    }
    if (key == "without_deployment_restore") {
      if (value == "yes") without_deployment_restore = true;
      continue;
    }

    // The second group, tested in order; the first three also end as special parameters.
    if (key == "changing_files") {
      if (value.compare(0, 5, "error") == 0) {
        options_.changing_files = 0;
      } else if (value.compare(0, 6, "ignore") == 0) {
        options_.changing_files = 1;
      } else if (value.compare(0, 4, "read") == 0) {
        options_.changing_files = 2;
      } else {
        TsLog(TsLogLvl::Warning) << "Unknown value '" << value << "' for parameter "
                                 << "changing_files"
                                 << ". Default value set: "
                                 << "error" << std::endl;
        options_.changing_files = 0;
      }
    }
    if (key == "tsd_net_interface") net_interface = value;
    if (key == "tsd_ipv") ipv = value;
    if (key == "use_snapshot") {
      if (is_t_or_true(value)) use_snapshot_ = true;
      continue;
    }
    if (key == "ignore_errors_snapshot") {
      if (value == "f" || value == "false") ignore_errors_snapshot = false;
      continue;
    }
    if (key == "snapshot_type") {
      if (value == "lvm" || value == "dattobd" || value == "tatlin" || value == "rescue_image")
        snapshot_type_ = value;
      else
        TsLog(TsLogLvl::Warning) << "Wrong value of "
                                 << "snapshot_type"
                                 << ", ignore..." << std::endl;
      continue;
    }
    if (key == "snapshot_size" || key == "lvm_snapshot_size") {
      int size = 0;
      try {
        size = std::stoi(value);
      } catch (const std::exception&) {
        TsLog(TsLogLvl::Error) << param_signature << ": can't convert " << value << " to int" << std::endl;
        continue;
      }
      if (size < 1) {
        TsLog(TsLogLvl::Warning) << "Wrong OS snaphot size: " << size << ", set to default value: " << 10
                                 << "%" << std::endl;
        size = 10;
      }
      snapshot_size = size;
      if (key == "lvm_snapshot_size") {
        use_snapshot_ = true;
        snapshot_type_ = "lvm";
      }
      continue;
    }
    if (key == "script_before_snapshot" || key == "script_after_snapshot" || key == "script_error_snapshot") {
      if (names_existing_regular_file(value)) {
        if (key == "script_before_snapshot")
          script_before_snapshot_ = value;
        else if (key == "script_after_snapshot")
          script_after_snapshot_ = value;
        else
          script_error_snapshot_ = value;
      }
    }
    special_parameters.emplace(key, value);
  }
  after_param_string_parsed();
}

bool TsModuleUniversal::get_special_parameter(const std::string& key, std::string& value) const {
  const auto found = special_parameters.find(key);
  if (found == special_parameters.end()) return false;
  value = found->second;
  return !value.empty();
}

bool TsModuleUniversal::has_special_parameter(const std::string& key) const {
  return special_parameters.count(key) != 0;
}

std::string TsModuleUniversal::compress_type_name(int type) {
  return voduvuva_common::compression_type_to_string(type);
}

bool is_known_compress_type(int type) {
  return type >= 1 && type <= 4;
}
