// The module parameter string of option -e: comma-separated key:value pairs.
#include <algorithm>
#include <boost/filesystem.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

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

// The text of option -e without one pair of quotes around it.
std::string without_enclosing_quotes(const std::string& text) {
  if (!text.empty() &&
      ((text.front() == '\'' && text.back() == '\'') || (text.front() == '"' && text.back() == '"')))
    return text.size() < 2 ? std::string() : text.substr(1, text.size() - 2);
  return text;
}

// The pieces between the commas, in their order; empty pieces are left out.
std::vector<std::string> comma_pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t comma = text.find(',', begin);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > begin) pieces.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return pieces;
}

void warn_missing_separator(const std::string& piece, bool use_snapshot) {
  const bool names_snapshot_key =
      std::any_of(snapshot_keys().begin(), snapshot_keys().end(),
                  [&piece](const std::string& key) { return piece.find(key) != std::string::npos; });
  if (use_snapshot || !names_snapshot_key) {
    TsLog(TsLogLvl::Warning) << param_signature << ": "
                             << "Separator '"
                             << ":"
                             << "' is not found in string: " << piece << std::endl;
  }
}

// The treatment of changing files a value begins with: 0 error, 1 ignore, 2 read; any other value warns
// and gives 0.
int changing_files_mode(const std::string& value) {
  if (value.compare(0, 5, "error") == 0) return 0;
  if (value.compare(0, 6, "ignore") == 0) return 1;
  if (value.compare(0, 4, "read") == 0) return 2;
  TsLog(TsLogLvl::Warning) << "Unknown value '" << value << "' for parameter "
                           << "changing_files"
                           << ". Default value set: "
                           << "error" << std::endl;
  return 0;
}

// True for a kind of snapshot the framework knows; any other value warns.
bool known_snapshot_type(const std::string& value) {
  if (value == "lvm" || value == "dattobd" || value == "tatlin" || value == "rescue_image") return true;
  TsLog(TsLogLvl::Warning) << "Wrong value of "
                           << "snapshot_type"
                           << ", ignore..." << std::endl;
  return false;
}

// The snapshot size in percent, 10 for one below 1; false after the Error line when the value is no number.
bool read_snapshot_size(const std::string& value, int& size) {
  try {
    size = std::stoi(value);
  } catch (const std::exception&) {
    TsLog(TsLogLvl::Error) << param_signature << ": can't convert " << value << " to int" << std::endl;
    return false;
  }
  if (size < 1) {
    TsLog(TsLogLvl::Warning) << "Wrong OS snaphot size: " << size << ", set to default value: " << 10 << "%"
                             << std::endl;
    size = 10;
  }
  return true;
}

// In the place of a key: any of the module's agent setting names.
constexpr const char* any_agent_setting = nullptr;

}  // namespace

struct TsModuleUniversal::ParamKeys {
  using Module = TsModuleUniversal;
  using Text = std::string;
  using Handler = void (*)(Module& module, const Text& key, const Text& value);

  struct Row {
    const char* key;
    bool special;  // the pair is also kept as a special parameter
    Handler handle;
  };
  // The framework's keys in the order they are tested; a key that is none of them is a special parameter.
  static const Row rows[];

  static const Row* find(const Module& module, const Text& key);
  static void take(Module& module, const Text& piece);
  static void set_snapshot_size(Module& module, const Text& key, const Text& value);
  static void set_script(Module& module, const Text& key, const Text& value);
};

