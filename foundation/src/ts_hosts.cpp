/*
 * Looks up names: aliases in a hosts file, addresses and services through the system resolver, and
 * the server's process id in a lock file. The hosts file path and the lock directory are
 * process-wide settings guarded by one mutex; readers take a copy, so a change made during a
 * lookup affects only later ones. The alias tests build on get_aliases_by_host, and the host and
 * service checks on the two resolve helpers. Failures are mostly logged and turned into false, -1
 * or an empty optional.
 */
#include "ts_include/ts_hosts.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_machine_crypt.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_resources.h"
#include "ts_include/ts_version.h"
#include "ts_text_trim.h"

namespace {

using tcp = boost::asio::ip::tcp;

std::mutex seam_mutex;
std::string hosts_file = "/etc/hosts";
std::string lock_directory = "/tmp";

// The reference is bound before the lock but read only under it, and the copy returned stays valid
// after another thread replaces the setting.
std::string read_seam(const std::string& value) {
  std::lock_guard<std::mutex> lock(seam_mutex);
  return value;
}

// Returns the former value from within the same lock, so a caller can put it back later.
std::string replace_seam(std::string& value, const std::string& replacement) {
  std::lock_guard<std::mutex> lock(seam_mutex);
  std::string before = value;
  value = replacement;
  return before;
}

// TCP stream addresses of any family for host and service, with no flags. Throws on failure.
tcp::resolver::results_type resolve(const std::string& host, const std::string& service) {
  // The context is needed only during the call, since the results keep their own storage and can
  // outlive it.
  boost::asio::io_context context;
  tcp::resolver resolver(context);
  return resolver.resolve(host, service, tcp::resolver::flags());
}

// Reports a failed lookup in error instead of throwing, for callers that treat it as an ordinary
// answer.
tcp::resolver::results_type resolve(const std::string& host, const std::string& service,
                                    boost::system::error_code& error) {
  boost::asio::io_context context;
  tcp::resolver resolver(context);
  return resolver.resolve(host, service, tcp::resolver::flags(), error);
}

// The fields of a hosts-file line: split at runs of white space.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < line.size();) {
    if (ts_text::is_space(line[start])) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < line.size() && !ts_text::is_space(line[end])) ++end;
    fields.push_back(line.substr(start, end - start));
    start = end;
  }
  return fields;
}

}  // namespace

namespace ts_utils_common {

const std::string any_ipv4_address = "0.0.0.0";
const std::string any_ipv6_address = "::";

namespace hosts {

std::string hosts_file_path() {
  return read_seam(hosts_file);
}

std::string set_hosts_file_path(const std::string& path) {
  return replace_seam(hosts_file, path);
}

boost::optional<std::vector<std::string>> get_aliases_by_host(const std::string& host) {
  static const char* const signature =
      "boost::optional<std::vector<std::__cxx11::basic_string<char> > > "
      "ts_utils_common::hosts::get_aliases_by_host(const string&)";
  const std::string path = hosts_file_path();
  try {
    std::ifstream file(path);
    if (!file.is_open()) {
      const int error = errno;
      TsLog(TsLogLvl::Error) << signature << " : Could not open file: " << single_quote(path)
                             << ", reason : " << voduvuva_common::strerror_string(error) << std::endl;
      return boost::none;
    }
    std::vector<std::string> aliases;
    for (std::string line; std::getline(file, line);) {
      if (!line.empty() && line[0] == '#') continue;
      // Cuts a comment at the end of the line; without a '#' the search gives npos and the whole
      // line stays.
      line = ts_text::trim(line.substr(0, line.find('#')));
      if (line.empty()) continue;
      const std::vector<std::string> fields = fields_of(line);
      // The search starts at the second field because the first is the address, so passing an
      // address as host matches nothing there. Names are compared with case.
      if (fields.size() < 2 || std::find(fields.begin() + 1, fields.end(), host) == fields.end()) continue;
      for (auto name = fields.begin() + 1; name != fields.end(); ++name)
        if (*name != host) aliases.push_back(*name);
    }
    // Reaching the end of the file also stops getline, but only a real read error sets bad.
    if (file.bad()) {
      // Half a file is no answer: the names on the lines not read are unknown.
      const int error = errno;
      TsLog(TsLogLvl::Error) << signature << " : Could not read file: " << single_quote(path)
                             << ", reason : " << voduvuva_common::strerror_string(error) << std::endl;
      return boost::none;
    }
    return aliases;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << " : " << error.what() << std::endl;
  }
  return boost::none;
}

// False when name equals host, as a host is left out of its own aliases, and also false when the
// hosts file can't be read.
bool is_host_alias(const std::string& host, const std::string& name) noexcept {
  try {
    const auto aliases = get_aliases_by_host(host);
    return aliases && std::find(aliases->begin(), aliases->end(), name) != aliases->end();
  } catch (...) {
    return false;
  }
}

// One read of the hosts file serves the whole set, where calling is_host_alias for each name would
// read it again every time.
bool has_alias_in(const std::string& host, const std::unordered_set<std::string>& names) noexcept {
  try {
    const auto aliases = get_aliases_by_host(host);
    return aliases && std::any_of(aliases->begin(), aliases->end(),
                                  [&names](const std::string& alias) { return names.count(alias) != 0; });
  } catch (...) {
    return false;
  }
}

}  // namespace hosts
}  // namespace ts_utils_common

