// The backup hooks: the preparation (context, channel, incremental chain, first walk, agent's list file),
// the release (further batches appended to the archive, defect flag, clean-up) and the termination of a
// backup.
#include <signal.h>

#include <boost/filesystem/operations.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "module_framework/module_operations.h"
#include "module_framework/signal_handling.h"
#include "module_framework/termination.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_safe_values.h"
#include "vk_workmail_module/keys.h"
#include "vk_workmail_module/meta_info.h"
#include "vk_workmail_module/module.h"

namespace fs = boost::filesystem;

namespace {

const char* const prepare_signature =
    "virtual bool TsModuleVkWorkmail::prepare_resource_before_backup(const bool&)";
const char* const release_signature = "virtual bool TsModuleVkWorkmail::release_resource_after_backup()";
const char* const fill_signature = "void TsModuleVkWorkmail::fill_backup_context()";
const char* const clean_signature = "bool TsModuleVkWorkmail::clean_after_backup() const";
const char* const base_path_signature =
    "boost::filesystem::path {anonymous}::get_base_path(const string&, const string&, int64_t)";

const char* const list_file_suffix = ".tsfd.list";
// Separates the path from the name in a line of the agent's list file.
const char* const list_file_separator = " : ";

constexpr std::int64_t default_users_count = 100;

// The white-space-separated word of the resource at index, or an empty text.
std::string resource_word(const std::string& resource, int index) {
  std::istringstream words(resource);
  std::string word;
  for (int i = 0; i <= index; ++i) {
    if (!(words >> word)) return std::string();
  }
  return word;
}

// The whole text as a signed 64-bit decimal number.
std::int64_t parse_count(const std::string& text) {
  std::int64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end)
    throw std::invalid_argument("not a decimal number: " + quote(text));
  return value;
}

// The data tree: resource + "_" + end time in the temporary directory, made with its parents. The name
// must be one file name, and neither it nor the directory may hold the separator of the agent's list
// file, whose line for the tree would otherwise read differently. An empty path on failure.
fs::path get_base_path(const std::string& tmp_directory, const std::string& resource, int64_t end_ts) {
  TsLog(TsLogLvl::Info) << "Base path. resource: " << resource << std::endl;
  const std::string name = resource + "_" + std::to_string(end_ts);
  if (!ts_safe::is_single_path_component(name) || resource == "." || resource == ".." ||
      resource.find(list_file_separator) != std::string::npos ||
      tmp_directory.find(list_file_separator) != std::string::npos) {
    TsLog(TsLogLvl::Error) << base_path_signature << ": the resource " << quote(resource)
                           << " and the temporary directory " << quote(tmp_directory)
                           << " cannot name a data tree: the resource must be one file name of at most "
                           << ts_safe::max_file_name_bytes << " bytes with its suffix \"_" << end_ts
                           << "\", neither may hold control characters or \"" << list_file_separator << "\""
                           << std::endl;
    return fs::path();
  }
  try {
    const fs::path path = fs::path(tmp_directory) / name;
    fs::create_directories(path);
    return path;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << base_path_signature << ": " << e.what() << std::endl;
    return fs::path();
  }
}

// The steps of fill_backup_context; each logs its own failure and throws.

// The number of threads of the walk: the module parameters' when they set one (at least 1 already, as
// check_threads_number leaves it), else the configuration's, which must be at least 1.
int backup_threads_number(const TsModuleVkWorkmail& module) {
  const std::optional<int> from_parameters = get_threads_number_from_parameters(module);
  const int from_config = module.get_config().threads_number;
  if (!from_parameters && from_config < 1) {
    TsLog(TsLogLvl::Error) << fill_signature << ": the number of threads must be at least 1, not "
                           << from_config << std::endl;
    throw std::invalid_argument("incorrect number of threads");
  }
  return static_cast<int>(choose_threads_number(from_parameters, from_config));
}

// The configured bounds of the e-mails; the bounds text of the resource must be theirs.
std::pair<std::string, std::string> configured_bounds(const std::string& resource,
                                                      const TsModuleVkWorkmail::Config& config) {
  const std::string resource_bounds = get_bounds_from_resource(resource);
  const std::string config_bounds =
      bounds_to_string(config.left_bound_of_emails, config.right_bound_of_emails);
  if (resource_bounds != config_bounds) {
    TsLog(TsLogLvl::Error) << fill_signature << ": Bounds from resource " << quote(resource_bounds)
                           << " are not equal to bounds from config file " << quote(config_bounds)
                           << std::endl;
    throw std::logic_error("incorrect bounds");
  }
  if (config_bounds.empty()) {
    TsLog(TsLogLvl::Info) << "Bounds not set. Will backup all emails from the domain." << std::endl;
  } else {
    TsLog(TsLogLvl::Info) << "Bounds for emails: " << quote(config_bounds) << std::endl;
  }
  return {config.left_bound_of_emails, config.right_bound_of_emails};
}

