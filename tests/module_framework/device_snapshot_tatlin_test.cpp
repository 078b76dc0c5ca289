// The storage-array snapshot: the INQUIRY pages, the connection file, the multipath lookup, and the copy
// made and deleted on a stand-in array behind a loopback HTTPS server.
#include "module_framework/device_snapshot_tatlin.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_array.h"
#include "fake_system.h"
#include "framework_test_support.h"
#include "https_test_server.h"
#include "test_support/log_capture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Texts = std::vector<std::string>;

// A Device Identification page of the given descriptors (each: byte 0, byte 1, designator bytes).
Bytes identification_page(const std::vector<Bytes>& descriptors, int declared_length = -1) {
  // Four header bytes: 0x83 is the page code, and bytes 2 and 3 take the length once the
  // descriptors are in place.
  Bytes page{0, 0x83, 0, 0};
  for (const auto& d : descriptors) {
    page.push_back(d[0]);
    page.push_back(d[1]);
    page.push_back(0);
    // The first two bytes of d are header bytes, so the designator is two shorter than d: ten
    // bytes in naa give a length of 8.
    page.push_back(static_cast<unsigned char>(d.size() - 2));
    page.insert(page.end(), d.begin() + 2, d.end());
  }
  // A negative argument means the true length, which excludes the page's own four header bytes: 12
  // for naa alone. Another value makes the page claim a length that does not match its content.
  const std::size_t length =
      declared_length < 0 ? page.size() - 4 : static_cast<std::size_t>(declared_length);
  // The length is stored with the high byte first.
  page[2] = static_cast<unsigned char>(length >> 8);
  page[3] = static_cast<unsigned char>(length & 0xff);
  // Zeros fill the page up to 256 bytes, so the buffer is longer than its content and the reader
  // has to go by the declared length.
  page.resize(256, 0);
  return page;
}

