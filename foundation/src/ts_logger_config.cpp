/*
 * Loads and saves the logger settings and rebuilds the default destinations from them.
 * load_logger_config and save_logger_config put the values in force and then call
 * apply_logger_destinations, which waits for lines in flight and lets sync_default_loggers edit
 * the list. A rebuild that cannot run is marked pending, and later calls of init_logger_config try
 * it again through retry_pending_apply. The logger mutex has to be recursive, since loading and
 * saving hold it while the rebuild locks it again.
 */
#include "ts_include/ts_logger_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <iostream>
#include <thread>

#include "ts_include/ts_config.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_validators.h"
#include "ts_log_internal.h"
#include "ts_text_trim.h"

namespace {

// Settings of this unit; the others live with the line (mask) and with the destinations.
struct ConfigSettings {
  std::atomic<bool> log_locally{true};
  std::atomic<std::uint8_t> destination_type{LogDestinationType::Local};
};

ConfigSettings& settings() {
  static ConfigSettings* instance = new ConfigSettings;
  return *instance;
}

// Position is the destination code minus one, so the order must follow codes 1 to 4. The names are
// also the values of "type" in the configuration file, so renaming one makes existing files
// unreadable for that key.
const char* const destination_names[] = {"Local", "LocalSysLog", "RemoteSysLog", "RemoteServer"};

// Parsing stops at the first character that is not a digit: "12MB" gives 12, and text without a
// leading number gives 0.
std::uint64_t to_unsigned(const std::string& text) {
  return static_cast<std::uint64_t>(std::strtoumax(text.c_str(), nullptr, 10));
}

// A non-empty run of decimal digits whose value fits an int.
bool parse_port(const std::string& text, int& port) {
  if (text.empty()) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value never grows far enough to overflow long long, however
    // long the text is.
    if (value > INT_MAX) return false;
  }
  // Assigned only on success, so the caller's port survives empty or malformed text.
  port = static_cast<int>(value);
  return true;
}

// True for anything stat can reach, a directory included; false also when the path cannot be
// examined.
bool file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// ---- names of the two enumerations -------------------------------------------------------------------

std::string log_destination_type_to_string(std::uint8_t value) {
  if (value >= 1 && value <= 4) return destination_names[value - 1];
  return "UNKNOWN";
}

bool log_destination_type_from_string(const std::string& text, std::uint8_t& value) {
  for (std::uint8_t code = 1; code <= 4; ++code) {
    if (text == destination_names[code - 1]) {
      value = code;
      return true;
    }
  }
  // The output is overwritten on failure too, so a caller that wants to keep its current value
  // must pass a temporary.
  value = LogDestinationType::Unknown;
  return false;
}

std::string log_destination_type_list() {
  std::string result;
  for (const char* name : destination_names) {
    if (!result.empty()) result += ", ";
    result += name;
  }
  return result;
}

std::string syslog_connection_type_to_string(std::uint8_t value) {
  if (value == SyslogConnectionType::TCP) return "TCP";
  if (value == SyslogConnectionType::UDP) return "UDP";
  return "UNKNOWN";
}

bool syslog_connection_type_from_string(const std::string& text, std::uint8_t& value) {
  if (text == "TCP") {
    value = SyslogConnectionType::TCP;
    return true;
  }
  if (text == "UDP") {
    value = SyslogConnectionType::UDP;
    return true;
  }
  value = SyslogConnectionType::Unknown;
  return false;
}

std::string syslog_connection_type_list() {
  return "TCP, UDP";
}

// ---- sizes and settings ----------------------------------------------------------------------------

std::uint64_t kb_to_bytes(std::uint64_t kilobytes) {
  return kilobytes << 10;
}
std::uint64_t mb_to_bytes(std::uint64_t megabytes) {
  // kb_to_bytes(1024) is 1048576, so 10 megabytes give 10485760 bytes.
  return megabytes * kb_to_bytes(1024);
}

void set_log_file_max_size(std::uint64_t megabytes) {
  TsDestination::set_log_file_max_size_bytes(megabytes * mb_to_bytes(1));
}

std::uint64_t set_log_file_max_rotate(std::uint64_t count) {
  TsDestination::set_log_file_max_rotate_count(count);
  return count;
}

bool log_locally() {
  return settings().log_locally.load();
}
std::uint8_t logger_destination_type() {
  return settings().destination_type.load();
}

// ---- the file --------------------------------------------------------------------------------------

