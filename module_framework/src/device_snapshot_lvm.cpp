// The LVM kind of block-device snapshot: a snapshot volume made with lvcreate beside the origin.
#include <string>

#include "module_framework/device_snapshot.h"
#include "module_framework/safe_values.h"
#include "module_framework/system_commands.h"
#include "os_commands.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"

namespace {

// Makes a snapshot volume by running lvcreate on the origin under the mapper directory, and takes
// it away with lvremove. The two halves are joined by snapshot_path: create sets it and remove
// works from it alone, so both calls must go to the same object. Neither reads the device path it
// is given to find the volume.
constexpr const char* create_signature =
    "virtual bool SnapshotLVM::create(const string&, const string&, const string&, const string&, uintmax_t, "
    "std::__cxx11::string&)";
constexpr const char* remove_signature = "virtual bool SnapshotLVM::remove(const string&)";
constexpr const char* mapper_dir = "/dev/mapper/";
constexpr const char* snapshot_joint = "--ts--snap--";

}  // namespace

bool SnapshotLVM::check(const std::string&) {
  return true;
}

bool SnapshotLVM::create(const std::string& device, const std::string& name, const std::string&,
                         const std::string& task_id, std::uintmax_t size, std::string& snapshot_device) {
  // The snapshot volume is one more entry of the mapper directory: the volume name and the task id
  // must not lead it anywhere else.
  if (!modules_common::is_single_path_component(name + snapshot_joint + task_id, 0)) {
    TsLog(TsLogLvl::Error) << create_signature
                           << ": the volume name and the task id do not make one file name, no snapshot made"
                           << std::endl;
    return false;
  }
  const std::string origin = mapper_dir + name;
  snapshot_path = origin + snapshot_joint + task_id;

  // The B suffix makes lvcreate take the number as bytes; a bare number would be read as
  // megabytes. A size of 1073741824 gives --size=1073741824B, which is 1 GiB.
  agent_command::CommandLine line("/sbin/lvcreate --size=" + std::to_string(size) + "B --snapshot");
  line.value(" --name ", snapshot_path).value(" ", origin, "origin volume");
  std::string output;
  if (os_commands::run_checked(create_signature, "lvcreate", line, output) != 0) {
    TsLog(TsLogLvl::Error) << create_signature << ": Unable create LVM snapshot for " << origin << std::endl;
    TsLog(TsLogLvl::Error) << "Command: " << line.text() << std::endl;
    TsLog(TsLogLvl::Error) << output << std::endl;
    TsLog(TsLogLvl::Warning) << "LVM snapshot wasn't created" << std::endl;
    return false;
  }
  TsLog(TsLogLvl::Info) << "The snapshot was created: " << snapshot_path << std::endl;
  snapshot_device = snapshot_path;

  // lvcreate reporting success is not enough: the new volume must also open for reading. Zero
  // means it did; another value is an error number for the log text.
  const int error = system_commands::open_for_reading(snapshot_path);
  if (error != 0) {
    TsLog(TsLogLvl::Error) << create_signature << ": Unable to read LVM snapshot: " << snapshot_path
                           << ". Error: " << voduvuva_common::strerror_string(error) << std::endl;
    // The caller gets false and does not call remove itself after a failed create, so the volume
    // has to be taken away here.
    remove(device);
    TsLog(TsLogLvl::Warning) << "LVM snapshot has been deleted" << std::endl;
    return false;
  }
  return true;
}

bool SnapshotLVM::remove(const std::string&) {
  if (snapshot_path.empty()) {
    TsLog(TsLogLvl::Error) << "SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"
                           << std::endl;
    return false;
  }
  // With -y lvremove does not stop to ask for confirmation, which nobody could answer here.
  agent_command::CommandLine line("/sbin/lvremove -y");
  line.value(" ", snapshot_path, "snapshot volume");
  std::string output;
  if (os_commands::run_checked(remove_signature, "lvremove", line, output) != 0) {
    TsLog(TsLogLvl::Error) << "SnapshotLVM: command: " << line.text() << std::endl;
    TsLog(TsLogLvl::Error) << output << std::endl;
    return false;
  }
  TsLog(TsLogLvl::Info) << "LVM snapshot was removed: " << snapshot_path << std::endl;
  return true;
}
