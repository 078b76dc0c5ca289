// The framework's block-device snapshots against a stand-in system: the mount point and device of a
// path, lsblk's description of the device, mounting and unmounting, the scripts, and the whole making
// of a snapshot with its clean-up on every failure path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_system.h"
#include "framework_test_support.h"
#include "test_support/log_capture.h"

namespace fs = boost::filesystem;

namespace {

using Commands = std::vector<std::string>;

// Answer to the first lsblk pass (-bJ), which supplies name, size in bytes, read-only flag and
// type. The size of 1073741824 bytes is 1 GiB, and the lvcreate size expected further down is
// worked out from it.
const std::string lsblk_first =
    R"({"blockdevices":[{"name":"vg0-data","maj:min":"253:0","rm":false,"size":1073741824,"ro":false,"type":"lvm","mountpoints":["/data"]}]})";
// Answer to the second pass (-bfJ), which supplies the filesystem fields. Its mountpoints list has
// two entries, one of them null, and both must reach the result; fsavail is the one field here
// that has to convert to a number.
const std::string lsblk_second =
    R"({"blockdevices":[{"name":"vg0-data","fstype":"ext4","fsver":"1.0","label":"home disk","uuid":"0d1e","fsavail":52428800,"fsuse%":"50%","mountpoints":["/data",null]}]})";

// Fixture that pairs a real module with a table of canned command answers. The mount table is an
// ordinary file whose path goes to FakeSystem, so a test changes what counts as mounted by
// rewriting that file.
class OsSnapshotTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    // The base set-up has to come first, since these paths come from its path() helper. The
    // operation directory and the task id together decide the default mount directory, tmp/T9.
    mounts_ = path("mounts");
    module_.options_.tmp_operation_directory = path("tmp");
    module_.options_.task_id = "T9";
    fs::create_directories(module_.options_.tmp_operation_directory);
  }
  // Can be called after the FakeSystem is built: the table is read at each lookup, so a test can
  // switch between mounted and unmounted halfway through.
  void mounts(const std::string& text) { write_file(mounts_, text); }
  // Directory the module picks by itself when it is given no mount directory: the operation
  // directory followed by the task id.
  std::string mount_dir() const { return module_.options_.tmp_operation_directory + "/T9"; }
  // Answers for a path on /data of the LVM volume vg0-data (device /dev/dm-0).
  void lvm_device(FakeSystem& system, const std::string& second = lsblk_second) {
    // The snapshot's line is in the table from the start because the canned mount command changes
    // nothing; without it the later unmount would find no device for the directory. The doubled
    // hyphens are device-mapper's escape for a single hyphen inside a volume name, so this is
    // volume data-ts-snap-T9 in group vg0.
    mounts("/dev/mapper/vg0-data /data ext4 rw,relatime 0 0\n/dev/mapper/vg0-data--ts--snap--T9 " +
           mount_dir() + " ext4 ro 0 0\n");
    system.answer("stat -c %m -- /data/file", 0, "/data\n");
    system.answer("realpath /dev/mapper/vg0-data", 0, "/dev/dm-0\n");
    system.answer("realpath /dev/mapper/vg0-data--ts--snap--T9", 0, "/dev/dm-1\n");
    // An answer applies to commands that begin with the given text, and one registered later wins
    // over an earlier one. The failure cases depend on that: they call this helper first and then
    // override single answers, even with a shorter prefix such as "lsblk -bJ".
    system.answer("lsblk -bJ /dev/dm-0", 0, lsblk_first);
    system.answer("lsblk -bfJ /dev/dm-0", 0, second);
    system.answer("/sbin/lvcreate", 0);
    system.answer("/sbin/lvremove", 0);
    system.answer("mount ", 0);
    system.answer("umount ", 0);
  }
  // The directory is shell-quoted exactly as in the recorded command, so the comparison holds
  // whatever characters the temporary path contains.
  std::string mount_command(const std::string& options) const {
    return "mount " + options + " /dev/mapper/vg0-data--ts--snap--T9 " + shell_quoted(mount_dir());
  }
  // Commands of a successful run up to and including lvcreate, in order. The size is 10 % of
  // 1073741824, that is 107374182.4 bytes or 209715.2 sectors of 512 bytes; 209715 whole sectors
  // make 107374080. lsblk gets the resolved /dev/dm-0, while lvcreate gets mapper paths built on
  // the volume name.
  Commands commands_until_create() const {
    return {"stat -c %m -- /data/file", "realpath /dev/mapper/vg0-data", "lsblk -bJ /dev/dm-0",
            "lsblk -bfJ /dev/dm-0",
            "/sbin/lvcreate --size=107374080B --snapshot --name /dev/mapper/vg0-data--ts--snap--T9 "
            "/dev/mapper/vg0-data"};
  }
  // The -y answers lvremove's confirmation prompt, which would otherwise wait for input that a
  // module running unattended can't give.
  const char* lvremove() const { return "/sbin/lvremove -y /dev/mapper/vg0-data--ts--snap--T9"; }
  // Empties the three output strings before the call, so whatever a test finds in them afterwards
  // was set by this call. The path is the one for which lvm_device() registers a stat answer.
  bool create(bool mount = true) {
    device_.clear();
    snapshot_dir_.clear();
    mount_point_.clear();
    return module_.create_OS_snapshot("/data/file", device_, mount, snapshot_dir_, mount_point_);
  }
  // A script in the installation's scripts directory that records its argument and exits with code.
  std::string script(const std::string& name, int code) {
    const std::string file = ts_paths::scripts_dir() + "/" + name;
    // The argument goes to script.log, which shows which scripts ran and at what stage; the "ran"
    // line goes to standard output, which the module is expected to copy to its log.
    write_file(file, "#!/bin/sh\necho \"$1\" >> " + shell_quoted(path("script.log")) + "\necho ran " + name +
                         "\nexit " + std::to_string(code) + "\n");
    // The script is started by its path, so it needs the execute bit that a newly written file
    // doesn't have.
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  FwTestModule module_;
  std::string mounts_;
  // This and the next two strings are filled by create() through references: the snapshot's
  // device, the directory it is mounted on and the mount point of the original resource.
  std::string device_;
  std::string snapshot_dir_;
  std::string mount_point_;
};

