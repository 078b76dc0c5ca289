#pragma once
// The resource lock: an exclusive advisory lock on a file that belongs to one (module, resource) pair,
// so that two module processes never work on the same resource at once.
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "ts_include/ts_resources.h"

// The write lock of POSIX record locking over the whole of a file, on a descriptor that this object
// owns: the lock that boost's interprocess file lock takes, so that the two exclude each other between
// processes. Like every record lock it belongs to the process, and it goes when the process closes any
// descriptor of the file. The failures throw boost::interprocess::interprocess_exception, as that lock's do.
class record_file_lock {
 public:
  // No descriptor: every locking fails.
  record_file_lock() noexcept = default;
  explicit record_file_lock(ts_resources::UniqueFd descriptor) noexcept
      : descriptor_(std::move(descriptor)) {}

  // Waits for the lock.
  void lock();
  // One attempt without waiting; false when another process holds a lock on the file.
  bool try_lock();
  void unlock();
  void swap(record_file_lock& other) noexcept { std::swap(descriptor_, other.descriptor_); }

 private:
  ts_resources::UniqueFd descriptor_;
};

class resource_file_lock {
 public:
  // Empty: no pair, no file.
  resource_file_lock();
  // Binds the pair: makes the lock file when missing and opens it on a descriptor of its own,
  // close-on-exec (no child inherits it); throws when it cannot.
  resource_file_lock(std::string module, std::string resource);
  resource_file_lock(const resource_file_lock&) = delete;
  resource_file_lock& operator=(const resource_file_lock&) = delete;
  resource_file_lock(resource_file_lock&& other) noexcept;
  resource_file_lock& operator=(resource_file_lock&& other) noexcept;
  ~resource_file_lock();

  // One attempt without waiting; false when another process holds the lock.
  bool try_lock();
  // Waits for the lock.
  void lock();
  void unlock();
  void swap(resource_file_lock& other) noexcept;

  const std::string& module() const { return module_; }
  const std::string& resource() const { return resource_; }
  const boost::filesystem::path& lock_path() const { return lock_path_; }
  record_file_lock& record_lock() { return record_lock_; }

  static std::string make_lock_name(const std::string& module, const std::string& resource);
  static boost::filesystem::path lock_directory();
  static boost::filesystem::path lock_file_path(const std::string& name);

 private:
  void create_lock_file();
  bool remove_lock_file();
  // Opens the file at the lock path into record_lock_ and keeps the identity of that file.
  void open_lock_file();
  // Whether the lock path still names the file that record_lock_ has open.
  bool names_locked_file() const;

  std::string module_;
  std::string resource_;
  boost::filesystem::path lock_path_;
  record_file_lock record_lock_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// Scoped owner of a taken resource lock; the driver keeps one until its run returns.
class resource_lock_guard;
// The lock of a restore directory with its owner (resource_lock_guard.h).
struct restore_directory_lock;
