// The storage-array kind of block-device snapshot.
#include "module_framework/device_snapshot_tatlin.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "agent_command.h"
#include "module_framework/system_commands.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_numbers.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_resources.h"

namespace {

// Makes a snapshot as a copy on the storage array and waits until this host sees that copy as a
// multipath device. The source is identified by two SCSI INQUIRY pages: one gives its WWID, the
// other the array's serial, which selects the connection entry in the configuration file.
// initDevice keeps the result in the object, create then orders the copy and polls for its WWID,
// and remove deletes the copy that create stored. So create must succeed before remove, on the
// same object.
constexpr const char* create_signature =
    "virtual bool SnapshotTatlin::create(const string&, const string&, const string&, const string&, "
    "uintmax_t, "
    "std::__cxx11::string&)";
constexpr const char* remove_signature = "virtual bool SnapshotTatlin::remove(const string&)";
constexpr const char* identify_signature =
    "static std::pair<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> > "
    "SnapshotTatlin::identifyDevice(const string&)";
constexpr const char* connection_signature =
    "static bool SnapshotTatlin::findConnection(const string&, "
    "voduvuva::modules_common::TatlinAPI::ConnectInfo&)";
constexpr const char* find_signature =
    "static std::__cxx11::string SnapshotTatlin::findDeviceByWWID(const string&)";
constexpr const char* rescan_signature = "static void SnapshotTatlin::rescanScsiBus()";
constexpr const char* inquiry_signature = "bool {anonymous}::scsi_inq(int, int8_t, unsigned char*, uint16_t)";
// Compared with the WWID as hexadecimal text, not as bytes; identifyDevice refuses a device whose
// WWID does not begin with it.
constexpr const char* array_wwid_prefix = "6145290";
constexpr std::size_t page_size = 256;
constexpr std::size_t page_header = 4;
constexpr std::size_t page_room = page_size - page_header;  // 252
constexpr unsigned look_seconds = 5;
constexpr std::uint64_t default_timeout = 120;

// One SCSI INQUIRY with EVPD for the page through SG_IO.
bool scsi_inq(int fd, int8_t page, unsigned char* buf, uint16_t len) {
  // The allocation length goes high byte first: 256 is sent as 0x01, 0x00. The page arrives as
  // int8_t, so 0x83 is negative until the cast turns it back into the same byte.
  unsigned char command[6] = {0x12,
                              0x01,
                              static_cast<unsigned char>(page),
                              static_cast<unsigned char>(len >> 8),
                              static_cast<unsigned char>(len & 0xff),
                              0};
  unsigned char sense[32] = {};
  sg_io_hdr_t header;
  std::memset(&header, 0, sizeof header);
  header.interface_id = 'S';
  header.dxfer_direction = SG_DXFER_FROM_DEV;
  header.cmd_len = sizeof command;
  header.mx_sb_len = sizeof sense;
  header.dxfer_len = len;
  header.dxferp = buf;
  header.cmdp = command;
  header.sbp = sense;
  // SG_IO counts this in milliseconds, so one inquiry may take 3 seconds.
  header.timeout = 3000;
  if (ioctl(fd, SG_IO, &header) < 0) {
    // Taken before the log line, which may change errno on its way.
    const int error = errno;
    TsLog(TsLogLvl::Error) << inquiry_signature
                           << "IOCTL failed error:" << voduvuva_common::strerror_string(error) << std::endl;
    return false;
  }
  // A successful ioctl only says that the request was carried through; the device, the host
  // adapter and the driver each report their own result, and all three must be zero before buf may
  // be read.
  const int status = header.status & 0x7e;
  if (status == 0 && header.host_status == 0 && header.driver_status == 0) return true;
  TsLog(TsLogLvl::Error) << inquiry_signature << "Device reported error. Status(masked): " << status
                         << " Host status:" << static_cast<int>(header.host_status)
                         << " Driver status:" << static_cast<int>(header.driver_status) << std::endl;
  return false;
}

// The page length of an INQUIRY page (bytes 2 and 3), cut so that the page stays inside the buffer.
std::size_t page_length(const unsigned char* page, std::size_t size) {
  // The length is stored high byte first and comes from the device, so it may exceed what was
  // read: bytes 0x01, 0x10 mean 272, which is cut to 252 for a 256-byte buffer.
  const std::size_t length = (static_cast<std::size_t>(page[2]) << 8) | page[3];
  return std::min({length, page_room, size > page_header ? size - page_header : 0});
}

// A WWID is hexadecimal digits; nothing else may reach the multipath lookup and its expression.
bool is_hex_text(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

// Walks the designators of the page, each a 4-byte header followed by its data, and returns the
// first fitting one as hexadecimal text. An empty text means that the page is too short or holds
// none.
std::string SnapshotTatlin::wwidFromIdentificationPage(const unsigned char* page, std::size_t size) {
  if (size < page_header) return std::string();
  const std::size_t end = page_header + page_length(page, size);
  std::size_t at = page_header;
  while (at + 4 <= end) {
    const unsigned protocol = page[at] >> 4;
    const unsigned code_set = page[at] & 0x0f;
    const unsigned type = page[at + 1] & 0x0f;
    // The last designator may claim more than the page has left. With end at 24 and at equal to 4,
    // 16 data bytes remain, so a claimed length of 40 becomes 16.
    const std::size_t length = std::min<std::size_t>(page[at + 3], end - (at + 4));
    // Code set 1 is binary and type 3 is an NAA identifier. The mask on the type byte drops the
    // association bits, so they play no part in the choice.
    if (code_set == 1 && protocol == 0 && type == 3)
      return ts_utils_common::to_hex(page + at + 4, static_cast<unsigned int>(length));
    at += 4 + length;
  }
  return std::string();
}

std::string SnapshotTatlin::serialFromVendorPage(const unsigned char* page, std::size_t size) {
  if (size < page_header) return std::string();
  // Here the length is byte 3 alone, unlike in page_length. The text is taken as it stands,
  // padding included, and findConnection compares it exactly.
  const std::size_t length = std::min({static_cast<std::size_t>(page[3]), page_room, size - page_header});
  return std::string(reinterpret_cast<const char*>(page + page_header), length);
}

std::pair<std::string, std::string> SnapshotTatlin::identifyDevice(const std::string& device) {
  const ts_resources::UniqueFd fd(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    TsLog(TsLogLvl::Error) << identify_signature << "Failed to open device " << device
                           << " error: " << voduvuva_common::strerror_string(error) << std::endl;
    return {};
  }
  unsigned char buffer[page_size] = {};
  if (!scsi_inq(fd.get(), static_cast<int8_t>(0x83), buffer, page_size)) {
    TsLog(TsLogLvl::Error) << identify_signature << "Failed to request identificattion page from " << device
                           << std::endl;
    return {};
  }
  const std::string found = wwidFromIdentificationPage(buffer, page_size);
  if (found.empty()) {
    TsLog(TsLogLvl::Error) << identify_signature << "Failed to find WWID in the identificattion page"
                           << std::endl;
    return {};
  }
  if (found.compare(0, std::strlen(array_wwid_prefix), array_wwid_prefix) != 0) {
    TsLog(TsLogLvl::Error) << identify_signature << "WWID: " << found << " is not YADRO device" << std::endl;
    return {};
  }
  // Cleared so that a shorter second reply cannot leave bytes of the identification page to be
  // read as part of the serial.
  std::memset(buffer, 0, sizeof buffer);
  if (!scsi_inq(fd.get(), static_cast<int8_t>(0xC0), buffer, page_size)) {
    TsLog(TsLogLvl::Error) << identify_signature << "Failed to request storage serial page from " << device
                           << std::endl;
    return {};
  }
  return {found, serialFromVendorPage(buffer, page_size)};
}

// The first entry with this serial wins. A missing serial, host, login or password makes get
// throw, which ends the whole search with false, even if a later entry would match.
bool SnapshotTatlin::findConnection(const std::string& serial, TatlinAPI::ConnectInfo& info) {
  try {
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(ts_paths::tatlin_config_path(), tree);
    for (const auto& entry : tree) {
      if (entry.second.get<std::string>("serial") != serial) continue;
      info.host = entry.second.get<std::string>("host");
      info.login = entry.second.get<std::string>("login");
      info.password = entry.second.get<std::string>("password");
      info.timeout = default_timeout;
      const auto timeout_text = entry.second.get_optional<std::string>("timeout");
      // stoull alone would accept a sign or trailing text, so only pure digits reach it: "30"
      // gives 30, while "30s" keeps the default of 120.
      if (timeout_text && !timeout_text->empty() &&
          timeout_text->find_first_not_of("0123456789") == std::string::npos) {
        try {
          info.timeout = std::stoull(*timeout_text);
        } catch (const std::exception&) {
          // Reached when the digits do not fit the type, since other text was sorted out before.
          info.timeout = default_timeout;
        }
      }
      return true;
    }
    TsLog(TsLogLvl::Error) << connection_signature << ": Connection for serial: " << serial << " not found."
                           << std::endl;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << connection_signature << ": json parsing failed: " << error.what() << std::endl;
  }
  return false;
}

std::string SnapshotTatlin::findDeviceByWWID(const std::string& wwid) {
  TsLog(TsLogLvl::Debug) << find_signature << "Looking for wwid:" << wwid << std::endl;
  if (!is_hex_text(wwid)) {
    TsLog(TsLogLvl::Error) << find_signature << "wwid is not hexadecimal, not looked for" << std::endl;
    return std::string();
  }
  // multipath lists an NAA identifier with a leading 3, hence the added digit here and in the
  // expression below.
  agent_command::CommandLine line("multipath -ll | grep");
  line.value(" ", "3" + wwid, "wwid");
  std::string output;
  // grep also returns nonzero when no line matches, which is normal while the copy has not yet
  // appeared; that is why this is logged only as Debug.
  if (system_commands::run(line.text(), output) != 0) {
    TsLog(TsLogLvl::Debug) << find_signature << "Failed to get device list. " << output << std::endl;
    return std::string();
  }
  boost::smatch match;
  // Expects a name before the WWID in parentheses: "mpatha (3ab) dm-3 X,Y" with the WWID "ab"
  // captures "dm-3" and gives /dev/dm-3. The WWID goes in unescaped, which works because it was
  // checked to be hexadecimal.
  const boost::regex expression(".* \\(3" + wwid + "\\) (.*) .*");
  // One line of the listing: the kernel name never reaches into the next line.
  if (boost::regex_search(output, match, expression, boost::match_not_dot_newline)) {
    TsLog(TsLogLvl::Debug) << find_signature << "wwid:" << wwid << " found at:" << match[1] << std::endl;
    return "/dev/" + match[1].str();
  }
  TsLog(TsLogLvl::Debug) << find_signature << "wwid:" << wwid << " not found." << std::endl;
  return std::string();
}

void SnapshotTatlin::rescanScsiBus() {
  std::string output;
  const int status = system_commands::run("rescan-scsi-bus.sh -a -r -m", output);
  // A failed rescan is only logged: create goes on looking until its time is up, and remove has
  // already deleted the copy.
  if (status != 0)
    TsLog(TsLogLvl::Warning) << rescan_signature << " Rescan failed with code: " << status
                             << " Output:" << output << std::endl;
}

std::pair<std::string, std::string> SnapshotTatlin::identify(const std::string& device_path) {
  return identifyDevice(device_path);
}

void SnapshotTatlin::pause(unsigned seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

bool SnapshotTatlin::initDevice(const std::string& device_path) {
  const auto identity = identify(device_path);
  if (identity.first.empty() || identity.second.empty()) return false;
  // The connection set earlier still holds for the same WWID. This is the usual way when create
  // follows check, and it saves reading the configuration again.
  if (identity.first == wwid) return true;
  TatlinAPI::ConnectInfo info;
  if (!findConnection(identity.second, info) || !api.setConnectInfo(info)) return false;
  // Stored only after the array connection was accepted, so a failure leaves the earlier device,
  // WWID and timeout together.
  device = device_path;
  wwid = identity.first;
  timeout = info.timeout;
  return true;
}

bool SnapshotTatlin::check(const std::string& device_path) {
  return initDevice(device_path);
}

bool SnapshotTatlin::create(const std::string& device_path, const std::string&, const std::string&,
                            const std::string&, std::uintmax_t, std::string& snapshot_device) {
  TsLog(TsLogLvl::Debug) << create_signature << "Creating snapshot of:" << device_path << std::endl;
  if (!initDevice(device_path)) return false;
  copy = api.makeResourceCopy(wwid);
  // An empty snapshot_id stands for "no copy", both here and in remove.
  if (copy.snapshot_id.empty()) return false;
  TsLog(TsLogLvl::Debug) << create_signature << "Copy snapshot:" << copy.snapshot_id << std::endl;

  {
    // Until a device of this host shows the copy, every way out takes the copy off the array again.
    ts_resources::ScopeGuard take_back([this] {
      api.deleteResourceCopy(copy);
      // Reset so that a later remove finds no snapshot_id and does not ask the array to delete the
      // same copy twice.
      copy = TatlinAPI::ResourceCopy();
    });
    // The caller's text may still name another device, and the test after the loop takes a filled
    // text as success.
    snapshot_device.clear();
    // The timeout becomes a number of looks: 120 / 5 gives 24, and 12 gives 2. Below 5 there is no
    // look at all and the copy is taken back. Lookups and rescans add their own time to the
    // pauses.
    for (std::uint64_t look = 0; look < timeout / look_seconds; ++look) {
      snapshot_device = findDeviceByWWID(copy.wwid);
      if (!snapshot_device.empty()) break;
      pause(look_seconds);
      TsLog(TsLogLvl::Info) << create_signature << "Rescanning bus for WWID:" << copy.wwid << std::endl;
      rescanScsiBus();
    }
    if (!snapshot_device.empty()) {
      take_back.dismiss();
      TsLog(TsLogLvl::Info) << create_signature << "Created snapshot:" << snapshot_device << std::endl;
      return true;
    }
  }
  // The inner block has ended, so the guard has already run and the copy is no longer held by this
  // object.
  TsLog(TsLogLvl::Error) << create_signature << "Timeout waiting device connection" << std::endl;
  return false;
}

bool SnapshotTatlin::remove(const std::string& device_path) {
  if (copy.snapshot_id.empty()) {
    TsLog(TsLogLvl::Error) << remove_signature << "Snapshot was not created" << std::endl;
    return false;
  }
  // Only the path that initDevice stored is accepted, compared as text; another name for the same
  // device is refused.
  if (device_path != device) {
    TsLog(TsLogLvl::Error) << remove_signature << "Snapshot was created for another device" << std::endl;
    return false;
  }
  // The copy goes first and the rescan follows, so that the host can drop the paths that no longer
  // lead anywhere. If the deletion fails, copy stays filled and remove can be called again.
  if (!api.deleteResourceCopy(copy)) return false;
  rescanScsiBus();
  return true;
}
