#pragma once
// The storage-array kind of block-device snapshot: the array makes a snapshot of the volume behind a
// multipath SCSI device and a clone volume on it, mapped to the same hosts and ports; the clone's
// multipath device on this host is the snapshot device. The device is identified by two SCSI INQUIRY
// pages (its WWID and the array's serial), the serial chooses the array's connection settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "module_framework/device_snapshot.h"
#include "module_framework/storage_array/tatlin_api.h"

class SnapshotTatlin : public Snapshot {
 public:
  using TatlinAPI = voduvuva::modules_common::TatlinAPI;

  bool check(const std::string& device) override;
  bool create(const std::string& device, const std::string& name, const std::string& mount_point,
              const std::string& task_id, std::uintmax_t size, std::string& snapshot_device) override;
  bool remove(const std::string& device) override;

  // Binds the object to the device and logs in to the array that holds it.
  bool initDevice(const std::string& device);
  // (WWID, serial) of the device; two empty texts when it is no volume of the array.
  static std::pair<std::string, std::string> identifyDevice(const std::string& device);
  // The connection settings of the array with that serial from the connection file.
  static bool findConnection(const std::string& serial, TatlinAPI::ConnectInfo& info);
  // The multipath device of the volume with that WWID, empty when there is none.
  static std::string findDeviceByWWID(const std::string& wwid);
  static void rescanScsiBus();

  // The WWID in a Device Identification page (lower-case hexadecimal), empty when it has none.
  static std::string wwidFromIdentificationPage(const unsigned char* page, std::size_t size);
  // The array's serial in its vendor page.
  static std::string serialFromVendorPage(const unsigned char* page, std::size_t size);

  TatlinAPI::ResourceCopy copy;
  TatlinAPI api;
  std::string device;
  std::string wwid;

 protected:
  // The identification of a device (identifyDevice) and the wait between two looks for the clone.
  virtual std::pair<std::string, std::string> identify(const std::string& device);
  virtual void pause(unsigned seconds);

 private:
  std::uint64_t timeout = 0;
};