TEST_F(OsSnapshotTest, MountPointAndBlockDevice) {
  // The mount table writes a space as the octal escape \040, so the lookup has to decode it before
  // comparing with "/mnt/my disk".
  mounts(
      "sysfs /sys sysfs rw 0 0\n/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0\n/dev/mapper/vg0-data /data ext4 rw 0 "
      "0\n");
  FakeSystem system(mounts_);
  // The space and the quote must arrive escaped for the shell, and the -- keeps a path that starts
  // with a hyphen from being read as an option of stat.
  system.answer("stat -c %m -- /mnt/my\\ disk/a\\'b", 0, "/mnt/my disk\n");
  system.answer("realpath /dev/mapper/vg0-data", 0, "/dev/dm-0\n");
  test_support::LogCapture log;
  EXPECT_EQ(module_.get_mountpoint("/mnt/my disk/a'b"), "/mnt/my disk");
  // With false the device is returned as the table has it and no command runs; with true it is
  // resolved through realpath, which is why the command list below holds a single realpath.
  EXPECT_EQ(module_.get_block_device("/mnt/my disk", false), "/dev/sdb1");
  EXPECT_EQ(module_.get_block_device("/data", true), "/dev/dm-0");
  // /mnt is only the beginning of a listed mount point. The lookup compares whole mount points, so
  // the result is empty and the miss is logged.
  EXPECT_EQ(module_.get_block_device("/mnt", true), "");
  EXPECT_TRUE(log.contains("Mount point /mnt not found in '" + mounts_ + "'")) << log.all();
  EXPECT_EQ(system.commands,
            (Commands{"stat -c %m -- /mnt/my\\ disk/a\\'b", "realpath /dev/mapper/vg0-data"}));

  log.clear();
  // No answer is registered for this path, so stat fails: the result is empty and the log names
  // the command. It still counts as run, which makes it the third command; the path with the line
  // feed adds none.
  EXPECT_EQ(module_.get_mountpoint("/gone"), "");
  EXPECT_TRUE(log.contains("get_mountpoint(const string&) const: command: stat -c %m -- /gone")) << log.all();
  EXPECT_EQ(module_.get_mountpoint("/a\nb"), "");
  EXPECT_EQ(system.commands.size(), 3u) << "a path with a line feed reaches no command";
}