void TsLog::init_logger_config() {
  // Only the call that finds the flag set loads the file. The flag is cleared before loading
  // starts, so calls arriving meanwhile do not load it again.
  bool was_pending = false;
  {
    std::lock_guard<std::recursive_mutex> lock(ts_log_state::logger_mutex());
    was_pending = ts_log_detail::take_config_pending();
  }
  if (!was_pending) {
    ts_log_detail::retry_pending_apply();
    return;
  }
  // A missing file and a failed load end the same way: defaults of level Info, 1 MB and 10
  // rotations are put in force and written to the file.
  if (!file_exists(ts_paths::logger_config_path()) || !load_logger_config()) {
    write_default_logger_config(TsLogLvl::Info, 1, 10);
  }
}

bool load_logger_config() {
  std::lock_guard<std::recursive_mutex> lock(ts_log_state::logger_mutex());
  try {
    ts_config::ConfigFile file(ts_paths::logger_config_path());
    // The three basic values are read before any setting is changed, so an exception from one of
    // them leaves the settings as they were.
    const std::string level_text = file.get("log_level");
    const std::string size_text = file.get("log_file_max_size");
    const std::string rotate_text = file.get("log_file_max_rotate");

    int level = TsLogLvl::Info;
    if (!log_level_from_string(ts_text::trim(level_text), level)) level = TsLogLvl::Info;
    ts_log_state::set_log_level_mask(log_level_to_mask(level));
    set_log_file_max_size(to_unsigned(size_text));
    set_log_file_max_rotate(to_unsigned(rotate_text));

    // From here on keys are optional: an absent one keeps the setting already in force.
    if (file.has("log_locally"))
      settings().log_locally = voduvuva_common::is_true_string(file.get("log_locally"));
    if (file.has("type")) {
      // Converted into a temporary because a failed conversion stores Unknown, which must not
      // replace the current type.
      std::uint8_t type = 0;
      if (log_destination_type_from_string(file.get("type"), type)) settings().destination_type = type;
    }
    // Starts from the address in force, so a missing or invalid host, port or connection type
    // keeps its old value while the others still change.
    std::string host = TsDestination::syslog_host();
    int port = TsDestination::syslog_port();
    std::uint8_t connection = TsDestination::syslog_connection_type();
    if (file.has("syslog_host")) {
      const std::string value = file.get("syslog_host");
      if (ts_utils_common::is_valid_hostname(value) || ts_utils_common::is_valid_ip_address(value))
        host = value;
    }
    if (file.has("syslog_port")) parse_port(file.get("syslog_port"), port);
    if (file.has("syslog_connection_type")) {
      std::uint8_t value = 0;
      if (syslog_connection_type_from_string(file.get("syslog_connection_type"), value)) connection = value;
    }
    TsDestination::set_remote_syslog_address(host, port, connection);
  } catch (const ts_config::VariableAbsentException& e) {
    std::cerr << "Warning: TsLogStream config variable is absent: " << e.what() << std::endl;
    return false;
  } catch (const ts_config::WrongConfigException& e) {
    std::cerr << "Warning: TsLogStream config file is absent: " << e.what() << std::endl;
    return false;
  }
  // The result is not passed on: a postponed rebuild still counts as a successful load, because
  // the settings are already in force.
  apply_logger_destinations();
  return true;
}

void save_logger_config(int level, unsigned long max_size_mb, unsigned long max_rotate, bool locally,
                        std::uint8_t type, const std::string& host, int port, std::uint8_t connection_type,
                        const std::string& server_target) {
  std::lock_guard<std::recursive_mutex> lock(ts_log_state::logger_mutex());
  ts_log_state::set_log_level_mask(log_level_to_mask(level));
  set_log_file_max_size(max_size_mb);
  set_log_file_max_rotate(max_rotate);
  settings().log_locally = locally;
  settings().destination_type = type;
  TsDestination::set_remote_syslog_address(host, port, connection_type);
  TsDestination::set_server_log_target(server_target);

  ts_config::ConfigFile file;
  // Keys and value spellings written below must stay those that load_logger_config reads, or a
  // saved file will not load back.
  file.add_comment("Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4");
  file.set("log_level", log_level_to_string(level));
  file.add_comment("Maximum size of log file in Mb");
  file.set("log_file_max_size", std::to_string(max_size_mb));
  file.add_comment("Number of stored log file rotations, log file itself is not included");
  file.set("log_file_max_rotate", std::to_string(max_rotate));
  file.add_comment("Indicates if local logging is required: true, false");
  file.set("log_locally", voduvuva_common::bool_to_string(locally));
  file.add_comment("Where logs are delivered: " + log_destination_type_list());
  file.set("type", log_destination_type_to_string(type));
  file.add_comment("Remote syslog server host name or IP.");
  file.set("syslog_host", host);
  file.add_comment("Remote syslog server port.");
  file.set("syslog_port", std::to_string(port));
  file.add_comment("Type of connection to remote syslog server: " + syslog_connection_type_list());
  file.set("syslog_connection_type", syslog_connection_type_to_string(connection_type));
  // A failed write leaves the settings in force all the same.
  file.write(ts_paths::logger_config_path());

  apply_logger_destinations();
}

