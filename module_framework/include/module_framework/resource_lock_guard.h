#pragma once
// Scoped owner of a resource lock: releases the lock it owns when it is destroyed.
#include <boost/interprocess/sync/lock_options.hpp>

#include "module_framework/resource_lock.h"

class resource_lock_guard {
 public:
  // No lock, owns nothing.
  resource_lock_guard() noexcept = default;
  // Waits for the lock, then owns it.
  explicit resource_lock_guard(resource_file_lock& lock);
  // Refers to the lock without owning it.
  resource_lock_guard(resource_file_lock& lock, boost::interprocess::defer_lock_type) noexcept;
  // Owns a lock the caller has just taken, without locking again.
  resource_lock_guard(resource_file_lock& lock, boost::interprocess::accept_ownership_type) noexcept;
  // One attempt without waiting; owns the lock only when it was taken.
  resource_lock_guard(resource_file_lock& lock, boost::interprocess::try_to_lock_type);

  resource_lock_guard(const resource_lock_guard&) = delete;
  resource_lock_guard& operator=(const resource_lock_guard&) = delete;
  resource_lock_guard(resource_lock_guard&& other) noexcept;
  resource_lock_guard& operator=(resource_lock_guard&& other) noexcept;
  // Unlocks when it owns the lock; a failure of the unlock is ignored.
  ~resource_lock_guard();

  void swap(resource_lock_guard& other) noexcept;
  bool owns() const noexcept { return owns_; }
  record_file_lock* mutex() const noexcept { return mutex_; }
  resource_file_lock* owner() const noexcept { return owner_; }

 private:
  record_file_lock* mutex_ = nullptr;
  bool owns_ = false;
  resource_file_lock* owner_ = nullptr;
};

// The lock of a restore directory, beside the resource lock of its run: a lock file of its own, keyed by
// the directory, and the guard that owns it while the run lasts. When it goes, the lock is given back
// and its file removed unless another process holds it. Not movable: the guard points into the lock.
struct restore_directory_lock {
  resource_file_lock file;
  resource_lock_guard guard;  // destroyed first

  restore_directory_lock() = default;
  restore_directory_lock(const restore_directory_lock&) = delete;
  restore_directory_lock& operator=(const restore_directory_lock&) = delete;
};
