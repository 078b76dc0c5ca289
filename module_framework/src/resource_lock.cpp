// The resource lock file: one file per (module, resource) pair in the lock directory, named after a
// keyed digest of the pair, with an exclusive advisory lock on it.
#include "module_framework/resource_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "module_framework/resource_lock_guard.h"
#include "ts_include/ts_digest.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_resources.h"

namespace fs = boost::filesystem;
namespace bip = boost::interprocess;

namespace {

constexpr const char* lock_name_prefix = "Voduvuva_MOD_mutex_";
constexpr std::size_t lock_name_digits = 8;
// How often a lock is taken again after the file at the path turned out to be another one.
constexpr int max_lock_attempts = 64;

[[noreturn]] void throw_system_error() {
  bip::error_info error(bip::system_error_code());
  throw bip::interprocess_exception(error);
}

// After a failed open of the lock file: logs and throws when the failure was a symbolic link at the
// lock path, which is never followed.
void refuse_link(const fs::path& lock_path, const std::string& module, const std::string& resource) {
  if (errno != ELOOP) return;
  TsLog(TsLogLvl::Error) << "lock file " << lock_path << " for module " << quote(module) << " with resource "
                         << quote(resource) << " is a symbolic link: refused" << std::endl;
  throw std::runtime_error("lock file is a symbolic link");
}

// The write lock over the whole file, as boost's file lock takes and gives it back (F_SETLK, F_SETLKW).
struct ::flock whole_file(short type) {
  struct ::flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = 0;
  return region;
}

}  // namespace

// ---- record_file_lock ----

void record_file_lock::lock() {
  struct ::flock region = whole_file(F_WRLCK);
  while (::fcntl(descriptor_.get(), F_SETLKW, &region) != 0) {
    if (errno != EINTR) throw_system_error();
  }
}