// The service's time, which ends the backup's span.
std::int64_t service_time(vk_workmail::GrpcClient& client) {
  const std::optional<long int> timestamp = client.timestamp();
  if (!timestamp) {
    TsLog(TsLogLvl::Error) << fill_signature << ": Can't start backup without timestamp" << std::endl;
    throw std::runtime_error("timestamp not found");
  }
  const std::int64_t end_ts = *timestamp;
  TsLog(TsLogLvl::Info) << "Timestamp: " << end_ts << std::endl;
  return end_ts;
}

// The data tree, made in the temporary directory.
fs::path data_tree(const std::string& tmp_directory, const std::string& resource, std::int64_t end_ts) {
  fs::path path = get_base_path(tmp_directory, resource, end_ts);
  if (path.empty()) {
    TsLog(TsLogLvl::Error) << fill_signature << ": Can't start backup without serializing path" << std::endl;
    throw std::runtime_error("Can't start backup without serializing path");
  }
  return path;
}

// The users of a batch from the text of iterative_users_count: a text that is no number, or a count
// below 1 with batches on, gives the default with a warning.
std::int64_t batch_users_count(const std::string& text, bool batches_enabled) {
  try {
    const std::int64_t count = parse_count(text);
    if (batches_enabled && count <= 0)
      throw std::invalid_argument("incorrect users count for iterative backup: " + text);
    return count;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Warning) << "Default users count for iterative backup ("
                             << quote(std::to_string(default_users_count))
                             << ") will be used due to the parse error: " << e.what() << std::endl;
    return default_users_count;
  }
}

// The batches of users from the module parameters iterative_backup and iterative_users_count.
vk_workmail::IterativeBackupSettings batch_settings(const TsModuleVkWorkmail& module) {
  vk_workmail::IterativeBackupSettings batches;
  std::string text;
  if (module.get_special_parameter(vk_workmail::keys::iterative_backup, text))
    batches.enabled = voduvuva_common::is_true_string(text);
  if (module.get_special_parameter(vk_workmail::keys::iterative_users_count, text))
    batches.users_count = batch_users_count(text, batches.enabled);
  if (batches.enabled) {
    TsLog(TsLogLvl::Info) << "Iterative backup is enabled. Number of users to backup at each iteration: "
                          << batches.users_count << std::endl;
  }
  return batches;
}

// Seconds since start, whole.
long long seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string get_domain_from_resource(const std::string& resource) {
  return resource_word(resource, 0);
}

std::string get_bounds_from_resource(const std::string& resource) {
  return resource_word(resource, 1);
}

bool TsModuleVkWorkmail::prepare_resource_before_backup(const bool& /*replica*/) {
  return run_hook([this] { return prepare_backup(); });
}

bool TsModuleVkWorkmail::release_resource_after_backup() {
  return run_hook([this] { return release_backup(); });
}

bool TsModuleVkWorkmail::run_hook(const std::function<bool()>& body) {
  if (!termination.enter_hook()) return hold_for_termination();
  const bool result = body();
  if (!termination.leave_hook()) return hold_for_termination();
  return result;
}

bool TsModuleVkWorkmail::hold_for_termination() {
  termination.park();
  // The process ends on the signal thread; should the termination be called off, the backup fails.
  hold_between_steps(this);
  return false;
}

bool TsModuleVkWorkmail::on_terminate() {
  const bool backup = ModuleOperation::is_backup_operation(options_.operation);
  if (!backup && !ModuleOperation::is_restore_operation(options_.operation))
    return TsModuleUniversal::on_terminate();
  TsLog(TsLogLvl::Info) << "virtual bool TsModuleVkWorkmail::on_terminate()"
                        << ": the " << (backup ? "backup" : "restore") << " is terminated, stopping its work"
                        << std::endl;
  termination.begin_termination([this] { signal_tsfd(SIGTERM); });
  // No hook is at work now, and the main thread is out of the step it was in (an agent run of the
  // framework comes back once the agent ended), so nothing writes into or reads from what goes here.
  wait_for_interrupted_step();
  if (backup) {
    remove_backup_work_files();
  } else {
    TsModuleUniversal::on_terminate();
  }
  return true;
}

