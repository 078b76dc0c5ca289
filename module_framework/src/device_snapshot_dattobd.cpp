// The dattobd kind of block-device snapshot: a snapshot device of the dattobd kernel module, driven with
// dbdctl, whose state is read from the module's status file.
#include <boost/filesystem/operations.hpp>
#include <boost/json/value.hpp>
#include <climits>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "module_framework/device_snapshot.h"
#include "module_framework/json_checks.h"
#include "module_framework/safe_values.h"
#include "module_framework/system_commands.h"
#include "os_commands.h"
#include "ts_include/ts_log.h"

namespace {

constexpr const char* create_signature =
    "virtual bool SnapshotDattobd::create(const string&, const string&, const string&, const string&, "
    "uintmax_t, std::__cxx11::string&)";
constexpr const char* remove_signature = "virtual bool SnapshotDattobd::remove(const string&)";
constexpr const char* exists_signature =
    "bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, std::__cxx11::string&) const";
constexpr const char* free_minor_signature =
    "bool SnapshotDattobd::get_dattobd_free_minor(std::__cxx11::string&)";
constexpr const char* status_command = "cat /proc/datto-info";
// The minor is appended directly, so minor 0 gives /dev/datto0.
constexpr const char* device_prefix = "/dev/datto";
constexpr const char* cow_prefix = ".voduvuva_dattobd_";

// One element of the status file's "devices" list, its values as texts.
struct DattoDevice {
  std::string block_device;
  // Tells an element without a "minor" member from one whose minor is an empty text:
  // get_dattobd_free_minor skips the first and fails on the second.
  bool has_minor = false;
  std::string minor;
};

// Reads the status file. found tells whether it has a "devices" member; devices holds its elements.
bool read_devices(const char* signature, std::vector<DattoDevice>& devices, bool& found) {
  // Declared here, outside the call, so that the parsed document lives as long as the loop over
  // its elements.
  boost::json::value status;
  const boost::json::array* elements = nullptr;
  if (!os_commands::read_json_array(signature, "cat", agent_command::CommandLine(status_command), "devices",
                                    status, elements))
    return false;
  // A status without "devices" is read successfully. is_dattobd_snapshot_exists takes it as no
  // snapshot, while get_dattobd_free_minor treats it as a failure.
  found = elements != nullptr;
  if (!found) return true;
  for (const auto& element : *elements) {
    // One malformed element fails the whole reading, since a device left out could be the very one
    // a caller asks for, or could hold a minor that is in use.
    if (!json_checks::is_filled_object(signature, element)) return false;
    DattoDevice device;
    for (const auto& field : element.get_object()) {
      if (field.key() == "block_device") {
        device.block_device = json_checks::unquoted_text(field.value());
      } else if (field.key() == "minor") {
        device.has_minor = true;
        device.minor = json_checks::unquoted_text(field.value());
      }
    }
    devices.push_back(device);
  }
  return true;
}

// A minor as the status file gives it: decimal digits within the range of int.
bool parse_minor(const std::string& text, int& minor) {
  // std::stoi would accept leading blanks and a sign, so " 5", "+5" and "-5" are turned away
  // before it is called.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    std::size_t used = 0;
    minor = std::stoi(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    // Reached for digits beyond the range of int, such as 99999999999.
    return false;
  }
}

}  // namespace

bool SnapshotDattobd::isModuleLoaded() {
  std::string output;
  // The exit status of a pipeline is that of its last command, so 0 means grep found a line that
  // begins with dattobd.
  return system_commands::run("/sbin/lsmod | grep ^dattobd", output) == 0;
}

// The return value tells whether the status could be read, and exists whether a snapshot was
// found; callers need both. minor_text is changed only when one is found.
bool SnapshotDattobd::is_dattobd_snapshot_exists(const std::string& device, bool& exists,
                                                 std::string& minor_text) const {
  exists = false;
  std::vector<DattoDevice> devices;
  bool found = false;
  if (!read_devices(exists_signature, devices, found)) return false;
  for (const auto& entry : devices) {
    // Plain text comparison: another path to the same device, such as a symbolic link, does not
    // match.
    if (entry.block_device != device) continue;
    minor_text = entry.has_minor ? entry.minor : std::string();
    exists = true;
    return true;
  }
  return true;
}

// Chooses the number after the largest minor in use and does not fill gaps: with 0 and 2 in use
// the result is 3, and with an empty list it is 0.
bool SnapshotDattobd::get_dattobd_free_minor(std::string& minor_text) {
  std::vector<DattoDevice> devices;
  bool found = false;
  if (!read_devices(free_minor_signature, devices, found) || !found) return false;
  std::set<int> used;
  for (const auto& entry : devices) {
    if (!entry.has_minor) continue;
    int number = 0;
    // A minor that is no number in range, or the largest one there is, leaves no minor to choose.
    if (!parse_minor(entry.minor, number) || number == INT_MAX) {
      TsLog(TsLogLvl::Error) << free_minor_signature << ": can't convert " << entry.minor
                             << " to a free minor" << std::endl;
      return false;
    }
    used.insert(number);
  }
  // The set is sorted, so rbegin is the largest number. INT_MAX was refused above, so adding 1
  // cannot overflow.
  minor_text = used.empty() ? "0" : std::to_string(*used.rbegin() + 1);
  return true;
}

