#pragma once
// A point-in-time snapshot of one block device, of one kind (LVM, dattobd, storage array).
#include <cstdint>
#include <string>

class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Whether this kind can snapshot the device now; always asked before create.
  virtual bool check(const std::string& device) = 0;
  // Takes a snapshot of size bytes; on success snapshot_device names the device that shows it.
  virtual bool create(const std::string& device, const std::string& name, const std::string& mount_point,
                      const std::string& task_id, std::uintmax_t size, std::string& snapshot_device) = 0;
  // Destroys the snapshot this object took of device.
  virtual bool remove(const std::string& device) = 0;
  // Destroying the object never touches the system.
  virtual ~Snapshot() = default;
};