bool TsModuleVkWorkmail::prepare_backup() {
  try {
    context = std::make_shared<vk_workmail::Context>(config.settings);
    termination.set_context(context);
    grpc_client = std::make_shared<vk_workmail::GrpcClient>(context);
    fill_backup_context();

    // A full backup stays full: only an incremental one may continue the chain of the reference snapshot.
    const fs::path previous = options_.backup_type == BackupType::incremental
                                  ? fs::path(reference_snapshot_directory_path())
                                  : fs::path();
    unsigned int backup_type = static_cast<unsigned int>(options_.backup_type);
    read_previous_meta_info_file(context, previous, vk_workmail::keys::info_json, backup_type);
    options_.backup_type = static_cast<int>(backup_type);
    write_meta_info_file(context, fs::path(snapshot_directory_path()) / vk_workmail::keys::info_json);

    const auto start = std::chrono::steady_clock::now();
    grpc_client->run();
    TsLog(TsLogLvl::Info) << "Reception all the data from VK WorkMail took: " << seconds_since(start)
                          << " seconds" << std::endl;

    if (context->get_operation() == vk_workmail::incremental_backup) incremental_by_module = true;
    options_.resource_list_file =
        options_.tmp_operation_directory + "/" + options_.archive_name + list_file_suffix;
    register_work_path_for_termination(options_.resource_list_file);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << prepare_signature << ": Exception occurred while preparing the resource "
                           << quote(options_.resource) << " for backup: " << e.what() << std::endl;
    remove_backup_work_files();
    return false;
  }
  if (add_to_tsfd_list_file(options_.resource_list_file,
                            {{context->get_serializing_path().string(), vk_workmail::keys::data_tree_name}},
                            false))
    return true;
  remove_backup_work_files();
  return false;
}

void TsModuleVkWorkmail::fill_backup_context() {
  context->set_operation(vk_workmail::full_backup);
  context->set_threads_number(backup_threads_number(*this));
  const std::string& resource = options_.resource;
  context->set_domain(get_domain_from_resource(resource));
  context->set_bounds(configured_bounds(resource, config));
  context->set_end_ts(service_time(*grpc_client));
  context->set_serializing_path(data_tree(options_.tmp_operation_directory, resource, context->get_end_ts()));
  register_work_path_for_termination(context->get_serializing_path().string());
  context->set_meta_info_directory(snapshot_directory_path());
  context->set_previous_meta_info_directory(reference_snapshot_directory_path());
  context->set_iterative_settings(batch_settings(*this));
}

bool TsModuleVkWorkmail::release_backup() {
  if (!context) {
    TsLog(TsLogLvl::Warning) << release_signature << ": Context is empty" << std::endl;
    return clean_after_backup();
  }
  try {
    special_files[context->get_serializing_path().string()] = vk_workmail::keys::data_tree_name;
    // No batch is added to an archive that the agent's first run did not make, and nothing of the failed
    // backup is kept.
    if (!backup_made) {
      if (!context->get_iterative_settings().finished) {
        TsLog(TsLogLvl::Warning)
            << release_signature
            << ": The backup run of the agent failed, the remaining users are not fetched" << std::endl;
      }
      remove_backup_work_files();
      return true;
    }
    while (!context->get_iterative_settings().finished) {
      if (termination.terminating()) throw std::runtime_error("the backup is terminated");
      if (!clean_after_backup()) {
        TsLog(TsLogLvl::Error) << release_signature << ": Can't clean data for iteration backup" << std::endl;
        return false;
      }
      // The agent is handed the tree even when this batch makes no user directory in it.
      fs::create_directories(context->get_serializing_path());
      const auto start = std::chrono::steady_clock::now();
      grpc_client->run();
      TsLog(TsLogLvl::Info) << "Next iteration step. Reception the data from VK WorkMail took: "
                            << seconds_since(start) << " seconds" << std::endl;
      if (termination.terminating()) throw std::runtime_error("the backup is terminated");
      if (!append_some_special()) {
        TsLog(TsLogLvl::Error) << release_signature << ": Failed to append data to existing archive"
                               << std::endl;
        remove_backup_work_files();
        return false;
      }
    }
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << release_signature
                           << ": Exception occurred while releasing resource after backup, the resource "
                           << quote(options_.resource) << ": " << e.what() << std::endl;
    remove_backup_work_files();
    return false;
  }
  if (context->get_user_failed()) set_defect_flag(true);
  return clean_after_backup();
}

bool TsModuleVkWorkmail::clean_after_backup() const {
  std::string failure;
  try {
    if (!options_.resource_list_file.empty()) fs::remove_all(options_.resource_list_file);
    // The removal is the kernel's work on many files: it gets the processors, the walk being over.
    if (context && !context->get_serializing_path().empty()) {
      const auto removed = voduvuva_common::remove_tree(context->get_serializing_path().string(), 0);
      if (!removed) failure = removed.status().describe();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) return true;
  TsLog(TsLogLvl::Error) << clean_signature
                         << ": Exception occurred while clean resource after backup the resource "
                         << quote(options_.resource) << ": " << failure << std::endl;
  return false;
}

void TsModuleVkWorkmail::remove_backup_work_files() {
  clean_after_backup();
  boost::system::error_code error;
  fs::remove_all(snapshot_directory_path(), error);
  if (error) {
    TsLog(TsLogLvl::Error) << "void TsModuleVkWorkmail::remove_backup_work_files()"
                           << ": Can't remove the meta information directory "
                           << quote(snapshot_directory_path()) << ": " << error.message() << std::endl;
  }
  remove_packed_snapshot_file();
  remove_reference_snapshot_directory();
}
