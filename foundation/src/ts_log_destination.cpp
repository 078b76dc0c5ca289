#include "ts_include/ts_log_destination.h"

// spdlog.h must come before its network sinks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/sinks/tcp_sink.h>
#include <spdlog/sinks/udp_sink.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "ts_include/ts_paths.h"
#include "ts_include/ts_resources.h"

namespace fs = std::filesystem;

namespace TsDestination {
namespace {

const char* const syslog_logger_name = "Voduvuva_SysLog";

// Process-wide state of the destinations; made on first use and never destroyed.
struct DestinationState {
  std::mutex mutex;  // guards the texts and the syslog holders below
  std::shared_ptr<spdlog::logger> syslog_logger;
  std::shared_ptr<spdlog::logger> remote_syslog_logger;
  // Changes whenever the remote logger is dropped or its address changes, so that a logger whose
  // making began before is not kept.
  std::uint64_t remote_generation = 0;
  // Held while the remote logger is made (which connects to the server); never together with mutex
  // above, so that an unreachable server stalls only the remote destination's own lines.
  std::mutex remote_making;
  std::string remote_syslog_logger_name = "Voduvuva_RSysLog";
  std::string remote_syslog_prefix = "Voduvuva";
  std::string syslog_host;
  int syslog_port = 0;
  std::uint8_t syslog_connection_type = 1;
  std::string server_log_target;
  std::chrono::steady_clock::time_point last_server_flush{};
  std::atomic<std::uint64_t> log_file_max_size{1048576};
  std::atomic<std::uint64_t> log_file_max_rotate{10};
};

DestinationState& dstate() {
  static DestinationState* instance = new DestinationState;
  return *instance;
}

std::string node_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::string();
  return names.nodename;
}

// The UDP sink takes only a dotted IPv4 address: a host name is resolved to one first. A name that does
// not resolve is passed on as it is, and the sink reports it.
std::string udp_address(const std::string& host) {
  in_addr address{};
  if (::inet_aton(host.c_str(), &address) != 0) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return host;
  char text[INET_ADDRSTRLEN] = {};
  const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool converted = ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  return converted ? std::string(text) : host;
}

}  // namespace

int TsLogger::write_log(const ts_unistring_t& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return write_log_impl(text);
}

void TsLogger::flush_log() {
  std::lock_guard<std::mutex> lock(mutex_);
  flush_impl();
}

int StdoutLogger::write_log_impl(const ts_unistring_t& text) {
  std::cout << text;
  return 0;
}

int StderrLogger::write_log_impl(const ts_unistring_t& text) {
  std::cerr << text;
  return 0;
}

int SyslogLogger::write_log_impl(const ts_unistring_t& text) {
  try {
    std::shared_ptr<spdlog::logger> logger;
    {
      DestinationState& s = dstate();
      std::lock_guard<std::mutex> lock(s.mutex);
      if (!s.syslog_logger) {
        auto made = spdlog::syslog_logger_mt(syslog_logger_name, "", 0, LOG_USER, false);
        made->set_level(spdlog::level::info);
        made->set_pattern("%n %v", spdlog::pattern_time_type::local);
        s.syslog_logger = made;
      }
      logger = s.syslog_logger;
    }
    logger->log(spdlog::level::info, spdlog::string_view_t(text));
  } catch (const spdlog::spdlog_ex& e) {
    std::cerr << "SyslogLogger got spdlog exception: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "SyslogLogger got exception: " << e.what() << std::endl;
  }
  return 0;
}

namespace {

struct RemoteAddress {
  std::string host;
  int port = 0;
  std::uint8_t connection_type = 1;
};

// Makes the remote logger and registers it under name; a TCP logger connects here.
std::shared_ptr<spdlog::logger> make_remote_logger(const std::string& name, const RemoteAddress& address) {
  std::shared_ptr<spdlog::logger> made;
  if (address.connection_type == 2) {
    // A port the UDP sink cannot take is refused rather than cut down to another port.
    if (address.port < 0 || address.port > 65535) {
      throw std::out_of_range("remote syslog port out of range: " + std::to_string(address.port));
    }
    spdlog::sinks::udp_sink_config config(udp_address(address.host),
                                          static_cast<std::uint16_t>(address.port));
    made = spdlog::synchronous_factory::create<spdlog::sinks::udp_sink_mt>(name, config);
  } else {
    spdlog::sinks::tcp_sink_config config(address.host, address.port);
    made = spdlog::synchronous_factory::create<spdlog::sinks::tcp_sink_mt>(name, config);
  }
  made->set_level(spdlog::level::info);
  made->set_pattern("%n %v", spdlog::pattern_time_type::local);
  return made;
}

// The process-wide remote logger, made when there is none. The connection is made outside the lock
// of the destination state, which every log line of the process needs.
std::shared_ptr<spdlog::logger> remote_logger() {
  DestinationState& s = dstate();
  std::lock_guard<std::mutex> making(s.remote_making);
  RemoteAddress address;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.remote_syslog_logger) return s.remote_syslog_logger;
    address = RemoteAddress{s.syslog_host, s.syslog_port, s.syslog_connection_type};
    generation = s.remote_generation;
  }
  const std::string name = node_name();
  std::shared_ptr<spdlog::logger> made = make_remote_logger(name, address);
  std::lock_guard<std::mutex> lock(s.mutex);
  if (generation == s.remote_generation) {
    s.remote_syslog_logger_name = name;
    s.remote_syslog_logger = made;
  } else {
    // Dropped or moved to another address meanwhile: this line still goes out, the logger is not kept.
    spdlog::drop(name);
  }
  return made;
}

}  // namespace