TEST(SnapshotTatlinPages, WwidAndSerial) {
  // The reader wants a binary NAA designator of the logical unit itself. The other three each miss
  // one of these: vendor_id has another type, naa_as_text is not binary, and naa_over_sas belongs
  // to a port.
  const Bytes naa{0x01, 0x03, 0x61, 0x45, 0x29, 0x0a, 0xbc, 0xde, 0xf0, 0x12};
  const Bytes vendor_id{0x02, 0x01, 'V', 'E', 'N', 'D', 'O', 'R', ' ', ' '};
  const Bytes naa_as_text{0x02, 0x03, '6', '1'};
  const Bytes naa_over_sas{0x61, 0x93, 0x50, 0x01};
  struct Case {
    const char* name;
    Bytes page;
    std::string wwid;
  };
  // A declared length of 3 cannot hold a four-byte descriptor header, so nothing is found. With 8,
  // four bytes remain after that header, and the result is 61 45 29 0a. With 0xffff the buffer's
  // 256 bytes are the limit.
  const std::vector<Case> cases{
      {"only descriptor", identification_page({naa}), "6145290abcdef012"},
      {"last of several", identification_page({vendor_id, naa_as_text, naa_over_sas, naa}),
       "6145290abcdef012"},
      {"none of the kind", identification_page({vendor_id, naa_as_text}), ""},
      {"shorter than a descriptor header", identification_page({naa}, 3), ""},
      {"designator cut to the page", identification_page({naa}, 8), "6145290a"},
      {"declared longer than the buffer", identification_page({vendor_id, naa}, 0xffff), "6145290abcdef012"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SnapshotTatlin::wwidFromIdentificationPage(c.page.data(), c.page.size()), c.wwid) << c.name;

  // Byte 3 holds the length and the serial starts at byte 4. The filling of 'x' would show up if
  // the reader ran past the declared eight characters.
  Bytes vendor(256, 'x');
  vendor[3] = 8;
  std::copy_n("SN-00042", 8, vendor.begin() + 4);
  EXPECT_EQ(SnapshotTatlin::serialFromVendorPage(vendor.data(), vendor.size()), "SN-00042");
  // 255 characters would reach past the end of the buffer; 256 less the four header bytes leaves
  // 252.
  vendor[3] = 255;
  EXPECT_EQ(SnapshotTatlin::serialFromVendorPage(vendor.data(), vendor.size()).size(), 252u);
}

class SnapshotTatlinFiles : public FrameworkTest {};

TEST_F(SnapshotTatlinFiles, DevicesThatAreNoArrayVolume) {
  test_support::LogCapture log;
  // Failure is reported as a pair of empty strings, not as an exception.
  EXPECT_EQ(SnapshotTatlin::identifyDevice(path("missing")), (std::pair<std::string, std::string>{}));
  EXPECT_TRUE(log.contains("SnapshotTatlin::identifyDevice(const string&)Failed to open device " +
                           path("missing") + " error: No such file or directory"))
      << log.all();
  // A regular file opens without trouble, so this gets past the first step and fails at the SCSI
  // ioctl instead.
  const std::string plain = write("plain", "not a device");
  EXPECT_EQ(SnapshotTatlin::identifyDevice(plain), (std::pair<std::string, std::string>{}));
  EXPECT_TRUE(
      log.contains("bool {anonymous}::scsi_inq(int, int8_t, unsigned char*, uint16_t)IOCTL failed error:"));
  EXPECT_TRUE(log.contains("Failed to request identificattion page from " + plain));
}

TEST_F(SnapshotTatlinFiles, ConnectionFileChoosesTheArrayBySerial) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    bool result;
    std::string host;
    std::uint64_t timeout;
    std::string logged;
  };
  // Both entries carry the same serial, so the host in the result tells which one was chosen. The
  // '#' in the passwords is what the log check at the end searches for.
  const std::string first =
      R"({"serial":"S1","host":"https://a1","login":"u","password":"secret#1","timeout":"60"})";
  const std::string second = R"({"serial":"S1","host":"https://a2","login":"u","password":"secret#2"})";
  // Entries are tried in file order, in an array or an object, and the first match wins. An entry
  // that lacks a needed field ends the search with an error, even when a complete match follows
  // it. A timeout that is missing or no number becomes 120.
  const std::vector<Case> cases{
      {"first of two with the serial", "[" + first + "," + second + "]", true, "https://a1", 60, ""},
      {"matching entry without login", R"({"a":{"serial":"S1","host":"h0"},"b":)" + second + "}", false, "",
       0, ": json parsing failed: No such node (login)"},
      {"object form", R"({"b":)" + second + "}", true, "https://a2", 120, ""},
      {"timeout no number", R"([{"serial":"S1","host":"h","login":"u","password":"p","timeout":"soon"}])",
       true, "h", 120, ""},
      {"no such serial", "[" + second + "]", false, "", 0,
       "static bool SnapshotTatlin::findConnection(const string&, "
       "voduvuva::modules_common::TatlinAPI::ConnectInfo&): "
       "Connection for serial: S9 not found."},
      {"entry without serial", R"([{"host":"h"},)" + second + "]", false, "", 0,
       ": json parsing failed: No such node (serial)"},
      {"no password", R"([{"serial":"S1","host":"h","login":"u"}])", false, "", 0,
       ": json parsing failed: No such node (password)"},
      {"bad json", "[", false, "", 0, ": json parsing failed: "},
      {"no file", "", false, "", 0, ": json parsing failed: "},
  };
  for (const auto& c : cases) {
    boost::system::error_code ignored;
    // Each row starts without the file, so "no file" does not read what the row before it wrote.
    // The error is ignored because there may be nothing to remove.
    boost::filesystem::remove(ts_paths::tatlin_config_path(), ignored);
    if (!c.file.empty()) write_file(ts_paths::tatlin_config_path(), c.file);
    test_support::LogCapture log;
    SnapshotTatlin::TatlinAPI::ConnectInfo info;
    // The serial hangs on the name of the row: renaming "no such serial" would make it look for S1
    // and fail.
    const std::string serial = std::string(c.name) == "no such serial" ? "S9" : "S1";
    EXPECT_EQ(SnapshotTatlin::findConnection(serial, info), c.result) << c.name;
    if (c.result) {
      EXPECT_EQ(info.host, c.host) << c.name;
      EXPECT_EQ(info.timeout, c.timeout) << c.name;
      EXPECT_EQ(info.login, "u");
    } else {
      EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.all();
    }
    // No temporary path, whose random letters may spell anything alphanumeric, holds a '#'.
    EXPECT_FALSE(log.contains("secret#")) << "a password in the log";
  }
}

