#pragma once
// Questions to the host's name service: the aliases of a host in the hosts file, whether host names and
// service names resolve, and the process id of the backup system's server from its lock file. Every
// resolution asks the system resolver for TCP stream addresses of any family; none connects.
#include <sys/types.h>

#include <boost/optional.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace ts_utils_common {

// The wildcard addresses.
extern const std::string any_ipv4_address;  // "0.0.0.0"
extern const std::string any_ipv6_address;  // "::"

namespace hosts {

// The hosts file read by the alias functions, "/etc/hosts" unless replaced. set_hosts_file_path
// replaces it for the whole process and returns the one in force before.
std::string hosts_file_path();
std::string set_hosts_file_path(const std::string& path);

// The other names of every hosts-file line that lists host among its names, in file order; empty
// optional (and an Error line) when the file cannot be read.
boost::optional<std::vector<std::string>> get_aliases_by_host(const std::string& host);
// Whether name is among the aliases of host; false also when they cannot be read.
bool is_host_alias(const std::string& host, const std::string& name) noexcept;
// Whether one of the aliases of host is in names; false also when they cannot be read.
bool has_alias_in(const std::string& host, const std::unordered_set<std::string>& names) noexcept;

}  // namespace hosts
}  // namespace ts_utils_common

namespace voduvuva_common {

extern const std::string any_ipv4_address;  // "0.0.0.0"
extern const std::string any_ipv6_address;  // "::"

// Whether the host of an "https://" or "http://" URL resolves to at least one address.
bool check_service_availability(const std::string& url);
// Whether host with service (a name or a port number) resolves; Info "Resolving: <host> - ok" when
// verbose.
bool resolve_host_name(const std::string& host, const std::string& service, bool verbose);
// Whether every name is a service of the local node; one Info line per name, an Error line for the
// first unknown one (the rest are not tried).
bool check_service_names(const std::vector<std::string>& names);

// The directory of the server's lock file, "/tmp" unless replaced; set_server_lock_directory replaces
// it for the whole process and returns the one in force before.
std::string server_lock_directory();
std::string set_server_lock_directory(const std::string& directory);
// The process id written in the server's lock file "<directory>/Voduvuva-server-<major>-<minor>-<key>"
// (the product version and the IPC key of the installation root with project 0), or -1.
pid_t get_server_pid_from_lockfile();

}  // namespace voduvuva_common
