/*
 * Turns the settings file into a log path, database settings and connection strings, and writes or
 * deletes task files. Both readers get their lines from read_setting_lines; the table of
 * make_database_settings is filled by read_database_settings and then joined into a string by
 * make_connection_string. The settings are not cached: each reading opens the file again. Trouble
 * with task files is only logged, while an unreadable settings file or a missing required setting
 * is thrown, except that get_log_file_path ends the process.
 */
#include "ts_include/ts_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "ts_include/ts_config.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_machine_crypt.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_resources.h"
#include "ts_include/ts_safe_values.h"
#include "ts_text_trim.h"

namespace {

namespace id = voduvuva_common::database_setting_id;

// The setting lines of the settings file: tabs taken as blanks, trimmed, without empty and comment
// lines. False when the file cannot be opened.
bool read_setting_lines(const std::string& path, std::vector<std::string>& lines) {
  std::ifstream file(path);
  if (!file.is_open()) return false;
  for (std::string line; std::getline(file, line);) {
    // The keys end in a blank, so a key followed by a tab would match nothing without this step.
    std::replace(line.begin(), line.end(), '\t', ' ');
    line = ts_text::trim(line);
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
  return true;
}

// A text shorter than the prefix is simply no match, since compare cuts the length to what is
// there.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A setting that is not in the table makes at() throw, so the settings must come from
// make_database_settings or hold every id that is asked for.
const std::string& value_of(const voduvuva_common::database_settings& settings, int setting) {
  return settings.at(setting).value;
}

}  // namespace

namespace ts_utils_common {

std::string get_log_file_path() {
  const std::string path = ts_paths::system_config_path();
  std::vector<std::string> lines;
  if (!read_setting_lines(path, lines)) {
    std::cerr << "Can't open config file: " << path << std::endl;
    // Ends the whole process, so no caller can handle this case; read_database_settings throws
    // instead.
    std::exit(1);
  }
  static const std::string key = "logfile ";
  std::string result;
  // The last match wins: after "logfile /a" and "logfile /b" the result is /b. A bare "logfile"
  // has lost its trailing blank to the trimming, does not match, and leaves the default path in
  // force.
  for (const std::string& line : lines)
    if (starts_with(line, key)) result = line.substr(key.size());
  return result.empty() ? ts_paths::system_log_path() : result;
}

}  // namespace ts_utils_common

namespace voduvuva_common {

// Each entry holds the key, an empty value and whether the setting is required. The blank at the
// end of a key is part of the match: it keeps "user " from taking a line such as "username x". A
// new entry is picked up by the reading loop without further change.
database_settings make_database_settings() {
  return {
      {id::who_is_primary_server, {"who-is-primary-server ", "", false}},
      {id::who_is_secondary_server, {"who-is-secondary-server ", "", false}},
      {id::dbname, {"dbname ", "", true}},
      {id::user, {"user ", "", true}},
      {id::password, {"password ", "", true}},
      {id::host, {"host ", "", true}},
      {id::sslmode, {"sslmode ", "", false}},
      {id::sslrootcert, {"sslrootcert ", "", false}},
      {id::sslcert, {"sslcert ", "", false}},
      {id::sslkey, {"sslkey ", "", false}},
      {id::port, {"port ", "", true}},
  };
}

database_settings read_database_settings() {
  database_settings settings = make_database_settings();
  const std::string path = ts_paths::system_config_path();
  std::vector<std::string> lines;
  if (!read_setting_lines(path, lines))
    throw ts_config::WrongConfigException("Can't open config file: " + path);
  static const std::string encrypted = "crypted ";
  for (const std::string& line : lines) {
    for (auto& [setting, entry] : settings) {
      // Lines that match no key are passed over without a message, and a repeated key overwrites
      // the earlier value.
      if (!starts_with(line, entry.key)) continue;
      std::string value = line.substr(entry.key.size());
      // Only the password may carry this marker. "password crypted abc" gives "crypted abc", then
      // "abc", which goes to decrypt_secret; the same word in front of a user name stays part of
      // the name.
      if (setting == id::password && starts_with(value, encrypted)) {
        value.erase(0, encrypted.size());
        decrypt_secret(value);
      }
      entry.value = value;
    }
  }
  // The order decides which setting is named when several are missing: port is reported before
  // host. The required flag takes effect only for the ids listed here, so a newly required setting
  // must be added to this list as well as flagged in the table.
  for (const int setting : {id::port, id::host, id::password, id::user, id::dbname}) {
    const database_setting& entry = settings.at(setting);
    if (entry.required && entry.value.empty())
      throw ts_config::WrongConfigException("No " + entry.key + " in config file");
  }
  return settings;
}

std::string make_ssl_options(const database_settings& settings) {
  const std::string& mode = value_of(settings, id::sslmode);
  // Without sslmode the certificate and key settings are dropped, even when the file gives them.
  if (mode.empty()) return std::string();
  // Each option starts with a blank, so the result can be appended straight after the port.
  std::string options = " sslmode=" + single_quote(mode);
  for (const auto& [setting, name] : {std::pair<int, const char*>{id::sslrootcert, " sslrootcert="},
                                      {id::sslcert, " sslcert="},
                                      {id::sslkey, " sslkey="}}) {
    const std::string& value = value_of(settings, setting);
    if (!value.empty()) options += name + single_quote(value);
  }
  return options;
}

std::string make_connection_string(const database_settings& settings) {
  return "dbname=" + single_quote(value_of(settings, id::dbname)) +
         " user=" + single_quote(value_of(settings, id::user)) +
         " password=" + single_quote(value_of(settings, id::password)) +
         " host=" + value_of(settings, id::host) + " port=" + value_of(settings, id::port) +
         make_ssl_options(settings);
}

std::string make_connection_string() {
  return make_connection_string(read_database_settings());
}

std::string make_connection_string(const std::string& user, const std::string& password) {
  database_settings settings = read_database_settings();
  // The values are replaced after the reading, so the file must still name a user and a password
  // or the reading throws first. The password given here is used as it stands, without the
  // "crypted " handling.
  settings[id::user] = {"user ", user, true};
  settings[id::password] = {"password ", password, true};
  return make_connection_string(settings);
}

std::string make_connection_string(std::shared_ptr<ts_auth>& auth) {
  const database_settings settings = read_database_settings();
  // The caller's pointer gets a new object whatever it held before, filled from the same reading
  // as the returned string. When the reading throws, the pointer is left as it was.
  auth = std::make_shared<ts_auth>(value_of(settings, id::host), value_of(settings, id::port),
                                   value_of(settings, id::dbname), value_of(settings, id::user));
  auth->user = value_of(settings, id::user);
  auth->primary_server = value_of(settings, id::who_is_primary_server);
  auth->secondary_server = value_of(settings, id::who_is_secondary_server);
  auth->password = value_of(settings, id::password);
  return make_connection_string(settings);
}

std::string task_file_path(const std::string& name) {
  return ts_paths::tasks_dir() + "/" + name;
}

void write_task_file(const std::string& text, const std::string& name) {
  const std::string path = task_file_path(name);
  // The path above was joined before this check, but serves only the warning until the name has
  // passed. A name with a slash or ".." could otherwise lead out of the tasks directory.
  if (!ts_safe::is_single_path_component(name)) {
    TsLog(TsLogLvl::Warning) << "Can't create the file: " << path
                             << " (a task-file name is one plain file name)" << std::endl;
    return;
  }
  boost::system::error_code ignored;  // a directory that cannot be made shows when the file cannot be
  boost::filesystem::create_directories(ts_paths::tasks_dir(), ignored);
  // Task files carry secrets: readable by their owner only, also when an existing file was wider, and
  // never written through a symbolic link put at the name.
  ts_resources::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    TsLog(TsLogLvl::Warning) << "Can't create the file: " << path << std::endl;
    return;
  }
  const std::string content = text + "\n";
  // The mode given to open counts only for a file that open creates, so an existing file is
  // narrowed here. The order matters: when fchmod fails, && skips the write and no text reaches
  // the file.
  bool written =
      fchmod(fd.get(), 0600) == 0 && ts_resources::write_all(fd.get(), content.data(), content.size()) == 0;
  // close stands first so that it runs even after a failed write; its own result counts too,
  // because some file systems report a write error only then.
  written = fd.close() && written;
  if (!written) {
    // A task file that does not hold the whole text is worse than none.
    unlink(path.c_str());
    TsLog(TsLogLvl::Warning) << "Can't write the file: " << path << std::endl;
  }
}

void delete_secret(const std::string& name) {
  static const char* const signature = "void voduvuva_common::delete_secret(const string&)";
  if (!ts_safe::is_single_path_component(name)) {
    TsLog(TsLogLvl::Warning) << signature << ": " << quote(name) << " is not a plain file name" << std::endl;
    return;
  }
  try {
    const boost::filesystem::path path = task_file_path(name);
    // A file that is already gone is no error and leaves no log line.
    if (boost::filesystem::exists(path)) boost::filesystem::remove(path);
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Warning) << signature << ": " << error.what() << std::endl;
  }
}

}  // namespace voduvuva_common