namespace voduvuva_common {

const std::string any_ipv4_address = "0.0.0.0";
const std::string any_ipv6_address = "::";

// Tests only that the URL's host resolves; no connection is made, so true doesn't mean the service
// answers.
bool check_service_availability(const std::string& url) {
  static const char* const signature = "bool voduvuva_common::check_service_availability(const string&)";
  try {
    std::string host;
    if (!get_host_from_url(url, host)) {
      TsLog(TsLogLvl::Error) << signature << ": unable to get hostname from url: " << single_quote(url)
                             << std::endl;
      return false;
    }
    boost::system::error_code error;
    // Only the addresses matter, so a numeric port stands in and no service name has to be known.
    const tcp::resolver::results_type addresses = resolve(host, "0", error);
    if (!error && !addresses.empty()) return true;
    // A lookup can also end without an error and without addresses, so the error text is added
    // only when there is one.
    TsLog line(TsLogLvl::Error);
    line << signature << ": unable to resolve host: " << single_quote(host);
    if (error) line << "; error msg = " << error.message();
    line << std::endl;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": " << error.what() << std::endl;
  }
  return false;
}

// verbose affects only the success message; a failure is logged in either case.
bool resolve_host_name(const std::string& host, const std::string& service, bool verbose) {
  try {
    resolve(host, service);
    if (verbose) TsLog(TsLogLvl::Info) << "Resolving: " << host << " - ok" << std::endl;
    return true;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << "Can't resolve hostname: " << quote(host, '"', '\\') << "."
                           << " You must define it in /etc/hosts or in DNS: " << error.what() << std::endl;
  }
  return false;
}

// Stops at the first service that can't be resolved on this node. An empty list succeeds if the
// node name can be read.
bool check_service_names(const std::vector<std::string>& names) {
  // Declared outside the try block so that the handler can add the failure to the line already
  // begun for the current service.
  std::string message;
  try {
    const std::string node = get_nodename();
    for (const std::string& name : names) {
      message += "Check service " + name + "...";
      resolve(node, name);
      message += " - [ ok ]";
      TsLog(TsLogLvl::Info) << message << std::endl;
      // Without this the next log line would repeat the services already checked.
      message.clear();
    }
    return true;
  } catch (const std::exception& error) {
    message += std::string("[ failed ] (") + error.what() + ")!\n";
    message += "Check /etc/services or run ts_init to make required records in it";
    TsLog(TsLogLvl::Error) << message << std::endl;
  }
  return false;
}

std::string server_lock_directory() {
  return read_seam(lock_directory);
}

std::string set_server_lock_directory(const std::string& directory) {
  return replace_seam(lock_directory, directory);
}

// Returns the process id, or -1 when none can be had. The lock file's name is built from the
// directory, the major and minor version and a key derived from the root path, so it is found only
// if its creator used the same four values.
pid_t get_server_pid_from_lockfile() {
  static const char* const signature = "pid_t voduvuva_common::get_server_pid_from_lockfile()";
  static const char* const name = "get_server_pid_from_lockfile";
  try {
    const key_t key = ftok(ts_paths::root().c_str(), 0);
    const std::string directory = server_lock_directory();
    char path[255];
    const int length = std::snprintf(path, sizeof(path), "%s/Voduvuva-server-%d-%d-%d", directory.c_str(),
                                     static_cast<int>(product_version.major),
                                     static_cast<int>(product_version.minor), static_cast<int>(key));
    if (length < 0) {
      const int error = errno;
      TsLog(TsLogLvl::Error) << name << ": "
                             << "server lock file path creation with"
                             << " format " << single_quote(directory + "/Voduvuva-server-%d-%d-%d")
                             << ", version " << to_string(product_version) << ", key "
                             << single_quote(std::to_string(key)) << ", buffer size " << single_quote("255")
                             << " failed"
                             << " (" << strerror_string(error) << ")." << std::endl;
      return -1;
    }
    // snprintf returns the length the full name needs without its terminator, so 254 just fits in
    // 255 bytes. A name of 260 characters is logged as 255 < 261.
    if (length > 254) {
      // A cut name would be the name of some other file.
      TsLog(TsLogLvl::Warning) << name << ": "
                               << "server lock file path buffer overflow"
                               << " (" << 255 << " < " << length + 1 << ")." << std::endl;
      return -1;
    }
    ts_resources::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    // A lock file that can't be opened gives -1 without a log line, unlike the failures after it.
    if (!fd.valid()) return -1;
    // One byte more than is read and filled with zeros, so strtol finds an end. Ten characters are
    // enough for the largest int, 2147483647.
    char text[11] = {};
    const ssize_t count = read(fd.get(), text, 10);
    const int read_error = errno;
    if (count < 0) {
      TsLog(TsLogLvl::Error) << signature << ": can't read pid from lockfile " << quote(path, '"', '\\')
                             << ". Error: " << strerror_string(read_error) << std::endl;
      return -1;
    }
    if (count == 0) {
      TsLog(TsLogLvl::Error) << signature << ": can't read pid from lockfile " << quote(path, '"', '\\')
                             << ". Lockfile is empty." << std::endl;
      return -1;
    }
    // Only a process id is returned: 0 or a negative number would name process groups to a caller that
    // signals the server.
    char* end = nullptr;
    // strtol sets errno only on overflow and never clears it, so an older ERANGE would otherwise
    // be taken for one.
    errno = 0;
    // Parsing stops at the first character that isn't a digit, so "1234" followed by a newline
    // gives 1234. When there is no number at all, end stays at text.
    const long pid = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || pid <= 0 || pid > INT_MAX) {
      TsLog(TsLogLvl::Error) << signature << ": can't read pid from lockfile " << quote(path, '"', '\\')
                             << ". No process id in it." << std::endl;
      return -1;
    }
    return static_cast<pid_t>(pid);
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": " << error.what() << std::endl;
  }
  return -1;
}

}  // namespace voduvuva_common
