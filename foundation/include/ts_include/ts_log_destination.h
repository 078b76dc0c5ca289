#pragma once
// Log destinations: where the finished text of one log line goes (standard output and error, the local
// syslog, a remote syslog server, an in-memory server buffer, a log file rotated by size).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using ts_unistring_t = std::string;

namespace TsDestination {

enum LoggerType : std::uint8_t {
  Stdout = 0,
  Stderr = 1,
  Syslog = 2,
  RemoteSyslog = 3,
  Server = 4,
  File = 5,
};

// Base of every destination. Each destination serialises its own writes and flushes.
class TsLogger {
 public:
  virtual ~TsLogger() = default;
  TsLogger(const TsLogger&) = delete;
  TsLogger& operator=(const TsLogger&) = delete;

  // Writes one finished line; 0 on success.
  int write_log(const ts_unistring_t& text);
  void flush_log();
  std::uint8_t type() const { return type_; }

 protected:
  explicit TsLogger(std::uint8_t type) : type_(type) {}
  virtual int write_log_impl(const ts_unistring_t& text) = 0;
  virtual void flush_impl() {}

 private:
  std::mutex mutex_;
  std::uint8_t type_;
};

class StdoutLogger : public TsLogger {
 public:
  StdoutLogger() : TsLogger(Stdout) {}

 protected:
  int write_log_impl(const ts_unistring_t& text) override;
};

class StderrLogger : public TsLogger {
 public:
  StderrLogger() : TsLogger(Stderr) {}

 protected:
  int write_log_impl(const ts_unistring_t& text) override;
};

class SyslogLogger : public TsLogger {
 public:
  SyslogLogger() : TsLogger(Syslog) {}

 protected:
  int write_log_impl(const ts_unistring_t& text) override;
};

class RemoteSyslogLogger : public TsLogger {
 public:
  RemoteSyslogLogger() : TsLogger(RemoteSyslog) {}

 protected:
  int write_log_impl(const ts_unistring_t& text) override;
};

class ServerLogger : public TsLogger {
 public:
  ServerLogger() : TsLogger(Server) {}
  // The text kept since the last flush (lines separated by ":SEPARATE:").
  std::string buffered() const { return buffer; }

 protected:
  int write_log_impl(const ts_unistring_t& text) override;
  void flush_impl() override;

 private:
  std::string buffer;
};

class FileLogger : public TsLogger {
 public:
  explicit FileLogger(const std::string& file_path);
  ~FileLogger() override;
  const std::string& file_path() const { return path; }

 protected:
  int write_log_impl(const ts_unistring_t& text) override;

 private:
  std::string path;
  int slot_;  // in the files that append_line_to_log_files writes to, -1 when they were all taken
};

// Makes one destination of the given kind; FileLogger takes the file's path, the others nothing.
template <typename Kind, typename... Args>
std::unique_ptr<TsLogger> make_logger(Args&&... args) {
  return std::unique_ptr<TsLogger>(new Kind(std::forward<Args>(args)...));
}

// Appends one line (message, which ends with a line end) to the file of every FileLogger that exists,
// behind the time prefix of the other lines, with system calls alone: no lock and no allocation, for a
// line that must reach the log while a thread that will never go on may hold the logger. At most
// max_log_files_written files, each once. False when a file could not be written.
constexpr std::size_t max_log_files_written = 16;
bool append_line_to_log_files(const char* message, std::size_t length);

// 0 stdout, 1 stderr, 2 local syslog, 3 remote syslog, 4 server, 5 the system log file; above 5 stdout.
std::unique_ptr<TsLogger> make_logger_by_type(std::uint8_t code);

// Forget the process-wide syslog connections; the next syslog line makes a new one.
void drop_syslog_logger();
void drop_remote_syslog_logger();

// Process-wide settings of the destinations.
void set_remote_syslog_prefix(const std::string& prefix);
std::string remote_syslog_prefix();
void set_remote_syslog_address(const std::string& host, int port, std::uint8_t connection_type);
std::string syslog_host();
int syslog_port();
std::uint8_t syslog_connection_type();
void set_server_log_target(const std::string& target);
std::string server_log_target();

std::uint64_t log_file_max_size();
void set_log_file_max_size_bytes(std::uint64_t bytes);
std::uint64_t log_file_max_rotate();
void set_log_file_max_rotate_count(std::uint64_t count);

// Size rotation of a log file.
bool is_log_file_too_large(const std::string& path);
// The name a rotation at local time `when` gives the log file: path + ".Y-M-DHh-m-s", plain decimals.
std::string rotated_log_file_name(const std::string& path, const std::tm& when);
// Renames the log file to its rotated name and deletes the oldest rotated files beyond the number kept;
// 0 on success, the system error number when the rename failed.
int rotate_log_file(const std::string& path);
// The rotated files of the log file named `name` in `directory`, oldest first.
std::vector<std::string> list_rotated_log_files(const std::string& directory, const std::string& name);

}  // namespace TsDestination
