#pragma once
// The backup system's host-wide settings file (ts_paths::system_config_path()): the path of the system's
// log file and the database connection settings. And the per-task files in ts_paths::tasks_dir().
//
// A settings line is read with its tabs taken as blanks and trimmed; empty lines and lines beginning with
// "#" are skipped; "key value" sets key to everything after the first blank; the last line of a key wins.
// A password may be stored as "crypted " followed by its machine-bound encrypted form.
#include <memory>
#include <string>
#include <unordered_map>

// Database authentication record.
struct ts_auth {
  ts_auth(const std::string& auth_host, const std::string& auth_port, const std::string& auth_dbname,
          const std::string& auth_connection_user)
      : host(auth_host), port(auth_port), dbname(auth_dbname), connection_user(auth_connection_user) {}

  std::string primary_server;
  std::string secondary_server;
  std::string user;
  std::string password;
  bool flag = false;
  std::string host;
  std::string port;
  std::string dbname;
  std::string connection_user;
};

namespace ts_utils_common {

// The "logfile" setting, else ts_paths::system_log_path(). Ends the process with status 1 (after a line
// on standard error) when the settings file cannot be opened.
std::string get_log_file_path();

}  // namespace ts_utils_common

namespace voduvuva_common {

struct database_setting {
  std::string key;  // the setting's name followed by one blank
  std::string value;
  bool required;
};

// Ids of the database settings.
namespace database_setting_id {
inline constexpr int who_is_primary_server = 0;
inline constexpr int who_is_secondary_server = 1;
inline constexpr int dbname = 2;
inline constexpr int user = 3;
inline constexpr int password = 4;
inline constexpr int host = 5;
inline constexpr int sslmode = 6;
inline constexpr int sslrootcert = 7;
inline constexpr int sslcert = 8;
inline constexpr int sslkey = 9;
inline constexpr int port = 10;
}  // namespace database_setting_id

using database_settings = std::unordered_map<int, database_setting>;

// The eleven entries with empty values; dbname, user, password, host and port are required.
database_settings make_database_settings();
// The settings from the settings file, the password decrypted when it is stored encrypted. Throws
// ts_config::WrongConfigException when the file cannot be opened or a required setting is empty.
database_settings read_database_settings();

// " sslmode='...'" with the sslrootcert, sslcert and sslkey that are set; empty without sslmode.
std::string make_ssl_options(const database_settings& settings);
// "dbname='...' user='...' password='...' host=... port=..." and the SSL options.
std::string make_connection_string(const database_settings& settings);
std::string make_connection_string();
// With user and password in place of those of the file (the file must still hold both).
std::string make_connection_string(const std::string& user, const std::string& password);
// Also replaces auth by a record of the settings.
std::string make_connection_string(std::shared_ptr<ts_auth>& auth);

// ts_paths::tasks_dir() + "/" + name.
std::string task_file_path(const std::string& name);
// Writes text and a line end to the task file name (created owner-only), creating the task directory
// when it is missing. A name that is not one plain file name is refused. Failures give a Warning line.
void write_task_file(const std::string& text, const std::string& name);
// Removes the task file name when it exists; failures and refused names give a Warning line.
void delete_secret(const std::string& name);

}  // namespace voduvuva_common