const TsModuleUniversal::ParamKeys::Row TsModuleUniversal::ParamKeys::rows[] = {
    {"tsd_hash_algorithm", false, [](Module& m, const Text&, const Text& v) { m.hash_algorithm = v; }},
    {"tsd_hash_length", false, [](Module& m, const Text&, const Text& v) { m.hash_length = std::stoi(v); }},
    {"tsd_block_size", false, [](Module& m, const Text&, const Text& v) { m.block_size = std::stoi(v); }},
    {"tsd_transfer_buffer_size", false,
     [](Module& m, const Text&, const Text& v) { m.transfer_buffer_size = std::stoul(v); }},
    {any_agent_setting, false, [](Module& m, const Text& k, const Text& v) { m.agent_settings[k] = v; }},
    {"file_list", false, [](Module& m, const Text&, const Text& v) { m.file_list = is_t_or_true(v); }},
    {"numeric_owner", false, [](Module& m, const Text&, const Text& v) { m.numeric_owner = is_t_or_true(v); }},
    {"last", false, [](Module& m, const Text&, const Text& v) { m.last = v == "true"; }},
    {"tmp_catalog", false, [](Module& m, const Text&, const Text& v) { m.tmp_catalog = v; }},
    {"without_deployment_restore", false,
     [](Module& m, const Text&, const Text& v) {
       if (v == "yes") m.without_deployment_restore = true;
     }},
    {"changing_files", true,
     [](Module& m, const Text&, const Text& v) { m.options_.changing_files = changing_files_mode(v); }},
    {"tsd_net_interface", true, [](Module& m, const Text&, const Text& v) { m.net_interface = v; }},
    {"tsd_ipv", true, [](Module& m, const Text&, const Text& v) { m.ipv = v; }},
    {"use_snapshot", false,
     [](Module& m, const Text&, const Text& v) {
       if (is_t_or_true(v)) m.use_snapshot_ = true;
     }},
    {"ignore_errors_snapshot", false,
     [](Module& m, const Text&, const Text& v) {
       if (v == "f" || v == "false") m.ignore_errors_snapshot = false;
     }},
    {"snapshot_type", false,
     [](Module& m, const Text&, const Text& v) {
       if (known_snapshot_type(v)) m.snapshot_type_ = v;
     }},
    {"snapshot_size", false, &ParamKeys::set_snapshot_size},
    {"lvm_snapshot_size", false, &ParamKeys::set_snapshot_size},
    {"script_before_snapshot", true, &ParamKeys::set_script},
    {"script_after_snapshot", true, &ParamKeys::set_script},
    {"script_error_snapshot", true, &ParamKeys::set_script},
};

const TsModuleUniversal::ParamKeys::Row* TsModuleUniversal::ParamKeys::find(const Module& module,
                                                                            const Text& key) {
  const std::vector<std::string>& names = module.agent_setting_names;
  for (const Row& row : rows) {
    const bool matches = row.key == any_agent_setting
                             ? std::find(names.begin(), names.end(), key) != names.end()
                             : key == row.key;
    if (matches) return &row;
  }
  return nullptr;
}

// One key:value piece through the table; a piece without a value changes nothing.
void TsModuleUniversal::ParamKeys::take(Module& module, const Text& piece) {
  const std::size_t colon = piece.find(':');
  if (colon == std::string::npos || colon + 1 >= piece.size()) {
    warn_missing_separator(piece, module.use_snapshot_);
    return;
  }
  const std::string key = piece.substr(0, colon);
  const std::string value = piece.substr(colon + 1);
  const Row* row = find(module, key);
  if (row != nullptr) row->handle(module, key, value);
  if (row == nullptr || row->special) module.special_parameters.emplace(key, value);
}

// snapshot_size, and lvm_snapshot_size, which also turns lvm snapshots on.
void TsModuleUniversal::ParamKeys::set_snapshot_size(Module& module, const Text& key, const Text& value) {
  int size = 0;
  if (!read_snapshot_size(value, size)) return;
  module.snapshot_size = size;
  if (key == "lvm_snapshot_size") {
    module.use_snapshot_ = true;
    module.snapshot_type_ = "lvm";
  }
}

// A script of the snapshots is kept only when it names an existing regular file.
void TsModuleUniversal::ParamKeys::set_script(Module& module, const Text& key, const Text& value) {
  if (!names_existing_regular_file(value)) return;
  if (key == "script_before_snapshot")
    module.script_before_snapshot_ = value;
  else if (key == "script_after_snapshot")
    module.script_after_snapshot_ = value;
  else
    module.script_error_snapshot_ = value;
}

void TsModuleUniversal::parce_param_string() {
  for (const std::string& piece : comma_pieces(without_enclosing_quotes(options_.module_params)))
    ParamKeys::take(*this, piece);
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
