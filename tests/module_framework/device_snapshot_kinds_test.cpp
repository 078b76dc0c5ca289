// The snapshot kinds against a stand-in system: the exact command lines of LVM and dattobd, the reading
// of the dattobd status, the choice of the kind, and the clean-up when a step fails.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "fake_system.h"
#include "framework_test_support.h"
#include "module_framework/device_snapshot.h"
#include "module_framework/device_snapshot_tatlin.h"
#include "test_support/log_capture.h"

namespace {

using Commands = std::vector<std::string>;

// These two are full command lines. For the LVM and dbdctl tools the tests give answer() just the
// opening words, and system.commands then holds the full line for comparison.
const char* const lsmod = "/sbin/lsmod | grep ^dattobd";
const char* const status = "cat /proc/datto-info";

// ---- The choice of the kind ----

TEST(SnapshotFactoryTest, ChoosesTheKindByTypeAndDevice) {
  // none covers a null pointer from the factory.
  enum class Kind { none, lvm, dattobd, tatlin };
  struct Case {
    std::string snapshot_type;
    std::string device_type;
    Kind kind;
    std::string logged;
  };
  // "lvm" insists on an LVM volume, "dattobd" takes both device types, and "rescue_image" picks
  // LVM for an LVM volume and dattobd for a partition. Type names are case-sensitive, so "LVM" is
  // as wrong as an empty string.
  const std::vector<Case> cases{
      {"lvm", "lvm", Kind::lvm, ""},
      {"lvm", "part", Kind::none, "Warning: Unable to use LVM snapshot for non-LVM volume: part, skip"},
      {"dattobd", "part", Kind::dattobd, ""},
      {"dattobd", "lvm", Kind::dattobd, ""},
      {"rescue_image", "lvm", Kind::lvm, ""},
      {"rescue_image", "part", Kind::dattobd, ""},
      {"tatlin", "mpath", Kind::tatlin, ""},
      {"LVM", "lvm", Kind::none, "Error: SnapshotFactory:: wrong value of OS snapshot type: LVM"},
      {"", "lvm", Kind::none, "Error: SnapshotFactory:: wrong value of OS snapshot type: "},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    const auto snapshot = SnapshotFactory::create(c.device_type, c.snapshot_type);
    // dynamic_cast of a null pointer gives null, so a refusal falls through the chain to
    // Kind::none without a check of its own.
    const Kind kind = dynamic_cast<SnapshotLVM*>(snapshot.get())       ? Kind::lvm
                      : dynamic_cast<SnapshotDattobd*>(snapshot.get()) ? Kind::dattobd
                      : dynamic_cast<SnapshotTatlin*>(snapshot.get())  ? Kind::tatlin
                                                                       : Kind::none;
    EXPECT_EQ(kind, c.kind) << c.snapshot_type << " on " << c.device_type;
    if (!c.logged.empty()) {
      // Drops the level and searches for the text after the first ": ", for example from position
      // 9 in "Warning: Unable". The level itself is not compared in this loop.
      EXPECT_TRUE(log.contains(c.logged.substr(c.logged.find(": ") + 2))) << log.all();
    }
  }
  test_support::LogCapture log;
  SnapshotFactory::create("part", "lvm");
  // A refusal gives two warnings, first the reason and then the factory's summary with both types.
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(
      log.texts("Warning"),
      (Commands{"Unable to use LVM snapshot for non-LVM volume: part, skip",
                "SnapshotFactory:: it is impossible to determine the snapshot type. Block device type: part, "
                "snapshot type: lvm"}));
}

// ---- LVM ----

TEST(SnapshotLvmTest, CreatesTheVolumeNamedAfterTheTaskAsOneWord) {
  struct Case {
    std::string name;
    std::string task;
    // The command and the path differ on purpose: the command is quoted for the shell, while the
    // path is the plain name that gets opened and returned.
    std::string expected_command;
    std::string expected_path;
  };
  // The device mapper doubles a hyphen that is part of a volume name. Volume "data" of group "vg0"
  // appears as vg0-data, and its snapshot "data-ts-snap-7" as vg0-data--ts--snap--7. In the second
  // row the space and the quote of the task id are escaped in the command, so the shell sees one
  // word.
  const std::vector<Case> cases{
      {"vg0-data", "7",
       "/sbin/lvcreate --size=107374080B --snapshot --name /dev/mapper/vg0-data--ts--snap--7 "
       "/dev/mapper/vg0-data",
       "/dev/mapper/vg0-data--ts--snap--7"},
      {"vg0-data", "a b'c",
       "/sbin/lvcreate --size=107374080B --snapshot --name /dev/mapper/vg0-data--ts--snap--a\\ b\\'c "
       "/dev/mapper/vg0-data",
       "/dev/mapper/vg0-data--ts--snap--a b'c"},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.answer("/sbin/lvcreate", 0);
    SnapshotLVM snapshot;
    std::string device;
    // For LVM the check passes without running a command; the comparison below finds lvcreate
    // alone.
    EXPECT_TRUE(snapshot.check("/dev/dm-0"));
    // The size is in bytes and reaches lvcreate with the suffix B. The mount point "/data" has no
    // part in the command.
    ASSERT_TRUE(snapshot.create("/dev/dm-0", c.name, "/data", c.task, 107374080, device));
    EXPECT_EQ(system.commands, Commands{c.expected_command});
    EXPECT_EQ(device, c.expected_path);
    EXPECT_EQ(snapshot.snapshot_path, c.expected_path);
    // After lvcreate the new device is opened once to prove that it can be read. Success of the
    // command alone is not enough.
    EXPECT_EQ(system.opened, Commands{c.expected_path});
  }
}

TEST(SnapshotLvmTest, FailuresOfCreateAndRemove) {
  {
    // lvcreate fails: nothing to remove.
    FakeSystem system;
    system.answer("/sbin/lvcreate", 5, "Volume group not found");
    test_support::LogCapture log;
    SnapshotLVM snapshot;
    std::string device;
    EXPECT_FALSE(snapshot.create("/dev/dm-0", "vg0-data", "/data", "7", 4096, device));
    // One command means that no lvremove followed. With nothing created, a removal could only hit
    // a volume that is not ours.
    EXPECT_EQ(system.commands.size(), 1u);
    EXPECT_TRUE(log.contains(": Unable create LVM snapshot for /dev/mapper/vg0-data")) << log.all();
    EXPECT_TRUE(log.contains("Volume group not found"));
    EXPECT_EQ(log.texts("Warning"), Commands{"LVM snapshot wasn't created"});
  }
  {
    // The volume was made but does not open: it is removed again.
    FakeSystem system;
    system.answer("/sbin/lvcreate", 0);
    system.answer("/sbin/lvremove", 0);
    // Opening fails from here on while the commands still succeed, which leads create() into its
    // clean-up.
    system.open_error = ENOENT;
    test_support::LogCapture log;
    SnapshotLVM snapshot;
    std::string device;
    EXPECT_FALSE(snapshot.create("/dev/dm-0", "vg0-data", "/data", "7", 4096, device));
    ASSERT_EQ(system.commands.size(), 2u);
    // Without -y lvremove could stop at a question that nobody answers.
    EXPECT_EQ(system.commands[1], "/sbin/lvremove -y /dev/mapper/vg0-data--ts--snap--7");
    EXPECT_TRUE(
        log.contains(": Unable to read LVM snapshot: /dev/mapper/vg0-data--ts--snap--7. Error: No such file"))
        << log.all();
    EXPECT_TRUE(log.contains("LVM snapshot has been deleted"));
  }
  {
    // A task id that would lead the volume out of the mapper directory: nothing runs.
    FakeSystem system;
    test_support::LogCapture log;
    SnapshotLVM snapshot;
    std::string device;
    // Appended to the snapshot name, this id would give
    // /dev/mapper/vg0-data--ts--snap--x/../../sda, which resolves to /dev/sda. The empty path
    // afterwards keeps remove() from acting on it.
    EXPECT_FALSE(snapshot.create("/dev/dm-0", "vg0-data", "/data", "x/../../sda", 4096, device));
    EXPECT_TRUE(system.commands.empty());
    EXPECT_TRUE(snapshot.snapshot_path.empty());
  }
  {
    FakeSystem system;
    test_support::LogCapture log;
    SnapshotLVM snapshot;
    // Without a stored path remove() has no volume to name, so it reports a failure and runs
    // nothing.
    EXPECT_FALSE(snapshot.remove("/dev/dm-0"));
    EXPECT_TRUE(system.commands.empty());
    EXPECT_TRUE(log.contains("SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"));
    snapshot.snapshot_path = "/dev/mapper/v--ts--snap--7";
    system.answer("/sbin/lvremove", 3, "in use");
    // The volume comes from snapshot_path and not from the argument: "/dev/other" does not appear
    // in the command. When lvremove fails, the result is false and the command is logged.
    EXPECT_FALSE(snapshot.remove("/dev/other"));
    EXPECT_EQ(system.commands, Commands{"/sbin/lvremove -y /dev/mapper/v--ts--snap--7"});
    EXPECT_TRUE(log.contains("SnapshotLVM: command: /sbin/lvremove -y /dev/mapper/v--ts--snap--7"));
  }
}

// ---- dattobd ----

TEST(SnapshotDattobdTest, StatusFileGivesTheFreeMinorAndTheExistingSnapshot) {
  // One status text is put through two readers, and each has its own expectation: the first looks
  // for a free minor, the second for a snapshot of /dev/sda1.
  struct Case {
    std::string status;
    bool free_ok;
    std::string free_minor;
    bool exists_ok;
    bool exists;
    std::string existing_minor;
    std::string logged;
  };
  // Minors 0 and 3 are in use, and the free one is 4: one past the 3, not the gap at 1. The keys
  // stand in a different order in the two entries, which must not matter.
  const std::string sda =
      R"({"devices":[{"minor":0,"block_device":"/dev/sdb1"},{"block_device":"/dev/sda1","minor":3}]})";
  // A missing "devices" list means no snapshot but also no free minor, while a malformed list or
  // entry fails both readers. An entry without a minor still counts as an existing snapshot, with
  // an empty minor. 2147483647 is the largest 32-bit signed int, so one past it does not fit and
  // is refused.
  const std::vector<Case> cases{
      {R"({"version":"0.10","devices":[]})", true, "0", true, false, "", ""},
      {sda, true, "4", true, true, "3", ""},
      {R"({"devices":[{"block_device":"/dev/sda1"}]})", true, "0", true, true, "", ""},
      {R"({"version":"0.10"})", false, "", true, false, "", ""},
      {R"({"devices":[{"minor":"x1"}]})", false, "", true, false, "", ": can't convert x1 to a free minor"},
      {R"({"devices":[{"minor":2147483647}]})", false, "", true, false, "", ": can't convert 2147483647"},
      {R"({"devices":[{"minor":1},{}]})", false, "", false, false, "", ": json object value is empty"},
      {R"({"devices":[1]})", false, "", false, false, "", ": json value is not an object"},
      {R"({"devices":{}})", false, "", false, false, "", ": json value is not an array"},
      {"{}", false, "", false, false, "", ": json object value is empty"},
      {"not json", false, "", false, false, "", ": json value is not an object"},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.answer(status, 0, c.status);
    test_support::LogCapture log;
    SnapshotDattobd snapshot;
    std::string minor = "unchanged";
    EXPECT_EQ(snapshot.get_dattobd_free_minor(minor), c.free_ok) << c.status;
    if (c.free_ok) {
      EXPECT_EQ(minor, c.free_minor) << c.status;
    }
    // Starts as true so that the reader has to set it to false itself; the rows where it fails
    // expect false as well.
    bool exists = true;
    std::string existing;
    EXPECT_EQ(snapshot.is_dattobd_snapshot_exists("/dev/sda1", exists, existing), c.exists_ok) << c.status;
    EXPECT_EQ(exists, c.exists) << c.status;
    EXPECT_EQ(existing, c.existing_minor) << c.status;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << c.status << "\n" << log.all();
    }
    // Both methods read the status anew and keep no copy between calls.
    EXPECT_EQ(system.commands, (Commands{status, status}));
  }
  // A status that cannot be read is an Error with the command.
  FakeSystem system;
  system.answer(status, 1, "No such file");
  test_support::LogCapture log;
  SnapshotDattobd snapshot;
  bool exists = false;
  std::string minor;
  EXPECT_FALSE(snapshot.is_dattobd_snapshot_exists("/dev/sda1", exists, minor));
  EXPECT_TRUE(
      log.contains("is_dattobd_snapshot_exists(const string&, bool&, std::__cxx11::string&) const: command: "
                   "cat /proc/datto-info"))
      << log.all();
}

