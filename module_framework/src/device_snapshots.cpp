// Block-device snapshots of the framework: the mount point and the block device behind a path, the
// device's properties from lsblk, the making, mounting, unmounting and removal of snapshots, and the
// administrator's scripts around their creation.
#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <exception>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "module_framework/json_checks.h"
#include "module_framework/safe_values.h"
#include "module_framework/system_commands.h"
#include "module_framework/ts_module_universal.h"
#include "os_commands.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_resources.h"

namespace {

namespace fs = boost::filesystem;

constexpr const char* create_signature =
    "bool TsModuleUniversal::create_OS_snapshot(const string&, std::__cxx11::string&, bool, "
    "std::__cxx11::string&, std::__cxx11::string&)";
constexpr const char* mountpoint_signature =
    "std::__cxx11::string TsModuleUniversal::get_mountpoint(const string&) const";
constexpr const char* block_device_signature =
    "std::__cxx11::string TsModuleUniversal::get_block_device(const string&, bool) const";
constexpr const char* info_signature =
    "bool TsModuleUniversal::get_block_device_info(const string&, TsModuleUniversal::block_device_info&) "
    "const";
constexpr const char* mount_signature =
    "bool TsModuleUniversal::mount_OS_snapshot(const string&, std::__cxx11::string&, const string&) const";
constexpr const char* umount_signature = "bool TsModuleUniversal::umount_OS_snapshot(const string&) const";
constexpr const char* script_signature = "bool TsModuleUniversal::run_script(const string&, const string&)";

// What the line printed, without its line ends; the empty text after the Error lines of a failure.
std::string printed_text(const char* signature, const char* program, const agent_command::CommandLine& line) {
  std::string output;
  if (!os_commands::run_or_log(signature, program, line, output)) return std::string();
  output.erase(std::remove(output.begin(), output.end(), '\n'), output.end());
  return output;
}

// An unsigned decimal text that fits 64 bits.
bool parse_bytes(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    std::size_t used = 0;
    const unsigned long long number = std::stoull(text, &used);
    if (used != text.size()) return false;
    value = number;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// One lsblk pass over the device: the first element of its "blockdevices" list, handed to take
// member by member. False after the Error lines of a failed command, a reply that is no usable JSON, or
// a member that take refuses.
template <typename Take>
bool lsblk_pass(const std::string& options, const std::string& device, Take&& take) {
  agent_command::CommandLine line("lsblk " + options);
  line.value(" ", device, "device");
  boost::json::value reply;
  const boost::json::array* devices = nullptr;
  if (!os_commands::read_json_array(info_signature, "lsblk", line, "blockdevices", reply, devices))
    return false;
  if (devices == nullptr) return true;
  if (devices->empty()) {
    TsLog(TsLogLvl::Error) << info_signature << ": array is empty" << std::endl;
    return false;
  }
  if (!json_checks::is_filled_object(info_signature, devices->front())) return false;
  for (const auto& field : devices->front().get_object()) {
    if (!take(std::string(field.key()), field.value())) return false;
  }
  return true;
}

// Fills the member key of info from one pass of lsblk (first: the -bJ pass, else the -bfJ pass).
bool take_block_device_field(TsModuleUniversal::block_device_info& info, bool first, const std::string& key,
                             const boost::json::value& value) {
  using Info = TsModuleUniversal::block_device_info;
  static const std::map<std::string, std::string Info::*> first_texts{{"name", &Info::name},
                                                                      {"type", &Info::type}};
  static const std::map<std::string, std::string Info::*> second_texts{
      {"fstype", &Info::fstype}, {"fsver", &Info::fsver}, {"label", &Info::label}, {"uuid", &Info::uuid}};
  const std::string text = json_checks::unquoted_text(value);
  const auto& texts = first ? first_texts : second_texts;
  const auto found = texts.find(key);
  if (found != texts.end()) {
    info.*(found->second) = text;
  } else if (first && key == "size") {
    if (!parse_bytes(text, info.size)) {
      TsLog(TsLogLvl::Error) << info_signature << ": can't convert " << text << " to uintmax_t" << std::endl;
      return false;
    }
  } else if (first && key == "ro") {
    info.ro = text == "true";
  } else if (!first && key == "fsavail") {
    if (!parse_bytes(text, info.fsavail)) {
      TsLog(TsLogLvl::Warning) << info_signature << ": can't convert " << text << " to uintmax_t"
                               << std::endl;
      info.fsavail = 0;
    }
  } else if (!first && key == "mountpoints" && value.is_array()) {
    for (const auto& element : value.get_array()) info.mountpoints.push_back(boost::json::serialize(element));
  }
  return true;
}

}  // namespace

std::string TsModuleUniversal::get_mountpoint(const std::string& path) const {
  agent_command::CommandLine line("stat -c %m --");
  line.value(" ", path, "path");
  return printed_text(mountpoint_signature, "stat", line);
}

std::string TsModuleUniversal::get_block_device(const std::string& mount_point, bool resolve) const {
  const std::string mounts = system_commands::mounts_file();
  std::ifstream in(mounts);
  if (!in.is_open()) {
    TsLog(TsLogLvl::Error) << block_device_signature << ": can't open " << mounts << std::endl;
    return std::string();
  }
  std::string escaped;
  for (const char c : mount_point) {
    if (c == ' ')
      escaped += "\\040";
    else
      escaped += c;
  }

  std::string device;
  bool found = false;
  for (std::string entry; !found && std::getline(in, entry);) {
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (;;) {
      const std::size_t blank = entry.find(' ', begin);
      fields.push_back(entry.substr(begin, blank == std::string::npos ? std::string::npos : blank - begin));
      if (blank == std::string::npos) break;
      begin = blank + 1;
    }
    if (fields.size() >= 2 && fields[1] == escaped) {
      device = fields[0];
      found = true;
    }
  }
  if (!found) {
    TsLog(TsLogLvl::Error) << "Mount point " << mount_point << " not found in '" << mounts << "'"
                           << std::endl;
    return std::string();
  }
  if (!resolve) return device;

  agent_command::CommandLine line("realpath");
  line.value(" ", device, "device");
  return printed_text(block_device_signature, "realpath", line);
}

bool TsModuleUniversal::get_block_device_info(const std::string& device, block_device_info& info) const {
  const auto pass = [&info](bool first) {
    return [&info, first](const std::string& key, const boost::json::value& value) {
      return take_block_device_field(info, first, key, value);
    };
  };
  return lsblk_pass("-bJ", device, pass(true)) && lsblk_pass("-bfJ", device, pass(false));
}

std::uintmax_t TsModuleUniversal::OS_snapshot_size(std::uintmax_t device_bytes) {
  const double share =
      std::round(static_cast<double>(snapshot_size) * static_cast<double>(device_bytes) / 100.0);
  return static_cast<std::uintmax_t>(512.0 * std::round(share / 512.0));
}

bool TsModuleUniversal::mount_OS_snapshot(const std::string& device, std::string& mount_dir,
                                          const std::string& options) const {
  if (mount_dir.empty()) {
    // The default directory is the task's own one in the temporary directory; without a temporary
    // directory or with a task id that is no file name there would be no such directory of its own,
    // and the unmount later removes the directory with everything in it.
    if (options_.tmp_operation_directory.empty() ||
        !modules_common::is_single_path_component(options_.task_id, 0)) {
      TsLog(TsLogLvl::Error)
          << mount_signature
          << ": no mount directory: the temporary directory is empty or the task id is no file name"
          << std::endl;
      return false;
    }
    mount_dir = options_.tmp_operation_directory + "/" + options_.task_id;
  }
  try {
    if (!fs::exists(mount_dir)) fs::create_directories(mount_dir);
  } catch (const std::exception&) {
    TsLog(TsLogLvl::Error) << mount_signature << ": Create directory failed: " << mount_dir << std::endl;
    return false;
  }
  agent_command::CommandLine line("mount " + options);
  line.value(" ", device, "device").value(" ", mount_dir, "mount directory");
  std::string output;
  if (os_commands::run_checked(mount_signature, "mount", line, output) != 0) {
    TsLog(TsLogLvl::Error) << mount_signature << ": command: " << line.text() << "; result: " << output
                           << std::endl;
    return false;
  }
  TsLog(TsLogLvl::Info) << "Mount: " << mount_dir << ", block device: " << device << std::endl;
  return true;
}

bool TsModuleUniversal::umount_OS_snapshot(const std::string& mount_dir) const {
  try {
    if (!fs::exists(mount_dir)) return true;
    const std::string device = get_block_device(mount_dir, true);
    if (device.empty()) return true;
    agent_command::CommandLine line("umount -lf");
    line.value(" ", device, "device");
    std::string output;
    if (os_commands::run_checked(umount_signature, "umount", line, output) != 0) {
      TsLog(TsLogLvl::Error) << umount_signature << ": command: " << line.text() << "; result: " << output
                             << std::endl;
      return false;
    }
    fs::remove_all(mount_dir);
    TsLog(TsLogLvl::Info) << "Unmount successful: " << mount_dir << ", block device: " << device
                          << "; remove obsoleted: " << mount_dir << std::endl;
    return true;
  } catch (const fs::filesystem_error& error) {
    TsLog(TsLogLvl::Error) << umount_signature << ": " << error.what() << std::endl;
    return false;
  }
}

bool TsModuleUniversal::run_script(const std::string& script, const std::string& argument) {
  const fs::path given(script);
  fs::path path = given;
  if (given.parent_path() != fs::path(ts_paths::scripts_dir())) {
    TsLog(TsLogLvl::Warning) << "Change script path to: " << ts_paths::scripts_dir() << std::endl;
    path = fs::path(ts_paths::scripts_dir()) / given.filename();
  }
  boost::system::error_code error;
  if (!fs::exists(path, error)) {
    TsLog(TsLogLvl::Error) << "Script doesn't exist: " << path << std::endl;
    return false;
  }
  if (!fs::is_regular_file(path, error)) {
    TsLog(TsLogLvl::Error) << path << " is not a regular file" << std::endl;
    return false;
  }
  TsLog(TsLogLvl::Info) << "Run script. Script name: " << path.string() << " " << argument << std::endl;
  agent_command::CommandLine line;
  line.value("", path.string(), "script").value(" ", argument, "script argument");
  std::string output;
  const int status = os_commands::run_checked(script_signature, "script", line, output);
  TsLog(TsLogLvl::Info) << output << std::endl;
  TsLog(TsLogLvl::Info) << "Script returned code: " << status << std::endl;
  if (status != 0) {
    TsLog(TsLogLvl::Warning) << "Script returns code is not NULL" << std::endl;
    return false;
  }
  return true;
}

namespace {

// Where a snapshot's source lies: the mount point and the block device, what lsblk says of the device,
// and the size of the snapshot.
struct snapshot_source {
  std::string mount_point;
  std::string device;
  TsModuleUniversal::block_device_info info;
  std::uintmax_t size = 0;
};

// The source of the snapshot of path: the device given (with its mount point), else the one that holds
// path; false after its Error line.
bool locate_snapshot_source(TsModuleUniversal& module, const std::string& path, const std::string& device,
                            const std::string& mount_point, snapshot_source& source) {
  source.mount_point = mount_point;
  source.device = device;
  if (device.empty()) {
    source.mount_point = module.get_mountpoint(path);
    source.device = module.get_block_device(source.mount_point, true);
  }
  TsLog(TsLogLvl::Info) << "Resource mountpoint: " << source.mount_point << std::endl;
  TsLog(TsLogLvl::Info) << "Resource is located at the block device: " << source.device << std::endl;

  if (!module.get_block_device_info(source.device, source.info)) {
    TsLog(TsLogLvl::Error) << "Can't get block device info: " << source.device << std::endl;
    return false;
  }
  source.size = module.OS_snapshot_size(source.info.size);
  TsLog(TsLogLvl::Info) << "Block device " << source.device << ", name: " << source.info.name
                        << ", size: " << source.info.size << " bytes" << std::endl;
  TsLog(TsLogLvl::Info) << "Expected OS snapshot size: " << source.size << " bytes" << std::endl;
  TsLog(TsLogLvl::Info) << "Try to use snapshot to make a backup: " << module.snapshot_type() << std::endl;
  if (source.size == 0) {
    TsLog(TsLogLvl::Error) << create_signature << ": unable to create a snapshot with a size of zero"
                           << std::endl;
    return false;
  }
  return true;
}

// Runs the administrator's script of one moment of the creation (moment: when it runs, for the log)
// with its argument; true when no script is set.
bool run_snapshot_script(TsModuleUniversal& module, const std::string& script, const std::string& argument,
                         const char* moment) {
  if (script.empty()) return true;
  TsLog(TsLogLvl::Info) << "Run script '" << script << "' " << moment << std::endl;
  return module.run_script(script, argument);
}

// Mounts the snapshot read-only, without the file system's recovery, else read-only alone (an xfs
// snapshot mounts beside its source only without the uuid check); false when neither mount succeeds.
bool mount_read_only(TsModuleUniversal& module, const std::string& device, std::string& mount_dir,
                     const std::string& fstype) {
  const std::string nouuid = fstype == "xfs" ? ",nouuid" : "";
  std::string options = "-o ro,norecovery" + nouuid;
  if (module.mount_OS_snapshot(device, mount_dir, options)) return true;
  TsLog(TsLogLvl::Warning) << "Mount options were " << options << ". Try only ro" << std::endl;
  options = "-o ro" + nouuid;
  return module.mount_OS_snapshot(device, mount_dir, options);
}

}  // namespace

bool TsModuleUniversal::create_OS_snapshot(const std::string& path, std::string& device, bool mount,
                                           std::string& snapshot_mount_dir, std::string& mount_point) {
  if (!use_snapshot_) {
    TsLog(TsLogLvl::Info) << "Snapshots are not used " << std::endl;
    return false;
  }
  defect_flag = true;

  snapshot_source source;
  if (!locate_snapshot_source(*this, path, device, mount_point, source)) return false;
  std::unique_ptr<Snapshot> snapshot = SnapshotFactory::create(source.info.type, snapshot_type_);
  if (!snapshot || !snapshot->check(source.device)) return false;

  if (!run_snapshot_script(*this, script_before_snapshot_, "before", "before snapshot creation"))
    return false;
  if (!snapshot->create(source.device, source.info.name, source.mount_point, options_.task_id, source.size,
                        device)) {
    snapshot.reset();
    run_snapshot_script(*this, script_error_snapshot_, "error", "after snapshot creation failed");
    return false;
  }

  // Until the snapshot is in the list that the cleanup goes through, every way out takes it away again,
  // an exception included.
  bool mounted = false;
  ts_resources::ScopeGuard give_up([&] {
    if (mounted) umount_OS_snapshot(snapshot_mount_dir);
    snapshot->remove(source.device);
  });
  if (mount) {
    if (!mount_read_only(*this, device, snapshot_mount_dir, source.info.fstype)) return false;
    mounted = true;
  }
  if (!run_snapshot_script(*this, script_after_snapshot_, "after", "after snapshot creation")) return false;

  // The entry is made before the snapshot moves into it: an entry that cannot be made leaves the
  // snapshot to the guard.
  os_snapshots.push_back(os_snapshot_info{nullptr, snapshot_mount_dir, source.device});
  os_snapshots.back().snapshot = std::move(snapshot);
  give_up.dismiss();
  mount_point = source.mount_point;
  defect_flag = false;
  return true;
}

bool TsModuleUniversal::cleanup_OS_snapshots() {
  if (!use_snapshot_) return true;
  bool result = true;
  for (const auto& record : os_snapshots) {
    if (!umount_OS_snapshot(record.mount_point)) result = false;
    if (!record.snapshot->remove(record.device)) result = false;
  }
  return result;
}