TEST_F(OsSnapshotTest, BlockDeviceInfoFromBothLsblkPasses) {
  struct Case {
    std::string first;
    std::string second;
    bool result;
    std::string logged;
  };
  // Each case breaks one pass and leaves the other valid, so the logged text points at one
  // conversion or shape check. An empty object is an error at both levels, unlike an object that
  // merely lacks blockdevices, which is accepted at the end of this test. Text that isn't JSON at
  // all is reported as not being an object.
  const std::vector<Case> failures{
      {R"({"blockdevices":[{"name":"sda","size":"12x"}]})", lsblk_second, false,
       ": can't convert 12x to uintmax_t"},
      {R"({"blockdevices":[{"name":"sda","size":-1}]})", lsblk_second, false,
       ": can't convert -1 to uintmax_t"},
      {R"({"blockdevices":{}})", lsblk_second, false, ": json value is not an array"},
      {R"({"blockdevices":[]})", lsblk_second, false, ": array is empty"},
      {R"({"blockdevices":[{}]})", lsblk_second, false, ": json object value is empty"},
      {R"({"blockdevices":[7]})", lsblk_second, false, ": json value is not an object"},
      {"{}", lsblk_second, false, ": json object value is empty"},
      {"lsblk: /dev/x: not a block device", lsblk_second, false, ": json value is not an object"},
      {lsblk_first, R"({"blockdevices":[]})", false, ": array is empty"},
      // fsavail that is no number only warns.
      {lsblk_first, R"({"blockdevices":[{"fstype":"xfs","fsavail":null}]})", true,
       ": can't convert null to uintmax_t"},
  };
  for (const auto& c : failures) {
    // A new system for each case, so no answer or recorded command carries over from the one
    // before.
    FakeSystem system;
    system.answer("lsblk -bJ ", 0, c.first);
    system.answer("lsblk -bfJ ", 0, c.second);
    test_support::LogCapture log;
    TsModuleUniversal::block_device_info info;
    EXPECT_EQ(module_.get_block_device_info("/dev/dm-0", info), c.result) << c.first << c.second;
    // The message is matched together with the function's signature in front of it, so the same
    // words logged by some other function wouldn't satisfy the check.
    EXPECT_TRUE(
        log.contains("bool TsModuleUniversal::get_block_device_info(const string&, "
                     "TsModuleUniversal::block_device_info&) const" +
                     c.logged))
        << log.all();
  }

  FakeSystem system;
  system.answer("lsblk -bJ ", 0, lsblk_first);
  system.answer("lsblk -bfJ ", 0, lsblk_second);
  TsModuleUniversal::block_device_info info;
  // The space in the device name shows that both lsblk commands quote their argument. The passes
  // run in a fixed order, -bJ and then -bfJ.
  ASSERT_TRUE(module_.get_block_device_info("/dev/my disk", info));
  EXPECT_EQ(system.commands, (Commands{"lsblk -bJ /dev/my\\ disk", "lsblk -bfJ /dev/my\\ disk"}));
  EXPECT_EQ(info.name, "vg0-data");
  EXPECT_EQ(info.size, 1073741824u);
  EXPECT_FALSE(info.ro);
  EXPECT_EQ(info.type, "lvm");
  EXPECT_EQ(info.fstype, "ext4");
  EXPECT_EQ(info.fsver, "1.0");
  EXPECT_EQ(info.label, "home disk");
  EXPECT_EQ(info.uuid, "0d1e");
  EXPECT_EQ(info.fsavail, 52428800u);
  // Entries are kept as JSON text, so the string keeps its quotes and null becomes the word null.
  // There are two entries and not three: the list of the first pass isn't added to that of the
  // second.
  EXPECT_EQ(info.mountpoints, (Commands{"\"/data\"", "null"}));

  // No blockdevices member: true, nothing filled; a failed command: false with the command.
  FakeSystem other;
  other.answer("lsblk -bJ ", 0, R"({"other":1})");
  // The first pass is accepted without blockdevices, so the false result can come only from this
  // exit code. Answering the same command again below turns the result to true with the same,
  // still unfilled structure.
  other.answer("lsblk -bfJ ", 32, "lsblk: not a block device");
  TsModuleUniversal::block_device_info empty;
  test_support::LogCapture log;
  EXPECT_FALSE(module_.get_block_device_info("/dev/x", empty));
  EXPECT_TRUE(log.contains("block_device_info&) const: command: lsblk -bfJ /dev/x")) << log.all();
  other.answer("lsblk -bfJ ", 0, R"({"other":1})");
  EXPECT_TRUE(module_.get_block_device_info("/dev/x", empty));
  EXPECT_EQ(empty.size, 0u);
  EXPECT_TRUE(empty.name.empty());
}