// The order of the steps shows in the rows: the module first, then an existing snapshot, then a
// free minor. {"version":"1"} passes the second step and stops at the third, while "[]" already
// stops at the second.
TEST(SnapshotDattobdTest, CheckRefusesWhatCannotBeSnapshotted) {
  struct Case {
    bool loaded;
    std::string status;
    bool result;
    std::string minor;
    std::vector<std::string> lines;  // expected lines, each "Level: text"
  };
  const std::vector<Case> cases{
      {false, "", false, "", {"Warning: Dattobd is not ready or not installed"}},
      {true,
       R"({"devices":[{"block_device":"/dev/sda1","minor":3}]})",
       false,
       "3",
       {"Warning: Can't create dattobd snapshot of the device /dev/sda1. The snapshot exists: /dev/datto3",
        "Warning: You can remove it by hand if you are sure it is obsoleted. Command to destroy the "
        "snapshot: "
        "dbdctl destroy 3"}},
      {true, R"({"version":"1"})", false, "", {"Error: Can't get free minor of dattobd to create snapshot"}},
      {true,
       "[]",
       false,
       "",
       {"Error: SnapshotDattobd::check: can't check weather dattobd snapshot exists for the device: "
        "/dev/sda1"}},
      {true,
       R"({"devices":[{"block_device":"/dev/sdb1","minor":0},{"block_device":"/dev/sdc","minor":3}]})",
       true,
       "4",
       {"Info: Free dattobd minor to create a snapshot: 4"}},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    // grep exits with 1 when no line matches, which is how a module that is not loaded looks.
    system.answer(lsmod, c.loaded ? 0 : 1);
    system.answer(status, 0, c.status);
    test_support::LogCapture log;
    SnapshotDattobd snapshot;
    EXPECT_EQ(snapshot.check("/dev/sda1"), c.result) << c.status;
    // For a device that already has a snapshot this is the minor of that snapshot, 3, although
    // check() returns false.
    EXPECT_EQ(snapshot.minor, c.minor) << c.status;
    for (const auto& line : c.lines) {
      // Splits a line such as "Warning: Dattobd" into its level, seven characters, and the text
      // from position 9. Further log lines may be present; the search asks just for this one.
      const std::string level = line.substr(0, line.find(':'));
      const auto texts = log.texts(level);
      EXPECT_NE(std::find(texts.begin(), texts.end(), line.substr(level.size() + 2)), texts.end())
          << line << "\n"
          << log.all();
    }
    if (!c.loaded) {
      // Without the module the status file is not even read.
      EXPECT_EQ(system.commands, Commands{lsmod});
    }
  }
}