TEST(SnapshotTatlinMultipath, FindsTheCloneDeviceByWwid) {
  // multipath puts a "3" before the WWID, so 6145290cccc is searched for as 36145290cccc. The dm-3
  // on the same line gives /dev/dm-3.
  const std::string listing =
      "mpathb (36145290cccc) dm-3 VENDOR,PRODUCT\nsize=10G features='0' hwhandler='1 alua' wp=rw\n";
  struct Case {
    std::string wwid;
    int status;
    std::string output;
    std::string device;
    Texts commands;
  };
  // In the third row the output does not contain the WWID although the command succeeded, so the
  // method must check the text itself. The last WWID holds a shell substitution; it is turned down
  // before a command line is built from it.
  const std::vector<Case> cases{
      {"6145290cccc", 0, listing, "/dev/dm-3", {"multipath -ll | grep 36145290cccc"}},
      {"6145290cccc", 1, "", "", {"multipath -ll | grep 36145290cccc"}},
      {"6145290dddd", 0, listing, "", {"multipath -ll | grep 36145290dddd"}},
      {"61$(reboot)", 0, listing, "", {}},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.answer("multipath", c.status, c.output);
    EXPECT_EQ(SnapshotTatlin::findDeviceByWWID(c.wwid), c.device) << c.wwid;
    EXPECT_EQ(system.commands, c.commands) << c.wwid;
  }
  FakeSystem system;
  // A failed rescan is just a warning: the method returns nothing, and its callers carry on.
  system.answer("rescan-scsi-bus.sh", 2, "no adapters");
  test_support::LogCapture log;
  SnapshotTatlin::rescanScsiBus();
  EXPECT_EQ(system.commands, Texts{"rescan-scsi-bus.sh -a -r -m"});
  EXPECT_EQ(
      log.texts("Warning"),
      Texts{"static void SnapshotTatlin::rescanScsiBus() Rescan failed with code: 2 Output:no adapters"});
}

// The array's side of a copy and its deletion.
const char* const login = "POST /api/v1/login";
// Method and target, in the form that calls() also produces, so one constant serves as key for the
// reply and as expected call.
const char* const volumes = "GET /api/v1/volumes";
const char* const delete_clone = "DELETE /api/v1/volumes/clone-1";
const char* const delete_snapshot = "DELETE /api/v1/volume-snapshots/snap-1";

// The array writes the WWID with the prefix "naa.", while identify() returns the bare digits; the
// code under test has to bring the two together.
std::string volume(const std::string& id, const std::string& wwid) {
  return R"({"id":")" + id + R"(","wwid":"naa.)" + wwid +
         R"(","readCache":"on","writeCache":"off","state":"ready","addressing":"indirect","hosts":["h1"],"ports":["p1"])" +
         "}";
}

// Identifies every device as the array volume 6145290aaaa of serial S1 and counts the waits.
class TestSnapshotTatlin : public SnapshotTatlin {
 public:
  std::vector<unsigned> pauses;
  int identified = 0;

 protected:
  // Takes the place of the SCSI inquiry, so no real device is needed. The serial S1 is the one
  // that connection() writes.
  std::pair<std::string, std::string> identify(const std::string&) override {
    ++identified;
    return {"6145290aaaa", "S1"};
  }
  // Records the wait instead of sleeping, which keeps the tests fast and lets them check its
  // length.
  void pause(unsigned seconds) override { pauses.push_back(seconds); }
};