int RemoteSyslogLogger::write_log_impl(const ts_unistring_t& text) {
  try {
    const std::shared_ptr<spdlog::logger> logger = remote_logger();
    const std::string message = remote_syslog_prefix() + " " + text;
    logger->log(spdlog::level::info, spdlog::string_view_t(message));
  } catch (const spdlog::spdlog_ex& e) {
    std::cerr << "RemoteSyslogLogger got spdlog exception: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "RemoteSyslogLogger got exception: " << e.what() << std::endl;
  }
  return 0;
}

int ServerLogger::write_log_impl(const ts_unistring_t& text) {
  if (!text.empty() && !server_log_target().empty()) {
    buffer += text;
    buffer += ":SEPARATE:";
  }
  return 0;
}

void ServerLogger::flush_impl() {
  DestinationState& s = dstate();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (now - s.last_server_flush >= std::chrono::seconds(5) && !buffer.empty() &&
      !s.server_log_target.empty()) {
    s.last_server_flush = now;
    buffer.clear();
  }
}

namespace {

// The files of the FileLoggers that exist, for append_line_to_log_files, which reads them without a
// lock. A path once published is never freed, since a line may be written as its logger goes away.
struct LogFileSlot {
  std::atomic<const char*> path{nullptr};
  std::atomic<int> users{0};
};
LogFileSlot log_file_slots[max_log_files_written];
std::mutex log_file_slots_mutex;  // for those who add and drop users, never for the line
// Seconds east of UTC when the last FileLogger was made: the line's time is local as the others are,
// and the time zone cannot be looked up without a lock.
std::atomic<long> local_time_offset{0};

int add_log_file_user(const std::string& path) {
  std::lock_guard<std::mutex> lock(log_file_slots_mutex);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) local_time_offset.store(local.tm_gmtoff);
  int free_slot = -1;
  for (std::size_t index = 0; index < max_log_files_written; ++index) {
    const char* known = log_file_slots[index].path.load();
    if (known != nullptr && path == known) {
      log_file_slots[index].users.fetch_add(1);
      return static_cast<int>(index);
    }
    if (free_slot < 0 && (known == nullptr || log_file_slots[index].users.load() == 0))
      free_slot = static_cast<int>(index);
  }
  if (free_slot < 0) return -1;
  char* copy = ::strdup(path.c_str());
  if (copy == nullptr) return -1;
  // A slot whose loggers are all gone takes the new path; its old one is kept, a line may be reading it.
  static std::vector<const char*>* const retired = new std::vector<const char*>;
  const char* const old = log_file_slots[free_slot].path.exchange(copy);
  if (old != nullptr) retired->push_back(old);
  log_file_slots[free_slot].users.store(1);
  return free_slot;
}

// Writes the decimal number with at least `width` digits; the new end.
char* put_number(char* at, long long number, int width) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count < width) digits[count++] = '0';
  while (count > 0) *at++ = digits[--count];
  return at;
}

// "[YYYY-MM-DD HH:MM:SS] " for the seconds since the epoch, local by the offset; the new end.
char* put_time_prefix(char* at, long long seconds) {
  long long days = seconds / 86400;
  long long in_day = seconds % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  // The civil date of a day count, by eras of 400 years.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long of_era = days - era * 146097;
  const long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  const long long day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long month_index = (5 * day_of_year + 2) / 153;
  const long long day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const long long month = month_index < 10 ? month_index + 3 : month_index - 9;
  const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  *at++ = '[';
  at = put_number(at, year, 4);
  *at++ = '-';
  at = put_number(at, month, 2);
  *at++ = '-';
  at = put_number(at, day, 2);
  *at++ = ' ';
  at = put_number(at, in_day / 3600, 2);
  *at++ = ':';
  at = put_number(at, in_day / 60 % 60, 2);
  *at++ = ':';
  at = put_number(at, in_day % 60, 2);
  *at++ = ']';
  *at++ = ' ';
  return at;
}

}  // namespace