void write_default_logger_config(int level, unsigned long max_size_mb, unsigned long max_rotate) {
  // Local logging and type Local both ask for the file destination; the set of wanted kinds merges
  // them into one.
  save_logger_config(level, max_size_mb, max_rotate, true, LogDestinationType::Local, std::string(), 0,
                     SyslogConnectionType::TCP, std::string());
}

// ---- the default destination list ------------------------------------------------------------------

bool apply_logger_destinations() {
  std::lock_guard<std::recursive_mutex> lock(ts_log_state::logger_mutex());
  // Logging is switched off first so that the count of lines in flight can fall to zero. The wait
  // is at most 30 steps of 100 ms, about 3 seconds, with the mutex held throughout.
  disable_logging();
  for (int i = 0; i < 30 && ts_log_state::lines_in_flight() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ts_log_state::lines_in_flight() != 0) {
    // The list may not change under lines still being written. Logging goes on with the destinations
    // it has, and a later line rebuilds the list once no line is in flight.
    ts_log_detail::set_apply_pending(true);
    enable_logging();
    std::cerr << "Warning: TsLogStream destinations are not rebuilt yet: log lines are still being written"
              << std::endl;
    return false;
  }
  TsDestination::drop_syslog_logger();
  TsDestination::drop_remote_syslog_logger();

  // A set, because both settings may ask for File. Local logging with type RemoteSysLog gives File
  // and RemoteSyslog; type Local gives File even when log_locally is false.
  std::unordered_set<std::uint8_t> wanted;
  if (settings().log_locally) wanted.insert(TsDestination::File);
  switch (settings().destination_type.load()) {
    case LogDestinationType::Local:
      wanted.insert(TsDestination::File);
      break;
    case LogDestinationType::LocalSysLog:
      wanted.insert(TsDestination::Syslog);
      break;
    case LogDestinationType::RemoteSysLog:
      wanted.insert(TsDestination::RemoteSyslog);
      break;
    case LogDestinationType::RemoteServer:
      wanted.insert(TsDestination::Server);
      break;
    default:
      // An unknown type adds nothing, so without local logging the default list ends up empty.
      break;
  }
  sync_default_loggers(wanted, ts_log_detail::default_loggers(), false);
  // Cleared only after the list is complete, and before logging resumes, so new lines do not
  // trigger another rebuild.
  ts_log_detail::set_apply_pending(false);
  enable_logging();
  return true;
}

// Edits the list in place and keeps the objects of kinds that are still wanted. With File and
// Syslog present and File and Server wanted, Syslog is removed, File stays the same object and
// Server is appended. With keep_unwanted set, nothing is removed and only absent kinds are added.
void sync_default_loggers(const std::unordered_set<std::uint8_t>& wanted,
                          std::vector<std::shared_ptr<TsDestination::TsLogger>>& loggers,
                          bool keep_unwanted) {
  if (!keep_unwanted) {
    loggers.erase(std::remove_if(loggers.begin(), loggers.end(),
                                 [&](const std::shared_ptr<TsDestination::TsLogger>& logger) {
                                   // Null entries are removed along with the unwanted kinds.
                                   return !logger || wanted.count(logger->type()) == 0;
                                 }),
                  loggers.end());
  }
  std::vector<std::uint8_t> kinds(wanted.begin(), wanted.end());
  // An unordered set has no dependable order; sorting makes new destinations join the list in
  // ascending order of kind.
  std::sort(kinds.begin(), kinds.end());
  for (std::uint8_t kind : kinds) {
    // Only the kind is compared, so a destination already listed is kept even if its settings have
    // changed.
    const bool present = std::any_of(loggers.begin(), loggers.end(),
                                     [&](const auto& logger) { return logger && logger->type() == kind; });
    if (!present) loggers.push_back(TsDestination::make_logger_by_type(kind));
  }
}

namespace ts_log_detail {

void retry_pending_apply() {
  // Checked without the mutex first, so the usual case of nothing pending costs no locking.
  if (!apply_pending()) return;
  // Only tries the lock, because another thread may hold it for seconds during a rebuild and a
  // logging call should not wait for that.
  std::unique_lock<std::recursive_mutex> lock(ts_log_state::logger_mutex(), std::try_to_lock);
  // The pending flag is read again because another thread may have finished the rebuild before the
  // lock was taken. Lines in flight end the attempt here, which avoids the long wait inside
  // apply_logger_destinations; the flag stays set for a later try.
  if (!lock.owns_lock() || !apply_pending() || ts_log_state::lines_in_flight() != 0) return;
  apply_logger_destinations();
}

}  // namespace ts_log_detail
