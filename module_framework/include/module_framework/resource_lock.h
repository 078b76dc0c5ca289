#pragma once
// The resource lock: an exclusive advisory lock on a file that belongs to one (module, resource) pair,
// so that two module processes never work on the same resource at once.
#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <cstdint>
#include <string>

class resource_file_lock {
 public:
  // Empty: no pair, no file.
  resource_file_lock();
  // Binds the pair: makes the lock file when missing and opens it, every descriptor of it close-on-exec
  // (no child inherits one); throws when it cannot.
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
  boost::interprocess::file_lock& file_lock() { return file_lock_; }

  static std::string make_lock_name(const std::string& module, const std::string& resource);
  static boost::filesystem::path lock_directory();
  static boost::filesystem::path lock_file_path(const std::string& name);

 private:
  void create_lock_file();
  bool remove_lock_file();
  // Opens the file at the lock path into file_lock_ and keeps the identity of that file.
  void open_lock_file();
  // Whether the lock path still names the file that file_lock_ has open.
  bool names_locked_file() const;

  std::string module_;
  std::string resource_;
  boost::filesystem::path lock_path_;
  boost::interprocess::file_lock file_lock_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// Scoped owner of a taken resource lock; the driver keeps one until its run returns.
class resource_lock_guard;
// The lock of a restore directory with its owner (resource_lock_guard.h).
struct restore_directory_lock;
