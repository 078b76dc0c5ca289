#pragma once
// What every harness shares: a private installation root, log lines that are made but go nowhere,
// standard output sent to /dev/null, the input as a text or as a file, and the module with its
// framework members reachable.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"
#include "vk_workmail_module/module.h"

namespace fuzz {

// Takes each line and drops it: the lines are made as in a run, so their making is exercised too.
class DiscardLogger : public TsDestination::TsLogger {
 public:
  DiscardLogger() : TsLogger(TsDestination::Server) {}

 protected:
  int write_log_impl(const ts_unistring_t&) override { return 0; }
};

// The installation root of this process, made on first use and removed at exit.
inline const std::string& root() {
  static const std::string path = [] {
    std::string pattern = (boost::filesystem::temp_directory_path() / "voduvuva-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    for (const char* sub : {"etc", "log", "keys", "var/tasks"})
      boost::filesystem::create_directories(pattern + "/" + sub);
    ::setenv(ts_paths::root_variable, pattern.c_str(), 1);
    std::atexit([] {
      boost::system::error_code ignored;
      boost::filesystem::remove_all(ts_paths::root(), ignored);
    });
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    TsLog::init_logger_config();
    TsLogStream::set_default_loggers(std::make_unique<DiscardLogger>());
    ts_log_state::set_log_level_mask(TsLogLvl::DebugMask);
    return pattern;
  }();
  return path;
}

inline std::string text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) std::abort();
}

// The WorkMail module with the framework's members that the harnesses fill or look at.
class Module : public TsModuleVkWorkmail {
 public:
  Module() : TsModuleVkWorkmail(TsModuleOptions()) {}
  using TsModuleUniversal::options_;
};

}  // namespace fuzz
