// Configuration upgrade (-u): the old configuration, the description file of the new version and an
// update file are merged into the new configuration, written over the description file.
#include <sys/stat.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <exception>
#include <vector>

#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_config.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"

namespace fs = boost::filesystem;

namespace {

// Loads path into config; false, with config empty, when it cannot be read.
bool load_config(ts_config::ConfigFile& config, const std::string& path, int level) {
  try {
    config.load(path);
    return true;
  } catch (const std::exception& error) {
    TsLog(level) << error.what() << std::endl;
    config = ts_config::ConfigFile();
    return false;
  }
}

// A module's configuration holds the secrets of its settings (an access token, a password), so the
// upgraded one is readable by its owner at most.
constexpr mode_t owner_read_write = S_IRUSR | S_IWUSR;

// The mode of the upgraded configuration: that of the configuration in use so far, or else that of
// the file it replaces, never wider than owner_read_write.
mode_t upgraded_config_mode(const std::string& old_path, const std::string& new_path) {
  struct stat info {};
  mode_t mode = owner_read_write;
  if (::stat(old_path.c_str(), &info) == 0 || ::stat(new_path.c_str(), &info) == 0) mode = info.st_mode;
  return mode & owner_read_write;
}

}  // namespace

bool TsModuleUniversal::UpgradeConfig() {
  TsLog(TsLogLvl::Info) << "UpgradeConfig options.configs_list: " << options_.configs_list << std::endl;
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, options_.configs_list, boost::algorithm::is_any_of(":"));
  if (pieces.size() != 3) {
    TsLog(TsLogLvl::Error) << "Incorrect configuration file format" << std::endl;
    return false;
  }
  const std::string& old_path = pieces[0];
  const std::string& new_path = pieces[1];
  const std::string& update_path = pieces[2];

  ts_config::ConfigFile old_config;
  if (!load_config(old_config, old_path, TsLogLvl::Warning))
    TsLog(TsLogLvl::Warning) << "Old configuration file " << old_path
                             << " doesn't exists. Will use only new configuration file." << std::endl;
  ts_config::ConfigFile new_config;
  if (!load_config(new_config, new_path, TsLogLvl::Error)) {
    TsLog(TsLogLvl::Error) << "New configuration file " << new_path
                           << " doesn't exists. Merge configuration files impossible." << std::endl;
    return false;
  }
  ts_config::ConfigFile update_config;
  if (!load_config(update_config, update_path, TsLogLvl::Warning))
    TsLog(TsLogLvl::Warning) << "Update configuration file " << update_path << " doesn't exists" << std::endl;

  const ts_config::ConfigFile result = merge_config_files(old_config, new_config, update_config);
  const mode_t mode = upgraded_config_mode(old_path, new_path);

  try {
    if (fs::exists(new_path)) {
      const std::string copy = new_path + ".old";
      fs::copy_file(new_path, copy, fs::copy_options::overwrite_existing);
      // The file may be an earlier result, with the settings' secrets in it.
      fs::permissions(copy, static_cast<fs::perms>(static_cast<unsigned>(fs::status(new_path).permissions()) &
                                                   owner_read_write));
      TsLog(TsLogLvl::Info) << "Backup old config to " << copy << std::endl;
    }
  } catch (const fs::filesystem_error& error) {
    TsLog(TsLogLvl::Warning) << "Cannot backup old config: " << error.what() << std::endl;
  }

  if (!result.write(new_path, mode)) {
    TsLog(TsLogLvl::Error) << "Can't save " << single_quote(new_path) << std::endl;
    return false;
  }
  TsLog(TsLogLvl::Info) << "The module is installed" << std::endl;
  return true;
}

ts_config::ConfigFile TsModuleUniversal::merge_config_files(const ts_config::ConfigFile& old_config,
                                                            const ts_config::ConfigFile& new_config,
                                                            const ts_config::ConfigFile& update_config) {
  ts_config::ConfigFile result;
  result.add_comment(" Description variables");
  for (const auto& entity : new_config) {
    if (entity->type() == 0)
      result.add_comment(static_cast<const ts_config::Comment&>(*entity).text());
    else
      result.add_comment(entity->to_string());
  }
  result.add_comment("");
  result.add_comment(" Variables value");

  const bool old_config_present = !old_config.empty();
  for (const auto& entity : new_config) {
    if (entity->type() != 1) continue;
    const std::string name = static_cast<const ts_config::Variable&>(*entity).name();
    const bool optional = is_config_variable_optional(name);
    if (update_config.has(name)) {
      result.set(name, update_config.get(name));
    } else if (old_config.has(name)) {
      result.set(name, migrate_config_value(name, old_config.get(name)));
    } else {
      const std::string value = default_config_value(name, old_config_present);
      if (!value.empty()) {
        result.set(name, value);
      } else if (!optional) {
        TsLog(TsLogLvl::Warning) << "Variable " << single_quote(name)
                                 << " is mandatory and has no value. Module cannot be used" << std::endl;
        result.set(name, std::string());
      }
    }
  }
  return result;
}