class SnapshotTatlinArray : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    array_.on(login, {{200, R"({"token":"tok-1"})"}});
    // Two replies for one request: the first listing has just the source volume, the later one
    // also the clone. The clone's own WWID, 6145290cccc, is the one looked up in multipath.
    array_.on(volumes,
              {{200, "[" + volume("vol-1", "6145290aaaa") + "]"},
               {200, "[" + volume("vol-1", "6145290aaaa") + "," + volume("clone-1", "6145290cccc") + "]"}});
    // The array has no snapshot of the volume yet, so the copy begins with a new one, snap-1.
    array_.on("GET /api/v1/volume-snapshots?volume=vol-1", {{200, "[]"}});
    array_.on("POST /api/v1/volume-snapshots", {{200, R"({"id":"snap-1"})"}});
    array_.on("POST /api/v1/volumes", {{200, R"({"id":"clone-1"})"}});
    array_.on("POST /api/v1/volumes/clone-1/add-hosts", {{204, ""}});
    array_.on("POST /api/v1/volumes/clone-1/add-ports", {{204, ""}});
    array_.on(delete_clone, {{204, ""}});
    array_.on(delete_snapshot, {{204, ""}});
  }
  // Called from the tests because the timeout differs between them. The host has to be the running
  // server's address, and the timeout is written as text, as in the file's usual entries.
  void connection(const std::string& timeout) {
    write_file(ts_paths::tatlin_config_path(), R"([{"serial":"S1","host":")" + server_.base_url() +
                                                   R"(","login":"admin","password":"pw-s3cret","timeout":")" +
                                                   timeout + R"("}])");
  }
  Texts calls() const {
    Texts result;
    for (const auto& request : server_.requests()) result.push_back(request.method + " " + request.target);
    return result;
  }
  Texts deletions() const {
    Texts result;
    // Picks the calls that begin with DELETE and keeps their order, which the tests rely on.
    for (const auto& call : calls())
      if (call.rfind("DELETE", 0) == 0) result.push_back(call);
    return result;
  }

  // The connection file names no certificate authority, so the client finds the test authority
  // through the environment.
  test_support::EnvOverride trust_store_{"SSL_CERT_FILE", test_certificates().ca_cert_path.c_str()};
  FakeArray array_;
  // Declared after array_ because the handler uses it: members are destroyed in reverse order, so
  // the server stops before the array goes away.
  HttpsTestServer server_{[this](const HttpRequest& request) { return array_.reply(request); }};
  const std::string multipath_line_ = "mpathb (36145290cccc) dm-3 VENDOR,PRODUCT\n";
};

TEST_F(SnapshotTatlinArray, CopyIsMadeFoundAndDeletedForItsOwnDevice) {
  connection("120");
  FakeSystem system;
  // The clone's multipath device shows up after the first bus rescan.
  bool rescanned = false;
  system.handler = [&](const std::string& command, int& status, std::string& output) {
    if (command.rfind("rescan-scsi-bus.sh", 0) == 0) {
      rescanned = true;
    } else if (command.rfind("multipath -ll", 0) == 0) {
      // Before the rescan this is grep's exit code for no match, so the first lookup finds nothing
      // and the search has to go on.
      status = rescanned ? 0 : 1;
      if (rescanned) output += multipath_line_;
    } else {
      return false;
    }
    return true;
  };
  test_support::LogCapture log;
  TestSnapshotTatlin snapshot;
  ASSERT_TRUE(snapshot.check("/dev/dm-0")) << log.all();
  // The second check of the same device relies on what the first one stored; the single login
  // below proves it.
  EXPECT_TRUE(snapshot.check("/dev/dm-0"));
  const Texts logins{login};
  EXPECT_EQ(calls(), logins) << "the same device logs in once";

  // One variable is both the source and the output. create() must therefore remember the source
  // itself: device becomes /dev/dm-3, yet remove() below still accepts /dev/dm-0.
  std::string device = "/dev/dm-0";
  ASSERT_TRUE(snapshot.create(device, "dm-0", "/data", "T9", 4096, device)) << log.all();
  EXPECT_EQ(device, "/dev/dm-3");
  // One wait of 5 seconds was enough, because the second lookup succeeded.
  EXPECT_EQ(snapshot.pauses, std::vector<unsigned>{5});
  EXPECT_EQ(system.commands, (Texts{"multipath -ll | grep 36145290cccc", "rescan-scsi-bus.sh -a -r -m",
                                    "multipath -ll | grep 36145290cccc"}));
  EXPECT_TRUE(log.contains("std::__cxx11::string&)Rescanning bus for WWID:6145290cccc")) << log.all();
  EXPECT_TRUE(log.contains("std::__cxx11::string&)Created snapshot:/dev/dm-3"));
  EXPECT_EQ(snapshot.copy.snapshot_id, "snap-1");

  // The copy belongs to /dev/dm-0, so a request for another device is refused and nothing is
  // deleted on the array.
  EXPECT_FALSE(snapshot.remove("/dev/dm-7"));
  EXPECT_TRUE(log.contains(
      "virtual bool SnapshotTatlin::remove(const string&)Snapshot was created for another device"));
  EXPECT_TRUE(deletions().empty());
  EXPECT_TRUE(snapshot.remove("/dev/dm-0"));
  // The clone goes first and the snapshot it was made from second.
  EXPECT_EQ(deletions(), (Texts{delete_clone, delete_snapshot}));
  // A last rescan lets the system notice that the clone's device is gone.
  EXPECT_EQ(system.commands.back(), "rescan-scsi-bus.sh -a -r -m");
  EXPECT_FALSE(log.contains("pw-s3cret") || log.contains("tok-1")) << "a secret in the log";
}