TEST(SnapshotDattobdTest, CreateCommandLine) {
  struct Case {
    std::string mount_point;
    std::string task;
    std::uintmax_t size;
    std::string cow_file;
    std::string command;
  };
  const std::uintmax_t mib = 1048576;
  // The number after -f is the size in whole MiB, rounded down: 10 * mib - 1 gives 9 and 10 * mib
  // gives 10. A trailing slash on the mount point is not doubled, and an empty mount point counts
  // as the root. Escapes such as \. are for the shell; cow_file keeps the plain name.
  const std::vector<Case> cases{
      {"/home", "9", 10 * mib - 1, "/home/.voduvuva_dattobd_9",
       "dbdctl setup-snapshot -f 9 /dev/sda1 /home/\\.voduvuva_dattobd_9 4"},
      {"/home/", "9", 10 * mib, "/home/.voduvuva_dattobd_9",
       "dbdctl setup-snapshot -f 10 /dev/sda1 /home/\\.voduvuva_dattobd_9 4"},
      {"", "9", mib - 1, "/.voduvuva_dattobd_9",
       "dbdctl setup-snapshot -f 0 /dev/sda1 /\\.voduvuva_dattobd_9 4"},
      {"/", "42", mib, "/.voduvuva_dattobd_42",
       "dbdctl setup-snapshot -f 1 /dev/sda1 /\\.voduvuva_dattobd_42 4"},
      {"/my disk", "a'b", mib, "/my disk/.voduvuva_dattobd_a'b",
       "dbdctl setup-snapshot -f 1 /dev/sda1 /my\\ disk/\\.voduvuva_dattobd_a\\'b 4"},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.answer("dbdctl setup-snapshot", 0);
    test_support::LogCapture log;
    SnapshotDattobd snapshot;
    // Stands in for check(), which normally finds the minor. It ends the command and also names
    // the device, /dev/datto4.
    snapshot.minor = "4";
    std::string device;
    ASSERT_TRUE(snapshot.create("/dev/sda1", "sda1", c.mount_point, c.task, c.size, device));
    EXPECT_EQ(system.commands, Commands{c.command});
    // The plain path is kept because remove() deletes this file later.
    EXPECT_EQ(snapshot.cow_file, c.cow_file);
    EXPECT_EQ(device, "/dev/datto4");
    EXPECT_TRUE(log.contains("Dattobd snapshot was created: /dev/datto4"));
  }
  // dbdctl fails; a task id that is no file name runs nothing; create without check has no minor.
  FakeSystem system;
  system.answer("dbdctl setup-snapshot", 1, "busy");
  test_support::LogCapture log;
  SnapshotDattobd snapshot;
  snapshot.minor = "4";
  std::string device;
  EXPECT_FALSE(snapshot.create("/dev/sda1", "sda1", "/", "9", mib, device));
  EXPECT_TRUE(log.contains("uintmax_t, std::__cxx11::string&): command: dbdctl setup-snapshot -f 1"))
      << log.all();
  EXPECT_TRUE(device.empty());
  // With this id the name would contain a slash and point into another directory, so it is refused
  // before dbdctl runs.
  EXPECT_FALSE(snapshot.create("/dev/sda1", "sda1", "/", "../9", mib, device));
  snapshot.minor.clear();
  EXPECT_FALSE(snapshot.create("/dev/sda1", "sda1", "/", "9", mib, device));
  // Three calls and one command: the bad id and the missing minor are both caught before anything
  // is run.
  EXPECT_EQ(system.commands.size(), 1u);
}

