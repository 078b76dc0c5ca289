#pragma once
// The logger configuration file (<root>/etc/ts_logger.config): level mask, size limit and number of
// rotated copies of log files, and the kinds of destination that make up the default destination list.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ts_include/ts_log.h"

namespace LogDestinationType {
enum Value : std::uint8_t { Local = 1, LocalSysLog = 2, RemoteSysLog = 3, RemoteServer = 4, Unknown = 5 };
}

namespace SyslogConnectionType {
enum Value : std::uint8_t { TCP = 1, UDP = 2, Unknown = 3 };
}

std::string log_destination_type_to_string(std::uint8_t value);
bool log_destination_type_from_string(const std::string& text, std::uint8_t& value);
std::string log_destination_type_list();
std::string syslog_connection_type_to_string(std::uint8_t value);
bool syslog_connection_type_from_string(const std::string& text, std::uint8_t& value);
std::string syslog_connection_type_list();

std::uint64_t kb_to_bytes(std::uint64_t kilobytes);
std::uint64_t mb_to_bytes(std::uint64_t megabytes);
void set_log_file_max_size(std::uint64_t megabytes);
std::uint64_t set_log_file_max_rotate(std::uint64_t count);

// Settings that choose the default destinations.
bool log_locally();
std::uint8_t logger_destination_type();

// Reads the file into the settings and applies them; false when the file or a required key is missing.
bool load_logger_config();
// Sets every setting, rewrites the file and applies.
void save_logger_config(int level, unsigned long max_size_mb, unsigned long max_rotate, bool log_locally,
                        std::uint8_t type, const std::string& syslog_host, int syslog_port,
                        std::uint8_t connection_type, const std::string& server_target);
void write_default_logger_config(int level, unsigned long max_size_mb, unsigned long max_rotate);
// Rebuilds the default destination list from the settings; false when lines in flight did not finish
// in time (the list then stays as it was and the rebuild is tried again by a later line).
bool apply_logger_destinations();
void sync_default_loggers(const std::unordered_set<std::uint8_t>& wanted,
                          std::vector<std::shared_ptr<TsDestination::TsLogger>>& loggers, bool keep_unwanted);