TEST_F(SnapshotTatlinArray, ACloneThatNeverShowsUpIsDeletedAgain) {
  // The limit of 4 seconds is shorter than one wait of 5, so create() gives up before the first
  // lookup; no command and no pause is recorded.
  connection("4");  // under one look
  FakeSystem system;
  test_support::LogCapture log;
  TestSnapshotTatlin snapshot;
  std::string device;
  // There was no check() before this call: create() identifies the device and logs in by itself
  // when needed.
  EXPECT_FALSE(snapshot.create("/dev/dm-0", "dm-0", "/data", "T9", 4096, device));
  EXPECT_TRUE(system.commands.empty());
  EXPECT_TRUE(snapshot.pauses.empty());
  EXPECT_EQ(deletions(), (Texts{delete_clone, delete_snapshot}));
  // The ids are cleared after the clean-up, so the remove() below finds nothing to delete and does
  // not send the deletions again.
  EXPECT_TRUE(snapshot.copy.snapshot_id.empty() && snapshot.copy.volume_id.empty() &&
              snapshot.copy.wwid.empty());
  EXPECT_TRUE(log.contains("std::__cxx11::string&)Timeout waiting device connection"));
  EXPECT_FALSE(snapshot.remove("/dev/dm-0"));
  EXPECT_TRUE(log.contains("virtual bool SnapshotTatlin::remove(const string&)Snapshot was not created"));
}

TEST_F(SnapshotTatlinArray, AnExceptionWhileLookingForTheCloneDeletesItAgain) {
  connection("120");
  FakeSystem system;
  system.handler = [](const std::string& command, int&, std::string&) -> bool {
    // Thrown at the first lookup, when the snapshot and the clone already exist on the array.
    if (command.rfind("multipath -ll", 0) == 0) throw std::runtime_error("multipath lost");
    return false;
  };
  test_support::LogCapture log;
  TestSnapshotTatlin snapshot;
  std::string device;
  // The exception still reaches the caller, but the copy is deleted on the way out. Otherwise the
  // clone would stay on the array with nobody left who knows its id.
  EXPECT_THROW(snapshot.create("/dev/dm-0", "dm-0", "/data", "T9", 4096, device), std::runtime_error);
  EXPECT_EQ(deletions(), (Texts{delete_clone, delete_snapshot}));
  EXPECT_TRUE(snapshot.copy.snapshot_id.empty() && snapshot.copy.volume_id.empty());
}

TEST_F(SnapshotTatlinArray, NoArrayNoSnapshot) {
  FakeSystem system;
  test_support::LogCapture log;
  // The real class and not the test's subclass, so that identification does try to open the
  // missing path.
  SnapshotTatlin snapshot;
  std::string device;
  EXPECT_FALSE(snapshot.check(path("missing")));
  EXPECT_FALSE(snapshot.create(path("missing"), "x", "/", "T9", 4096, device));
  EXPECT_TRUE(server_.requests().empty());
  // A serial without connection settings: no login either.
  TestSnapshotTatlin unknown;
  // The subclass reports serial S1, and the file knows just S2.
  write_file(ts_paths::tatlin_config_path(), R"([{"serial":"S2","host":"h","login":"u","password":"p"}])");
  EXPECT_FALSE(unknown.check("/dev/dm-0"));
  EXPECT_TRUE(server_.requests().empty());
  // A failed check leaves no identity behind; a stored device would make a later call believe that
  // it was already checked.
  EXPECT_TRUE(unknown.wwid.empty() && unknown.device.empty());
}

}  // namespace