class SnapshotDattobdRemove : public TempDirTest {};

// The minor is taken from the current status: the tests never set snapshot.minor, yet "dbdctl
// destroy 3" is expected.
TEST_F(SnapshotDattobdRemove, DestroysTheSnapshotFoundInTheStatusAndItsFile) {
  const std::string with_snapshot = R"({"devices":[{"block_device":"/dev/sda1","minor":3}]})";
  struct Case {
    int status_exit;
    std::string status;
    int destroy_exit;
    bool result;
    Commands commands;
    bool cow_left;
  };
  // A device missing from the status counts as removed, so the result is true, but the file stays.
  // It goes only after a successful destroy, since a snapshot that could not be destroyed may
  // still be using it.
  const std::vector<Case> cases{
      {0, R"({"devices":[]})", 0, true, {status}, true},
      {0, with_snapshot, 0, true, {status, "dbdctl destroy 3"}, false},
      {0, with_snapshot, 1, false, {status, "dbdctl destroy 3"}, true},
      // A status that cannot be read is no proof that the snapshot is gone.
      {1, "", 0, false, {status}, true},
  };
  for (const auto& c : cases) {
    // Written again for each row, because a successful destroy deletes it.
    const std::string cow = write(".voduvuva_dattobd_9", "cow");
    FakeSystem system;
    system.answer(status, c.status_exit, c.status);
    system.answer("dbdctl destroy", c.destroy_exit);
    test_support::LogCapture log;
    SnapshotDattobd snapshot;
    snapshot.cow_file = cow;
    EXPECT_EQ(snapshot.remove("/dev/sda1"), c.result) << c.status;
    EXPECT_EQ(system.commands, c.commands) << c.status;
    EXPECT_EQ(boost::filesystem::exists(cow), c.cow_left) << c.status;
    if (!c.cow_left) {
      EXPECT_TRUE(log.contains("Dattobd snapshot was destroyed: /dev/datto3"));
    }
  }
}

}  // namespace