FileLogger::FileLogger(const std::string& file_path)
    : TsLogger(File), path(file_path), slot_(add_log_file_user(file_path)) {}

FileLogger::~FileLogger() {
  if (slot_ < 0) return;
  std::lock_guard<std::mutex> lock(log_file_slots_mutex);
  log_file_slots[slot_].users.fetch_sub(1);
}

bool append_line_to_log_files(const char* message, std::size_t length) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char prefix[64];
  const char* const prefix_end =
      put_time_prefix(prefix, static_cast<long long>(now.tv_sec) + local_time_offset.load());
  const std::size_t prefix_length = static_cast<std::size_t>(prefix_end - prefix);
  bool all = true;
  for (const LogFileSlot& slot : log_file_slots) {
    const char* const path = slot.path.load();
    if (path == nullptr || slot.users.load() <= 0) continue;
    const int file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file < 0) {
      all = false;
      continue;
    }
    // One write for the whole line when it fits, so that it does not mix with a line written meanwhile.
    char line[1024];
    bool written = false;
    if (prefix_length + length <= sizeof line) {
      std::memcpy(line, prefix, prefix_length);
      std::memcpy(line + prefix_length, message, length);
      written = ts_resources::write_all(file, line, prefix_length + length) == 0;
    } else {
      written = ts_resources::write_all(file, prefix, prefix_length) == 0 &&
                ts_resources::write_all(file, message, length) == 0;
    }
    if (::close(file) != 0) written = false;
    all = all && written;
  }
  return all;
}

int FileLogger::write_log_impl(const ts_unistring_t& text) {
  std::error_code error;
  if (fs::exists(path, error) && is_log_file_too_large(path)) {
    const int rotated = rotate_log_file(path);
    if (rotated != 0) return rotated;
  }
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return 1;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  return written && closed ? 0 : 1;
}

std::unique_ptr<TsLogger> make_logger_by_type(std::uint8_t code) {
  switch (code) {
    case Stderr:
      return make_logger<StderrLogger>();
    case Syslog:
      return make_logger<SyslogLogger>();
    case RemoteSyslog:
      return make_logger<RemoteSyslogLogger>();
    case Server:
      return make_logger<ServerLogger>();
    case File:
      return make_logger<FileLogger>(ts_paths::system_log_path());
    default:
      return make_logger<StdoutLogger>();
  }
}

void drop_syslog_logger() {
  DestinationState& s = dstate();
  std::lock_guard<std::mutex> lock(s.mutex);
  spdlog::drop(syslog_logger_name);
  s.syslog_logger.reset();
}

void drop_remote_syslog_logger() {
  DestinationState& s = dstate();
  std::lock_guard<std::mutex> lock(s.mutex);
  spdlog::drop(s.remote_syslog_logger_name);
  s.remote_syslog_logger.reset();
  ++s.remote_generation;
}

void set_remote_syslog_prefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(dstate().mutex);
  dstate().remote_syslog_prefix = prefix;
}

std::string remote_syslog_prefix() {
  std::lock_guard<std::mutex> lock(dstate().mutex);
  return dstate().remote_syslog_prefix;
}

void set_remote_syslog_address(const std::string& host, int port, std::uint8_t connection_type) {
  std::lock_guard<std::mutex> lock(dstate().mutex);
  dstate().syslog_host = host;
  dstate().syslog_port = port;
  dstate().syslog_connection_type = connection_type;
  ++dstate().remote_generation;
}

std::string syslog_host() {
  std::lock_guard<std::mutex> lock(dstate().mutex);
  return dstate().syslog_host;
}

int syslog_port() {
  std::lock_guard<std::mutex> lock(dstate().mutex);
  return dstate().syslog_port;
}

std::uint8_t syslog_connection_type() {
  std::lock_guard<std::mutex> lock(dstate().mutex);
  return dstate().syslog_connection_type;
}

void set_server_log_target(const std::string& target) {
  std::lock_guard<std::mutex> lock(dstate().mutex);
  dstate().server_log_target = target;
}

std::string server_log_target() {
  std::lock_guard<std::mutex> lock(dstate().mutex);
  return dstate().server_log_target;
}