TEST_F(OsSnapshotTest, SnapshotSizeIsWholeSectorsOfTheShare) {
  struct Case {
    int percent;
    std::uintmax_t device;
    std::uintmax_t expected;
  };
  // The share is rounded to the nearest sector of 512 bytes, not cut down: 100 % of 1000 is 1.95
  // sectors and gives 1024. Near half a sector, 10 % of 2549 is 254.9 bytes and gives 0, while 10
  // % of 2559 is 255.9 bytes and already gives 512. A share or device of zero stays zero.
  const std::vector<Case> cases{
      {10, 1073741824, 107374080}, {0, 1073741824, 0}, {10, 2549, 0}, {10, 2559, 512},
      {100, 1000, 1024},           {10, 0, 0},
  };
  for (const auto& c : cases) {
    // snapshot_size is a percentage of the device, not a number of bytes.
    module_.snapshot_size = c.percent;
    EXPECT_EQ(module_.OS_snapshot_size(c.device), c.expected) << c.percent << "% of " << c.device;
  }
}

TEST_F(OsSnapshotTest, MountAndUnmount) {
  FakeSystem system(mounts_);
  system.answer("mount ", 0);
  system.answer("umount ", 0);
  system.answer("realpath ", 0, "/dev/dm-1\n");
  test_support::LogCapture log;

  std::string dir;
  // The directory argument works both ways: passed in empty, it is set to the default directory,
  // which is also created before mount runs.
  ASSERT_TRUE(module_.mount_OS_snapshot("/dev/dm-1", dir, "-o ro,norecovery"));
  EXPECT_EQ(dir, mount_dir());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(system.commands.back(), "mount -o ro,norecovery /dev/dm-1 " + shell_quoted(dir));
  EXPECT_TRUE(log.contains("Mount: " + dir + ", block device: /dev/dm-1"));

  // Not a mount point: the lookup's Error line, true, the directory stays.
  mounts("/dev/sda1 / ext4 rw 0 0\n");
  EXPECT_TRUE(module_.umount_OS_snapshot(dir));
  EXPECT_TRUE(log.contains("Mount point " + dir + " not found in '" + mounts_ + "'"));
  EXPECT_TRUE(fs::is_directory(dir));

  // Now the directory is listed, so the unmount resolves the device with realpath and unmounts by
  // device, not by directory. While umount fails the call returns false; once it succeeds the
  // directory is removed too.
  mounts("/dev/mapper/snap " + dir + " ext4 ro 0 0\n");
  system.answer("umount ", 16, "target is busy");
  EXPECT_FALSE(module_.umount_OS_snapshot(dir));
  EXPECT_TRUE(log.contains(
      "umount_OS_snapshot(const string&) const: command: umount -lf /dev/dm-1; result: target is busy"))
      << log.all();
  system.answer("umount ", 0);
  EXPECT_TRUE(module_.umount_OS_snapshot(dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(system.commands.back(), "umount -lf /dev/dm-1");
  // The table still lists the directory at this point, so an unchanged command count proves that
  // the directory's existence is checked before the table is read or anything is run.
  const auto ran = system.commands.size();
  EXPECT_TRUE(module_.umount_OS_snapshot(dir)) << "a directory that is gone is nothing to do";
  EXPECT_EQ(system.commands.size(), ran);

  // No default directory without a task id of its own; a failed mount is an Error.
  module_.options_.task_id.clear();
  std::string none;
  EXPECT_FALSE(module_.mount_OS_snapshot("/dev/dm-1", none, "-o ro"));
  EXPECT_TRUE(none.empty());
  system.answer("mount ", 32, "wrong fs type");
  std::string given = path("given dir");
  EXPECT_FALSE(module_.mount_OS_snapshot("/dev/dm-1", given, "-o ro"));
  EXPECT_TRUE(
      log.contains(": command: mount -o ro /dev/dm-1 " + shell_quoted(given) + "; result: wrong fs type"));
  EXPECT_EQ(system.commands.size(), ran + 1);
}

TEST_F(OsSnapshotTest, ScriptsRunFromTheScriptsDirectory) {
  script("ok.sh", 0);
  script("fails.sh", 3);
  fs::create_directories(ts_paths::scripts_dir() + "/dir.sh");
  FakeSystem system;
  // Commands that start with the quoted scripts directory are really executed, so the exit codes
  // and output below come from the shell scripts written above.
  system.pass_through(shell_quoted(ts_paths::scripts_dir()));
  struct Case {
    std::string script;
    bool result;
    std::vector<std::string> logged;
  };
  const std::string scripts = ts_paths::scripts_dir();
  // A path outside the scripts directory keeps only its file name: sub/ok.sh runs as ok.sh from
  // the scripts directory. A non-zero exit, a missing file and a directory each give false, with a
  // message of their own.
  const std::vector<Case> cases{
      {scripts + "/ok.sh",
       true,
       {"Run script. Script name: " + scripts + "/ok.sh before", "ran ok.sh", "Script returned code: 0"}},
      {"sub/ok.sh", true, {"Change script path to: " + scripts, "Script name: " + scripts + "/ok.sh before"}},
      {scripts + "/fails.sh", false, {"Script returned code: 3", "Script returns code is not NULL"}},
      {scripts + "/missing.sh", false, {"Script doesn't exist: \"" + scripts + "/missing.sh\""}},
      {scripts + "/dir.sh", false, {"\"" + scripts + "/dir.sh\" is not a regular file"}},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    EXPECT_EQ(module_.run_script(c.script, "before"), c.result) << c.script;
    for (const auto& text : c.logged) EXPECT_TRUE(log.contains(text)) << text << "\n" << log.all();
  }
  // Three lines for five cases: ok.sh twice and fails.sh once. The missing script and the
  // directory are turned away before anything is started.
  EXPECT_EQ(read_file(path("script.log")), "before\nbefore\nbefore\n");
}

// With snapshots not asked for, create() returns false but leaves defect_flag unset. A false
// result alone therefore doesn't mean failure; the flag tells the two apart.
TEST_F(OsSnapshotTest, NothingRunsWithoutSnapshots) {
  FakeSystem system;
  test_support::LogCapture log;
  EXPECT_FALSE(create());
  EXPECT_TRUE(system.commands.empty());
  EXPECT_EQ(log.texts("Info"), Commands{"Snapshots are not used "});
  EXPECT_FALSE(module_.defect_flag);
  EXPECT_TRUE(module_.cleanup_OS_snapshots());
}

TEST_F(OsSnapshotTest, MakesMountsAndCleansUpAnLvmSnapshot) {
  module_.special_parameters.clear();
  module_.options_.module_params = "use_snapshot:true,snapshot_type:lvm";
  module_.parce_param_string();
  FakeSystem system(mounts_);
  lvm_device(system);
  test_support::LogCapture log;
  ASSERT_TRUE(create()) << log.all();

  Commands expected = commands_until_create();
  expected.push_back(mount_command("-o ro,norecovery"));
  EXPECT_EQ(system.commands, expected);
  // The caller gets the snapshot's device, whereas the record kept for the clean-up names the
  // original device, /dev/dm-0.
  EXPECT_EQ(device_, "/dev/mapper/vg0-data--ts--snap--T9");
  EXPECT_EQ(snapshot_dir_, mount_dir());
  EXPECT_EQ(mount_point_, "/data");
  EXPECT_FALSE(module_.defect_flag);
  ASSERT_EQ(module_.os_snapshots.size(), 1u);
  EXPECT_EQ(module_.os_snapshots[0].mount_point, mount_dir());
  EXPECT_EQ(module_.os_snapshots[0].device, "/dev/dm-0");
  for (const char* text :
       {"Resource mountpoint: /data", "Resource is located at the block device: /dev/dm-0",
        "Block device /dev/dm-0, name: vg0-data, size: 1073741824 bytes",
        "Expected OS snapshot size: 107374080 bytes", "Try to use snapshot to make a backup: lvm"})
    EXPECT_TRUE(log.contains(text)) << text;

  // Emptied so that the next comparison sees just the clean-up. Its order matters: a mounted
  // volume is in use and LVM won't remove it, so the unmount has to come before lvremove.
  system.commands.clear();
  EXPECT_TRUE(module_.cleanup_OS_snapshots());
  EXPECT_EQ(system.commands,
            (Commands{"realpath /dev/mapper/vg0-data--ts--snap--T9", "umount -lf /dev/dm-1", lvremove()}));
  EXPECT_FALSE(fs::exists(mount_dir()));
  EXPECT_EQ(module_.os_snapshots.size(), 1u) << "the records stay";
}

// An XFS snapshot carries the same UUID as its mounted origin and the kernel refuses the duplicate
// unless nouuid is given. The retry therefore drops norecovery but keeps nouuid, although the log
// line speaks of only ro.
TEST_F(OsSnapshotTest, XfsMountOptionsAndTheRetryWithOnlyRo) {
  module_.options_.module_params = "use_snapshot:true,snapshot_type:rescue_image";
  module_.parce_param_string();
  FakeSystem system(mounts_);
  lvm_device(system, R"({"blockdevices":[{"fstype":"xfs"}]})");
  // Makes just the first attempt fail; the retry with "-o ro,nouuid" doesn't begin with this text
  // and gets the general mount answer, which succeeds.
  system.answer("mount -o ro,norecovery,nouuid", 32, "bad option");
  test_support::LogCapture log;
  ASSERT_TRUE(create()) << log.all();
  Commands expected = commands_until_create();
  expected.push_back(mount_command("-o ro,norecovery,nouuid"));
  expected.push_back(mount_command("-o ro,nouuid"));
  EXPECT_EQ(system.commands, expected);
  EXPECT_TRUE(log.contains("Mount options were -o ro,norecovery,nouuid. Try only ro"));
}

TEST_F(OsSnapshotTest, EveryFailureLeavesTheDefectFlagAndNoSnapshotBehind) {
  struct Case {
    std::string name;
    std::string parameters;
    // Applied after the normal answers are in place, so it needs to override only the command that
    // is to go wrong.
    std::function<void(FakeSystem&)> fault;
    Commands tail;  // the commands after those up to lvcreate; empty when lvcreate never ran
    std::string logged;
    std::string script_log;
  };
  const std::string ok_script = ts_paths::scripts_dir() + "/ok.sh";
  const std::string bad_script = ts_paths::scripts_dir() + "/fails.sh";
  // The later the fault, the more has to be undone. A failed lvcreate leaves nothing to remove and
  // runs just the error script; a failed mount needs lvremove; a failed after-script needs umount
  // and then lvremove.
  const std::vector<Case> cases{
      {"no block device info",
       "",
       [](FakeSystem& s) { s.answer("lsblk -bJ", 1, "no device"); },
       {},
       "Can't get block device info: /dev/dm-0",
       ""},
      {"lvm on a partition",
       "",
       [](FakeSystem& s) {
         s.answer("lsblk -bJ", 0, R"({"blockdevices":[{"name":"sda1","size":4096,"type":"part"}]})");
       },
       {},
       "Unable to use LVM snapshot for non-LVM volume: part, skip",
       ""},
      {"zero size",
       "",
       [](FakeSystem& s) { s.answer("lsblk -bJ", 0, R"({"blockdevices":[{"size":100,"type":"lvm"}]})"); },
       {},
       ": unable to create a snapshot with a size of zero",
       ""},
      {"before script fails",
       ",script_before_snapshot:" + bad_script,
       [](FakeSystem&) {},
       {},
       "Run script '" + bad_script + "' before snapshot creation",
       "before\n"},
      {"create fails",
       ",script_error_snapshot:" + ok_script,
       [](FakeSystem& s) { s.answer("/sbin/lvcreate", 5, "no space"); },
       {"error script"},
       "Run script '" + ok_script + "' after snapshot creation failed",
       "error\n"},
      {"mount fails twice",
       "",
       [](FakeSystem& s) { s.answer("mount ", 32, "bad fs"); },
       {"-o ro,norecovery", "-o ro", "lvremove"},
       "Mount options were -o ro,norecovery. Try only ro",
       ""},
      {"after script fails",
       ",script_after_snapshot:" + bad_script,
       [](FakeSystem&) {},
       {"-o ro,norecovery", "after script", "umount", "lvremove"},
       "Run script '" + bad_script + "' after snapshot creation",
       "after\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::system::error_code ignored;
    // script.log is only ever appended to, so it is removed here to keep one case's lines out of
    // the next. An error is ignored because the file may not exist.
    fs::remove(path("script.log"), ignored);
    script("ok.sh", 0);
    script("fails.sh", 4);
    // A new module for each case starts with defect_flag unset and no records; the copied options
    // carry over the operation directory and the task id.
    FwTestModule module;
    module.options_ = module_.options_;
    module.options_.module_params = "use_snapshot:true,snapshot_type:lvm" + c.parameters;
    module.parce_param_string();
    if (c.name == "zero size") module.snapshot_size = 0;
    FakeSystem system(mounts_);
    lvm_device(system);
    system.pass_through(shell_quoted(ts_paths::scripts_dir()));
    c.fault(system);
    test_support::LogCapture log;
    std::string device;
    std::string dir;
    std::string mount_point;
    EXPECT_FALSE(module.create_OS_snapshot("/data/file", device, true, dir, mount_point));
    EXPECT_TRUE(module.defect_flag);
    EXPECT_TRUE(module.os_snapshots.empty());
    EXPECT_TRUE(mount_point.empty());
    EXPECT_TRUE(log.contains(c.logged)) << log.all();
    EXPECT_EQ(fs::exists(path("script.log")) ? read_file(path("script.log")) : "", c.script_log);

    // What ran after lvcreate, named by its kind.
    const auto lvcreate =
        std::find_if(system.commands.begin(), system.commands.end(),
                     [](const std::string& command) { return command.rfind("/sbin/lvcreate", 0) == 0; });
    Commands tail;
    if (lvcreate != system.commands.end()) {
      for (auto it = lvcreate + 1; it != system.commands.end(); ++it) {
        // Keeps just the mount options: 6 is the length of "mount ", and the text ends before "
        // /dev/". Commands of other kinds, such as the realpath before an unmount, are left out of
        // the tail.
        if (it->rfind("mount ", 0) == 0)
          tail.push_back(it->substr(6, it->find(" /dev/") - 6));
        else if (it->rfind("umount ", 0) == 0)
          tail.push_back("umount");
        else if (it->rfind("/sbin/lvremove", 0) == 0)
          tail.push_back("lvremove");
        else if (it->find("/ok\\.sh error") != std::string::npos)
          tail.push_back("error script");
        else if (it->find("/fails\\.sh after") != std::string::npos)
          tail.push_back("after script");
      }
      // Without this check a case that expects no lvcreate would still pass if lvcreate ran and
      // nothing recognisable followed, since both tails would be empty.
      EXPECT_TRUE(c.tail.size() > 0) << "lvcreate ran unexpectedly";
    }
    EXPECT_EQ(tail, c.tail);
  }
}

// An exception before the snapshot is recorded for the cleanup takes it away as a failure does.
TEST_F(OsSnapshotTest, AnExceptionAfterCreationTakesTheSnapshotAway) {
  const std::string after_script = ts_paths::scripts_dir() + "/ok.sh";
  script("ok.sh", 0);
  module_.options_.module_params =
      "use_snapshot:true,snapshot_type:lvm,script_after_snapshot:" + after_script;
  module_.parce_param_string();
  FakeSystem system(mounts_);
  lvm_device(system);
  // Throws when the after-script is about to run, when the snapshot is already created and
  // mounted. Returning false hands other commands on to the registered answers.
  system.handler = [](const std::string& command, int&, std::string&) -> bool {
    if (command.find("/ok\\.sh after") != std::string::npos) throw std::runtime_error("script runner lost");
    return false;
  };
  test_support::LogCapture log;
  std::string device;
  std::string dir;
  std::string mount_point;
  EXPECT_THROW(module_.create_OS_snapshot("/data/file", device, true, dir, mount_point), std::runtime_error);
  EXPECT_TRUE(module_.os_snapshots.empty());
  // Guards the index size() - 2 below. The last two commands must be the unmount and then the
  // removal, the same order as in an ordinary clean-up.
  ASSERT_GE(system.commands.size(), 2u);
  EXPECT_EQ(system.commands.back().rfind("/sbin/lvremove", 0), 0u) << system.commands.back();
  EXPECT_EQ(system.commands[system.commands.size() - 2].rfind("umount ", 0), 0u) << log.all();
}

TEST_F(OsSnapshotTest, CleanupGoesThroughEveryRecord) {
  module_.options_.module_params = "use_snapshot:true";
  module_.parce_param_string();
  FakeSystem system(mounts_);
  system.answer("realpath ", 0, "/dev/dm-1\n");
  system.answer("umount ", 16, "busy");
  system.answer("/sbin/lvremove", 0);
  const std::string first = path("first");
  fs::create_directories(first);
  // Only the first directory exists and is listed as mounted. The second is never created, so its
  // record needs no unmount and goes straight to lvremove.
  mounts("/dev/mapper/a " + first + " ext4 ro 0 0\n");
  for (const char* volume : {"/dev/mapper/a--ts--snap--T9", "/dev/mapper/b--ts--snap--T9"}) {
    auto snapshot = std::make_unique<SnapshotLVM>();
    snapshot->snapshot_path = volume;
    // "/dev/mapper/" is 12 characters long, so index 12 is the letter that tells the volumes
    // apart. The record takes over ownership of the snapshot object.
    module_.os_snapshots.push_back(
        {std::move(snapshot), volume[12] == 'a' ? first : path("second"), "/dev/x"});
  }
  test_support::LogCapture log;
  // The busy first directory makes the overall result false, yet its volume still gets an lvremove
  // and the second record is still handled.
  EXPECT_FALSE(module_.cleanup_OS_snapshots());
  EXPECT_EQ(system.commands, (Commands{"realpath /dev/mapper/a", "umount -lf /dev/dm-1",
                                       "/sbin/lvremove -y /dev/mapper/a--ts--snap--T9",
                                       "/sbin/lvremove -y /dev/mapper/b--ts--snap--T9"}));
}

}  // namespace
