// The choice of the snapshot kind for a block device.
#include "module_framework/device_snapshot.h"
#include "module_framework/device_snapshot_tatlin.h"
#include "ts_include/ts_log.h"

// Turns the device type and the configured snapshot type into the object that makes the snapshot.
// A null result means no kind fits: the reason is already logged, and the caller must test the
// pointer before using it. Only the two texts are compared; the device itself is not touched here.
std::unique_ptr<Snapshot> SnapshotFactory::create(const std::string& device_type,
                                                  const std::string& snapshot_type) {
  if (snapshot_type == "lvm") {
    if (device_type == "lvm") return std::make_unique<SnapshotLVM>();
    TsLog(TsLogLvl::Warning) << "Unable to use LVM snapshot for non-LVM volume: " << device_type << ", skip"
                             << std::endl;
    TsLog(TsLogLvl::Warning) << "SnapshotFactory:: it is impossible to determine the snapshot type. "
                             << "Block device type: " << device_type << ", snapshot type: " << snapshot_type
                             << std::endl;
    return nullptr;
  }
  if (snapshot_type == "dattobd") return std::make_unique<SnapshotDattobd>();
  if (snapshot_type == "tatlin") return std::make_unique<SnapshotTatlin>();
  // This type follows the device: "lvm" gives SnapshotLVM, while for instance "part" gives
  // SnapshotDattobd, so it never ends in null.
  if (snapshot_type == "rescue_image") {
    if (device_type == "lvm") return std::make_unique<SnapshotLVM>();
    return std::make_unique<SnapshotDattobd>();
  }
  TsLog(TsLogLvl::Error) << "SnapshotFactory:: wrong value of OS snapshot type: " << snapshot_type
                         << std::endl;
  return nullptr;
}