std::uint64_t log_file_max_size() {
  return dstate().log_file_max_size.load();
}
void set_log_file_max_size_bytes(std::uint64_t bytes) {
  dstate().log_file_max_size.store(bytes);
}
std::uint64_t log_file_max_rotate() {
  return dstate().log_file_max_rotate.load();
}
void set_log_file_max_rotate_count(std::uint64_t count) {
  dstate().log_file_max_rotate.store(count);
}

// ---- rotation --------------------------------------------------------------------------------------

bool is_log_file_too_large(const std::string& path) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  if (error) size = std::numeric_limits<std::uintmax_t>::max();
  return size > log_file_max_size();
}

namespace {

// Reads a run of decimal digits at `pos`; false when there is none.
bool read_number(const std::string& text, std::size_t& pos, unsigned long long& number) {
  const std::size_t start = pos;
  number = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    number = number * 10 + static_cast<unsigned long long>(text[pos] - '0');
    ++pos;
  }
  return pos > start && pos - start <= 18;
}

// The time and sequence fields of a rotated name's suffix, ".Y-M-DHh-m-s" with an optional ".N" that
// tells apart several rotations within one second.
using RotationKey = std::tuple<unsigned long long, unsigned long long, unsigned long long, unsigned long long,
                               unsigned long long, unsigned long long, unsigned long long>;

bool parse_rotation_suffix(const std::string& suffix, RotationKey& key) {
  static const char separators[] = {'-', '-', 'H', '-', '-'};
  unsigned long long fields[7] = {0, 0, 0, 0, 0, 0, 0};
  std::size_t pos = 0;
  if (suffix.empty() || suffix[pos++] != '.') return false;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= suffix.size() || suffix[pos] != separators[i - 1]) return false;
      ++pos;
    }
    if (!read_number(suffix, pos, fields[i])) return false;
  }
  if (pos < suffix.size()) {
    if (suffix[pos] != '.') return false;
    ++pos;
    if (!read_number(suffix, pos, fields[6]) || pos != suffix.size()) return false;
  }
  key = RotationKey(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]);
  return true;
}

struct RotatedFile {
  std::string path;
  std::int64_t modified_ns;
  RotationKey key;
};

std::vector<RotatedFile> rotated_files(const std::string& directory, const std::string& name) {
  std::vector<RotatedFile> result;
  std::error_code error;
  if (!fs::is_directory(directory, error)) return result;
  fs::directory_iterator it(directory, error);
  if (error) return result;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string file_name = it->path().filename().string();
    if (file_name.size() <= name.size() || file_name.compare(0, name.size(), name) != 0) continue;
    RotationKey key;
    if (!parse_rotation_suffix(file_name.substr(name.size()), key)) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const std::int64_t modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    result.push_back({it->path().string(), modified, key});
  }
  std::sort(result.begin(), result.end(), [](const RotatedFile& a, const RotatedFile& b) {
    return std::tie(a.modified_ns, a.key) < std::tie(b.modified_ns, b.key);
  });
  return result;
}

// Renames without replacing an existing file; 0, EEXIST or another error number.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // The file system cannot refuse to replace: look first, then rename.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  if (std::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

}  // namespace

std::string rotated_log_file_name(const std::string& path, const std::tm& when) {
  return path + "." + std::to_string(when.tm_year + 1900) + "-" + std::to_string(when.tm_mon + 1) + "-" +
         std::to_string(when.tm_mday) + "H" + std::to_string(when.tm_hour) + "-" +
         std::to_string(when.tm_min) + "-" + std::to_string(when.tm_sec);
}

int rotate_log_file(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string base = rotated_log_file_name(path, local);
  // A rotation within the same second as an earlier one takes the next free sequence number.
  int result = EEXIST;
  for (unsigned long sequence = 0; result == EEXIST && sequence < 1000000; ++sequence) {
    const std::string target = sequence == 0 ? base : base + "." + std::to_string(sequence);
    result = rename_no_replace(path, target);
  }
  if (result != 0) return result;

  const fs::path log_path(path);
  std::string directory = log_path.parent_path().string();
  if (directory.empty()) directory = ".";
  std::vector<RotatedFile> files = rotated_files(directory, log_path.filename().string());
  const std::uint64_t keep = log_file_max_rotate();
  if (files.size() > keep) {
    // Oldest first: everything before the newest `keep` goes.
    const std::size_t surplus = files.size() - static_cast<std::size_t>(keep);
    for (std::size_t i = 0; i < surplus; ++i) {
      std::error_code error;
      fs::remove(files[i].path, error);
    }
  }
  return 0;
}

std::vector<std::string> list_rotated_log_files(const std::string& directory, const std::string& name) {
  std::vector<std::string> result;
  for (const auto& file : rotated_files(directory, name)) result.push_back(file.path);
  return result;
}

}  // namespace TsDestination