bool record_file_lock::try_lock() {
  struct ::flock region = whole_file(F_WRLCK);
  if (::fcntl(descriptor_.get(), F_SETLK, &region) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  throw_system_error();
}

void record_file_lock::unlock() {
  struct ::flock region = whole_file(F_UNLCK);
  if (::fcntl(descriptor_.get(), F_SETLK, &region) != 0) throw_system_error();
}

// ---- resource_file_lock ----

resource_file_lock::resource_file_lock() = default;

resource_file_lock::resource_file_lock(std::string module, std::string resource)
    : module_(std::move(module)), resource_(std::move(resource)) {
  lock_path_ = lock_file_path(make_lock_name(module_, resource_));
  create_lock_file();
  open_lock_file();
}

resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept : resource_file_lock() {
  swap(other);
}

resource_file_lock& resource_file_lock::operator=(resource_file_lock&& other) noexcept {
  swap(other);
  return *this;
}

resource_file_lock::~resource_file_lock() {
  if (resource_.empty() || module_.empty() || lock_path_.empty()) return;
  try {
    if (record_lock_.try_lock()) {
      // The file goes only while it is still the one this object locked: a file that another process
      // made at the path after an earlier removal belongs to that process.
      if (names_locked_file()) {
        TsLog(TsLogLvl::Debug) << "resource_file_lock dtor:"
                               << " module " << quote(module_) << ", resource " << quote(resource_)
                               << ", file lock path " << lock_path_ << " -> try remove..." << std::endl;
        remove_lock_file();
      }
      record_lock_.unlock();
    }
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << "file lock releasing fails (" << error.what() << ")!" << std::endl;
  }
}

bool resource_file_lock::try_lock() {
  for (int attempt = 1;; ++attempt) {
    if (!record_lock_.try_lock()) return false;
    if (names_locked_file()) return true;
    // The last holder removed the file (or it was replaced) after it was opened here: a lock on it
    // keeps nobody out, so the file at the path is opened and locked instead.
    record_lock_.unlock();
    if (attempt == max_lock_attempts) throw std::runtime_error("lock file keeps being replaced");
    create_lock_file();
    open_lock_file();
  }
}

void resource_file_lock::lock() {
  for (int attempt = 1;; ++attempt) {
    record_lock_.lock();
    if (names_locked_file()) return;
    record_lock_.unlock();
    if (attempt == max_lock_attempts) throw std::runtime_error("lock file keeps being replaced");
    create_lock_file();
    open_lock_file();
  }
}

void resource_file_lock::unlock() {
  record_lock_.unlock();
}

void resource_file_lock::swap(resource_file_lock& other) noexcept {
  module_.swap(other.module_);
  resource_.swap(other.resource_);
  lock_path_.swap(other.lock_path_);
  record_lock_.swap(other.record_lock_);
  std::swap(device_, other.device_);
  std::swap(inode_, other.inode_);
}

std::string resource_file_lock::make_lock_name(const std::string& module, const std::string& resource) {
  const std::string digest = voduvuva_common::hmac_sha256_hex(module, resource, std::string());
  // The digest's bytes from the last to the first.
  std::string reversed;
  reversed.reserve(digest.size());
  for (std::size_t i = digest.size(); i >= 2; i -= 2) reversed += digest.substr(i - 2, 2);
  TsLog(TsLogLvl::Debug) << "module " << quote(module) << " resource " << quote(resource)
                         << " hash string is " << reversed << "."
                         << " will be truncated to " << lock_name_digits << " characters at begin."
                         << std::endl;
  return lock_name_prefix + reversed.substr(0, lock_name_digits);
}

fs::path resource_file_lock::lock_directory() {
  return fs::path(ts_paths::lock_dir());
}

fs::path resource_file_lock::lock_file_path(const std::string& name) {
  return lock_directory() / name;
}

void resource_file_lock::create_lock_file() {
  if (fs::exists(lock_path_)) return;
  const fs::path parent = lock_path_.parent_path();
  if (!fs::exists(parent)) {
    boost::system::error_code error;
    fs::create_directories(parent, error);
    if (error) {
      TsLog(TsLogLvl::Error) << "lock file parent directories creation at " << parent
                             << " fails! Reason: " << error.message() << std::endl;
      throw std::runtime_error("unable to prepare resources lock file parent directories");
    }
  }
  // Not truncated: a file that another process made in the meantime stays as it is. A symbolic link
  // in the file's place is not followed, so nothing is made outside the lock directory.
  const ts_resources::UniqueFd descriptor(
      ::open(lock_path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!descriptor.valid()) {
    refuse_link(lock_path_, module_, resource_);
    TsLog(TsLogLvl::Error) << "lock file " << lock_path_ << " for module " << quote(module_)
                           << " with resource " << quote(resource_) << " creation fails!" << std::endl;
    throw std::runtime_error("unable to create lock file");
  }
}

void resource_file_lock::open_lock_file() {
  ts_resources::UniqueFd descriptor(::open(lock_path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!descriptor.valid()) {
    refuse_link(lock_path_, module_, resource_);
    throw_system_error();
  }
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0) throw_system_error();
  if (!S_ISREG(status.st_mode)) {
    TsLog(TsLogLvl::Error) << "lock file " << lock_path_ << " for module " << quote(module_)
                           << " with resource " << quote(resource_) << " is not a regular file: refused"
                           << std::endl;
    throw std::runtime_error("lock file is not a regular file");
  }
  // The lock is taken on this very descriptor, so that it is on the file whose identity is kept, whatever
  // happens to the path meanwhile. The descriptor that it replaces goes with `opened`: its file is no
  // longer the one at the path, and nothing is locked on it.
  record_file_lock opened(std::move(descriptor));
  record_lock_.swap(opened);
  device_ = static_cast<std::uint64_t>(status.st_dev);
  inode_ = static_cast<std::uint64_t>(status.st_ino);
}

bool resource_file_lock::names_locked_file() const {
  // A link at the path is never the locked file, even when it points to it.
  struct stat status {};
  if (::lstat(lock_path_.c_str(), &status) != 0) return false;
  return static_cast<std::uint64_t>(status.st_dev) == device_ &&
         static_cast<std::uint64_t>(status.st_ino) == inode_;
}

bool resource_file_lock::remove_lock_file() {
  if (lock_path_.empty()) return true;
  boost::system::error_code error;
  if (fs::remove(lock_path_, error)) return true;
  TsLog(TsLogLvl::Error) << "unable to remove lock file " << lock_path_ << " for module " << quote(module_)
                         << " with resource " << quote(resource_) << " (" << error.message() << ")!"
                         << std::endl;
  return false;
}

// ---- resource_lock_guard ----

resource_lock_guard::resource_lock_guard(resource_file_lock& lock)
    : mutex_(&lock.record_lock()), owns_(false), owner_(&lock) {
  lock.lock();
  owns_ = true;
}

resource_lock_guard::resource_lock_guard(resource_file_lock& lock, bip::defer_lock_type) noexcept
    : mutex_(&lock.record_lock()), owns_(false), owner_(&lock) {}

resource_lock_guard::resource_lock_guard(resource_file_lock& lock, bip::accept_ownership_type) noexcept
    : mutex_(&lock.record_lock()), owns_(true), owner_(&lock) {}

resource_lock_guard::resource_lock_guard(resource_file_lock& lock, bip::try_to_lock_type)
    : mutex_(&lock.record_lock()), owns_(false), owner_(&lock) {
  owns_ = lock.try_lock();
}

resource_lock_guard::resource_lock_guard(resource_lock_guard&& other) noexcept : resource_lock_guard() {
  swap(other);
}

resource_lock_guard& resource_lock_guard::operator=(resource_lock_guard&& other) noexcept {
  swap(other);
  return *this;
}

resource_lock_guard::~resource_lock_guard() {
  if (!owns_ || mutex_ == nullptr) return;
  try {
    mutex_->unlock();
  } catch (...) {
    // The lock goes with the descriptor at the latest.
  }
}

void resource_lock_guard::swap(resource_lock_guard& other) noexcept {
  std::swap(mutex_, other.mutex_);
  std::swap(owns_, other.owns_);
  std::swap(owner_, other.owner_);
}