// Has to succeed before create, because it leaves the free minor in the member minor, which create
// passes to dbdctl. The minor is not reserved in between.
bool SnapshotDattobd::check(const std::string& device) {
  if (!isModuleLoaded()) {
    TsLog(TsLogLvl::Warning) << "Dattobd is not ready or not installed" << std::endl;
    return false;
  }
  bool exists = false;
  // The member minor receives the number of an existing snapshot here, for the warnings below; if
  // there is none, it is overwritten with a free one further down.
  if (!is_dattobd_snapshot_exists(device, exists, minor)) {
    TsLog(TsLogLvl::Error)
        << "SnapshotDattobd::check: can't check weather dattobd snapshot exists for the device: " << device
        << std::endl;
    return false;
  }
  if (exists) {
    TsLog(TsLogLvl::Warning) << "Can't create dattobd snapshot of the device " << device
                             << ". The snapshot exists: " << device_prefix << minor << std::endl;
    TsLog(TsLogLvl::Warning)
        << "You can remove it by hand if you are sure it is obsoleted. Command to destroy the "
           "snapshot: "
        << "dbdctl destroy " << minor << std::endl;
    return false;
  }
  if (!get_dattobd_free_minor(minor)) {
    TsLog(TsLogLvl::Error) << "Can't get free minor of dattobd to create snapshot" << std::endl;
    return false;
  }
  TsLog(TsLogLvl::Info) << "Free dattobd minor to create a snapshot: " << minor << std::endl;
  return true;
}

// Relies on minor as set by check. The second argument has no name and is not used.
bool SnapshotDattobd::create(const std::string& device, const std::string&, const std::string& mount_point,
                             const std::string& task_id, std::uintmax_t size, std::string& snapshot_device) {
  // The copy-on-write file lies directly on the snapshotted file system: the task id must not lead it
  // anywhere else.
  if (!modules_common::is_single_path_component(task_id, std::strlen(cow_prefix))) {
    TsLog(TsLogLvl::Error) << create_signature
                           << ": the task id does not make one file name, no snapshot made" << std::endl;
    return false;
  }
  // Mount point "/data" and task 42 give "/data/.voduvuva_dattobd_42"; an empty mount point means
  // the root directory.
  std::string directory = mount_point.empty() ? "/" : mount_point;
  if (directory.back() != '/') directory += '/';
  cow_file = directory + cow_prefix + task_id;

  // The size is passed in units of 1048576 bytes with the remainder dropped: 10485760 gives 10,
  // and anything below one unit gives 0.
  agent_command::CommandLine line("dbdctl setup-snapshot -f " + std::to_string(size / 1048576));
  // dbdctl tells these arguments apart by position, so device, copy-on-write file and minor must
  // keep this order.
  line.value(" ", device, "device").value(" ", cow_file, "copy-on-write file").value(" ", minor, "minor");
  std::string output;
  if (!os_commands::run_or_log(create_signature, "dbdctl", line, output)) return false;
  // Filled in only after dbdctl has succeeded, so a failed call leaves the caller's text
  // unchanged.
  snapshot_device = device_prefix + minor;
  TsLog(TsLogLvl::Info) << "Dattobd snapshot was created: " << snapshot_device << std::endl;
  return true;
}

// Looks the minor up again in the status file and does not use the member, so it also removes a
// snapshot that this object did not create. A device without a snapshot counts as removed.
bool SnapshotDattobd::remove(const std::string& device) {
  bool exists = false;
  std::string found_minor;
  // A status that cannot be read says nothing about the snapshot: that is a failed removal, not a
  // snapshot that is gone.
  if (!is_dattobd_snapshot_exists(device, exists, found_minor)) return false;
  if (!exists) return true;

  agent_command::CommandLine line("dbdctl destroy");
  line.value(" ", found_minor, "minor");
  std::string output;
  if (!os_commands::run_or_log(remove_signature, "dbdctl", line, output)) return false;
  // Empty unless create has set it in this object. The file goes after the destroy command because
  // the snapshot uses it until then; if deleting it fails, there is a Warning but the removal
  // still counts as done.
  if (!cow_file.empty()) {
    try {
      if (boost::filesystem::exists(cow_file)) boost::filesystem::remove(cow_file);
    } catch (const std::exception& error) {
      TsLog(TsLogLvl::Warning) << "Failed to remove temporary snapshot file " << cow_file
                               << ". Exception: " << error.what() << std::endl;
    }
  }
  TsLog(TsLogLvl::Info) << "Dattobd snapshot was destroyed: " << device_prefix << found_minor << std::endl;
  return true;
}
