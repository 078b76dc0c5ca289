#pragma once
// A point-in-time snapshot of one block device, of one kind (LVM, dattobd, storage array), and the
// factory that chooses the kind. The kinds start their system programs through system_commands.
#include <cstdint>
#include <memory>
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

// A snapshot logical volume beside the origin volume, named after the task.
class SnapshotLVM : public Snapshot {
 public:
  bool check(const std::string& device) override;
  bool create(const std::string& device, const std::string& name, const std::string& mount_point,
              const std::string& task_id, std::uintmax_t size, std::string& snapshot_device) override;
  // Removes the volume that create made, whatever device says.
  bool remove(const std::string& device) override;

  // The snapshot volume under "/dev/mapper/", set by create.
  std::string snapshot_path;
};

// A snapshot device of the dattobd kernel module, with its copy-on-write file on the snapshotted file
// system.
class SnapshotDattobd : public Snapshot {
 public:
  bool check(const std::string& device) override;
  bool create(const std::string& device, const std::string& name, const std::string& mount_point,
              const std::string& task_id, std::uintmax_t size, std::string& snapshot_device) override;
  // Destroys the dattobd snapshot of device found in the status file, and the copy-on-write file.
  bool remove(const std::string& device) override;

  bool isModuleLoaded();
  // False when the status cannot be read; else exists tells whether dattobd holds a snapshot of
  // device, and minor is then its minor.
  bool is_dattobd_snapshot_exists(const std::string& device, bool& exists, std::string& minor) const;
  // One more than the largest minor in use, "0" when none is.
  bool get_dattobd_free_minor(std::string& minor);

  // The minor of the dattobd device, chosen by check, used by create.
  std::string minor;
  // The copy-on-write file, set by create, deleted by remove.
  std::string cow_file;
};

class SnapshotFactory {
 public:
  // The snapshot object for a device of the lsblk type device_type and the snapshot kind snapshot_type
  // of the module parameters; empty (with the reason logged) when there is none.
  static std::unique_ptr<Snapshot> create(const std::string& device_type, const std::string& snapshot_type);
};
