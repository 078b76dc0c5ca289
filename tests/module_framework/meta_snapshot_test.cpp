// The meta-information snapshot (packing and unpacking), the restore directory and close_restore, the
// base termination hook by operation, and the sparse-file check of a restore.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework_test_support.h"
#include "module_framework/meta_snapshot_archive.h"
#include "test_support/log_capture.h"
#include "ts_include/ts_command_runner.h"

namespace fs = boost::filesystem;

namespace {

// A directory name with what the shell would take apart: blanks, quotes and "$".
const std::string awkward = "we'ird \"dir\" $HOME & co";

// The fixture owns one backup and one restore module, and the helpers return references into them.
// A second call of the same helper replaces the module, so a reference from the earlier call must
// not be used after it.
class Snapshots : public FrameworkTest {
 protected:
  // A backup's meta-information directory with the agent's meta file, a catalogue file and subdirectories.
  FwTestModule& backup_with_meta(const std::string& tmp, const std::string& archive) {
    TsModuleOptions options;
    options.operation = ModuleOperation::backup;
    options.tmp_operation_directory = tmp;
    options.archive_name = archive;
    backup_ = std::make_unique<FwTestModule>(options);
    const std::string snap_dir = backup_->snapshot_directory_path();
    write_file(backup_->meta_file_path(), "agent meta");
    write_file(snap_dir + "/users.txt", "users");
    write_file(snap_dir + "/sub dir/inner.txt", "inner");
    fs::create_directories(backup_->leveldb_directory_path());
    return *backup_;
  }

  // Each restore module has the record id "r1" and no archive name, so the names checked after
  // unpacking can come only from the snapshot file.
  FwTestModule& restore_module(const std::string& tmp, bool autonomous = false) {
    TsModuleOptions options;
    options.operation = ModuleOperation::restore;
    options.tmp_operation_directory = tmp;
    options.autonomous = autonomous;
    options.record_id = "r1";
    restore_ = std::make_unique<FwTestModule>(options);
    return *restore_;
  }

  std::unique_ptr<FwTestModule> backup_;
  std::unique_ptr<FwTestModule> restore_;
};

TEST_F(Snapshots, PackAndUnpackRoundTripWithShellSpecialPaths) {
  // The archive name has a blank, both kinds of quotes and a "$", as the directory name does, so
  // each path given to a shell command has to be quoted whole to arrive unchanged.
  const std::string archive = "a b'c\"$x_full_1";
  FwTestModule& backup = backup_with_meta(path(awkward), archive);
  ASSERT_EQ(backup.pack_snapshot_file(), 0);
  const std::string snap = backup.snapshot_file_path();
  ASSERT_TRUE(fs::exists(snap));

  // Packed from inside the directory: every member name begins with "./".
  std::string listing;
  ASSERT_EQ(run_command("/bin/tar tzf " + shell_quoted(snap), &listing), 0);
  std::istringstream members(listing);
  for (std::string member; std::getline(members, member);) EXPECT_EQ(member.compare(0, 2, "./"), 0) << member;

  test_support::LogCapture log;
  // The restore gets a temporary directory of its own. The backup's meta-information directory
  // still exists, so unpacking beside it could not be told from finding the old files.
  FwTestModule& restore = restore_module(path(awkward + " restore"));
  ASSERT_EQ(restore.unpack_snapshot_file(snap), 0) << log.all();
  // The target is the temporary directory plus the name of the snapshot file with ".snap" turned
  // into ".snap_dir": "x.snap" goes to "x.snap_dir".
  const std::string unpacked = path(awkward + " restore") + "/" + archive + ".snap_dir";
  EXPECT_EQ(restore.reference_snapshot_directory, unpacked);
  EXPECT_EQ(restore.options_.reference_meta_file, unpacked + "/" + archive + ".meta");
  EXPECT_EQ(read_file(unpacked + "/" + archive + ".meta"), "agent meta");
  EXPECT_EQ(read_file(unpacked + "/users.txt"), "users");
  EXPECT_EQ(read_file(unpacked + "/sub dir/inner.txt"), "inner");
  // Outside autonomous mode the snapshot file goes once it is unpacked.
  EXPECT_FALSE(fs::exists(snap));
  EXPECT_TRUE(log.contains("Removing obsolete snapshot file: " + snap));
}

TEST_F(Snapshots, PackingWithARelativeTemporaryDirectoryKeepsTheSnapshotFile) {
  {
    // The relative name is valid only while this object keeps dir_ as the working directory, so
    // packing happens inside the block and the checks after it use absolute paths.
    WorkingDirectory here(dir_);
    FwTestModule& backup = backup_with_meta("relative dir", "host_full_2");
    ASSERT_EQ(backup.pack_snapshot_file(), 0);
  }
  EXPECT_TRUE(fs::exists(dir_ / "relative dir" / "host_full_2.snap"));
  // Packing runs from inside the snapshot directory. A relative output path taken from there would
  // point to this nested place instead of next to the directory.
  EXPECT_FALSE(fs::exists(dir_ / "relative dir" / "host_full_2.snap_dir" / "relative dir"));
}

TEST_F(Snapshots, PackingAMissingDirectoryFails) {
  test_support::LogCapture log;
  TsModuleOptions options;
  // This directory is never created, so there is nothing to pack; the failure has to come back as
  // 12 together with an Error text and not as an exception.
  options.tmp_operation_directory = path("none");
  options.archive_name = "a";
  TestModule module(options);
  EXPECT_EQ(module.pack_snapshot_file(), 12);
  EXPECT_TRUE(log.contains("Unable to pack snapshot file: "));
}

// A packing whose tar printed nothing (here one that was never started) still says why it failed.
TEST_F(Snapshots, AFailedPackingThatPrintedNothingSaysWhy) {
  // Turns down every command before it starts, which gives a failed packing with no output from
  // tar at all.
  struct Refusing final : ts_command_runner::Supervisor {
    Admission admit(std::unique_lock<std::mutex>&) override {
      Admission admission;
      admission.admitted = false;
      admission.refusal = "refused by the test";
      return admission;
    }
    void finished() override {}
  } refusing;
  // Built before the refusing supervisor is installed, so that only the packing itself meets the
  // refusal.
  FwTestModule& backup = backup_with_meta(path("tmp"), "arch");
  test_support::LogCapture log;
  // Stderr is captured around the call and thrown away, which keeps whatever is written there out
  // of the test's own output.
  testing::internal::CaptureStderr();
  // The supervisor is set for the whole process and points to a local object. The previous one has
  // to be back before this test ends, so no ASSERT may stand between the two calls.
  ts_command_runner::Supervisor* const previous = ts_command_runner::set_supervisor(&refusing);
  const int result = backup.pack_snapshot_file();
  ts_command_runner::set_supervisor(previous);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 12);
  EXPECT_TRUE(
      log.contains("Unable to pack snapshot file: the packing command ended with code 1 and printed nothing"))
      << log.all();
}

// A terminated backup keeps no snapshot of its own: the base termination hook removes the
// meta-information directory and, once the packing began, the snapshot file; a file of that name that
// the run did not pack stays.
TEST_F(Snapshots, TerminationRemovesTheBackupsSnapshotOnceItsPackingBegan) {
  FwTestModule& unpacked = backup_with_meta(path("tmp"), "arch");
  // Puts a file where the snapshot would go without calling pack_snapshot_file(). The hook
  // therefore has to go by whether this run began packing and not by whether the file exists.
  write_file(unpacked.snapshot_file_path(), "not the run's");
  EXPECT_TRUE(unpacked.on_terminate());
  EXPECT_FALSE(fs::exists(unpacked.snapshot_directory_path()));
  EXPECT_EQ(read_file(unpacked.snapshot_file_path()), "not the run's");

  // The same directory and archive name again, so the foreign file from above is still in place.
  // Packing writes the run's own snapshot there, and from then on termination removes it.
  FwTestModule& packed = backup_with_meta(path("tmp"), "arch");
  ASSERT_EQ(packed.pack_snapshot_file(), 0);
  EXPECT_TRUE(packed.on_terminate());
  EXPECT_FALSE(fs::exists(packed.snapshot_file_path()));
  EXPECT_FALSE(fs::exists(packed.snapshot_directory_path()));
}

TEST_F(Snapshots, AutonomousModeWithoutStoragesKeepsTheSnapshotFile) {
  FwTestModule& backup = backup_with_meta(path("b"), "x");
  ASSERT_EQ(backup.pack_snapshot_file(), 0);
  FwTestModule& restore = restore_module(path("r"), true);
  fs::create_directories(path("r"));
  // This unpacking has to leave the snapshot file in place, because the second half of the test
  // unpacks the same file again.
  ASSERT_EQ(restore.unpack_snapshot_file(backup.snapshot_file_path()), 0);
  EXPECT_TRUE(fs::exists(backup.snapshot_file_path()));

  // With client-defined storages the file goes.
  FwTestModule& again = restore_module(path("r2"), true);
  // One default element is enough: that the list is not empty is what changes the outcome, from
  // keeping the snapshot file to removing it.
  again.client_defined_storages.resize(1);
  ASSERT_EQ(again.unpack_snapshot_file(backup.snapshot_file_path()), 0);
  EXPECT_FALSE(fs::exists(backup.snapshot_file_path()));
}

TEST_F(Snapshots, ExtensionsAndMissingMeta) {
  {
    FwTestModule& restore = restore_module(path("r"));
    // A ".meta" path is taken as it stands: the file does not exist, yet the call succeeds, and no
    // snapshot directory is set because nothing is unpacked.
    EXPECT_EQ(restore.unpack_snapshot_file("/some/where/a.meta"), 0);
    EXPECT_EQ(restore.options_.reference_meta_file, "/some/where/a.meta");
    EXPECT_EQ(restore.reference_snapshot_directory_path(), "");
  }
  {
    test_support::LogCapture log;
    FwTestModule& restore = restore_module(path("r"));
    // The extension is compared with its letter case. The file does not exist either, but the
    // error names the extension, so that check comes first.
    EXPECT_EQ(restore.unpack_snapshot_file(path("a.SNAP")), 12);
    EXPECT_EQ(log.texts("Error"),
              std::vector<std::string>{"Invalid snapshot file extension: \"" + path("a.SNAP") + "\""});
  }
  {
    // A snapshot without a meta file.
    write_file(path("m/users.txt"), "u");
    ASSERT_EQ(run_command("cd " + shell_quoted(path("m")) + " && /bin/tar czf " +
                          shell_quoted(path("nometa.snap")) + " ."),
              0);
    FwTestModule& restore = restore_module(path("r"));
    // A snapshot without a meta file is no failure: the call returns 0, the meta file name stays
    // empty and the unpacked directory is still recorded.
    ASSERT_EQ(restore.unpack_snapshot_file(path("nometa.snap")), 0);
    EXPECT_EQ(restore.options_.reference_meta_file, "");
    EXPECT_EQ(restore.reference_snapshot_directory, path("r") + "/nometa.snap_dir");
  }
  {
    test_support::LogCapture log;
    FwTestModule& restore = restore_module(path("r"));
    EXPECT_EQ(restore.unpack_snapshot_file(path("missing.snap")), 12);
    EXPECT_TRUE(log.contains(": Error while extract meta '" + path("missing.snap") +
                             "':Snapshot file does not exists"));
    // After a failure no directory is recorded, so close_restore and the termination hook are not
    // given a path that this call did not make.
    EXPECT_EQ(restore.reference_snapshot_directory, "");
  }
}

TEST_F(Snapshots, WithoutTemporaryDirectoryTheRootIsTheBase) {
  // The random part keeps this name from meeting an existing entry, as the directory is unpacked
  // straight into the root of the real file system.
  const std::string archive = "fw-root-" + fs::unique_path("%%%%-%%%%").string();
  FwTestModule& backup = backup_with_meta(path("b"), archive);
  ASSERT_EQ(backup.pack_snapshot_file(), 0);
  test_support::LogCapture log;
  FwTestModule& restore = restore_module("");
  // The result is only stored here and checked after the clean-up. An ASSERT at this point could
  // leave the directory behind in the root.
  const int unpacked = restore.unpack_snapshot_file(backup.snapshot_file_path());
  const fs::path expected = fs::path("/") / (archive + ".snap_dir");
  EXPECT_EQ(fs::path(restore.reference_snapshot_directory), expected);
  EXPECT_TRUE(fs::exists(expected / (archive + ".meta")));
  boost::system::error_code error;
  // The error_code overload does not throw, so a failed removal cannot keep the remaining checks
  // from running.
  fs::remove_all(expected, error);
  EXPECT_EQ(unpacked, 0);
  EXPECT_TRUE(log.contains(": Temp operations directory is not specified: file system's root will be used"));
}

TEST_F(Snapshots, NewBaseDirectoriesTakeTheOwnerOfTheNearestAncestor) {
  // Giving a directory to another user takes root's rights, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand out ownership";
  FwTestModule& backup = backup_with_meta(path("b"), "x");
  ASSERT_EQ(backup.pack_snapshot_file(), 0);
  const std::string ancestor = path("owned");
  fs::create_directories(ancestor);
  // The user and group numbers differ, so passing them on in the wrong order would be noticed.
  ASSERT_EQ(::chown(ancestor.c_str(), 4321, 4322), 0);
  // Neither new1 nor new2 exists. Unpacking has to create both, and each must take its owner from
  // "owned", the nearest directory that was there before.
  FwTestModule& restore = restore_module(ancestor + "/new1/new2");
  ASSERT_EQ(restore.unpack_snapshot_file(backup.snapshot_file_path()), 0);
  for (const std::string& made : {ancestor + "/new1", ancestor + "/new1/new2"}) {
    struct stat status {};
    ASSERT_EQ(::stat(made.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4321u) << made;
    EXPECT_EQ(status.st_gid, 4322u) << made;
  }
}

class UnpackSnap : public FrameworkTest {
 protected:
  // tar of the content of from, as "./..." members; gzip unless plain.
  std::string pack(const std::string& from, const std::string& name, bool gzip = true) {
    const std::string archive = path(name);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string. tar runs after the cd, so a relative archive path would end
    // up inside from.
    EXPECT_EQ(run_command("cd " + shell_quoted(from) + " && /bin/tar c" + (gzip ? "z" : "") + "f " +
                          shell_quoted(archive) + " ."),
              0);
    return archive;
  }
};

TEST_F(UnpackSnap, TopLevelFilesOnlyInTarOrder) {
  write_file(path("src/x.meta"), "m");
  write_file(path("src/users.txt"), "u");
  write_file(path("src/deeper/inside.txt"), "i");
  const std::string archive = pack(path("src"), "x.snap");
  fs::create_directories(path("tmp"));
  fs::path out;
  std::vector<fs::path> files = unpack_snap(archive, path("tmp"), "", &out);
  EXPECT_EQ(out, fs::path(path("tmp")) / "x.snap_dir");
  // tar stores the entries in the order in which the directory is read, which depends on the file
  // system; sorting makes the comparison stable.
  std::sort(files.begin(), files.end());
  // The file in "deeper" is extracted but not part of the returned list, which names only files
  // directly in the unpacked directory.
  EXPECT_EQ(files, (std::vector<fs::path>{out / "users.txt", out / "x.meta"}));
  EXPECT_TRUE(fs::exists(out / "deeper" / "inside.txt"));
}

TEST_F(UnpackSnap, UncompressedArchiveAfterOneWarning) {
  write_file(path("src/x.meta"), "m");
  const std::string archive = pack(path("src"), "plain.snap", false);
  fs::create_directories(path("tmp"));
  test_support::LogCapture log;
  // The archive is not compressed, so "tar xzvf" fails on it. The files must still come out, with
  // the failed command left as the only Warning.
  const std::vector<fs::path> files = unpack_snap(archive, path("tmp"), "");
  EXPECT_EQ(files, std::vector<fs::path>{fs::path(path("tmp")) / "plain.snap_dir" / "x.meta"});
  // An ASSERT, because the next line reads element 0.
  ASSERT_EQ(log.texts("Warning").size(), 1u);
  EXPECT_EQ(log.texts("Warning")[0].find("command: '/bin/tar xzvf "), 0u) << log.texts("Warning")[0];
}

TEST_F(UnpackSnap, SecondUnpackingReplacesTheFirst) {
  write_file(path("one/first.txt"), "1");
  write_file(path("two/second.txt"), "2");
  fs::create_directories(path("tmp"));
  // Both archives are packed under the name "s.snap", so the second replaces the first and both
  // unpack into the same "s.snap_dir".
  unpack_snap(pack(path("one"), "s.snap"), path("tmp"), "");
  // The capture starts after the first unpacking, so the removal message below can come only from
  // the second.
  test_support::LogCapture log;
  const std::vector<fs::path> files = unpack_snap(pack(path("two"), "s.snap"), path("tmp"), "");
  EXPECT_EQ(files, std::vector<fs::path>{fs::path(path("tmp")) / "s.snap_dir" / "second.txt"});
  // Unpacking over the old directory would leave first.txt beside second.txt; the directory has to
  // be emptied or replaced first.
  EXPECT_FALSE(fs::exists(path("tmp/s.snap_dir/first.txt")));
  EXPECT_TRUE(log.contains(": Removing already existing directory "));
}

TEST_F(UnpackSnap, ArchivePackedFromTheDirectoryAbove) {
  write_file(path("above/x.snap_dir/x.meta"), "m");
  write_file(path("above/x.snap_dir/users.txt"), "u");
  const std::string archive = pack(path("above"), "x.snap");
  fs::create_directories(path("tmp"));
  const std::vector<fs::path> files = unpack_snap(archive, path("tmp"), "");
  // The members are named "./x.snap_dir/...", so the directory name appears twice in the path.
  // From that inner directory only the meta file is returned; users.txt is not.
  EXPECT_EQ(files, std::vector<fs::path>{fs::path(path("tmp")) / "x.snap_dir" / "x.snap_dir" / "x.meta"});
}

TEST_F(UnpackSnap, FailuresAndFinders) {
  fs::create_directories(path("tmp"));
  try {
    // Wrong arguments give std::invalid_argument, while a wrong number of matching files, further
    // down, gives std::runtime_error. The catch clauses rely on this difference, as neither type
    // derives from the other.
    unpack_snap(path("none.snap"), path("tmp"), "");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "Snapshot file does not exists '" + path("none.snap") + "'");
  }
  write_file(path("src/a_TaskID_1.meta"), "m");
  write_file(path("src/b_TaskID_2.meta"), "m");
  const std::string archive = pack(path("src"), "f.snap");
  try {
    unpack_snap(archive, path("no tmp"), "");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "Temp directory does not exists '" + path("no tmp") + "'");
  }
  // The archive and the temporary directory both exist here, so it is the single quote in the
  // pattern that gets refused.
  EXPECT_THROW(unpack_snap(archive, path("tmp"), "it's"), std::invalid_argument);
  EXPECT_THROW(unpack_snap(archive, path("tmp\nx"), ""), std::invalid_argument);

  // Of the two meta files only a_TaskID_1.meta fits this pattern, so there is exactly one match to
  // return.
  EXPECT_EQ(find_single_snapshot_file(archive, path("tmp"), "*a_TaskID*"),
            fs::path(path("tmp")) / "f.snap_dir" / "a_TaskID_1.meta");
  try {
    // Both files contain "TaskID" and end in ".meta". Two matches are an error; neither of them is
    // picked.
    find_task_meta_file(archive, path("tmp"));
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).find("Multiple files within .snap:'*TaskID*.meta':"), 0u)
        << error.what();
  }
  try {
    // No match is an error as well, and its message has to contain the pattern that was searched
    // for.
    find_single_snapshot_file(archive, path("tmp"), "*nothing*");
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("*nothing*"), std::string::npos) << error.what();
  }
}

class RestoreDirectory : public FrameworkTest {
 protected:
  // Builds a restore whose -d directory is dir_ itself and whose record id is "rec7", so the usual
  // restore directory is dir_/rec7.rest. patch, when given, becomes the archive to patch and names
  // the directory instead.
  FwTestModule make(const std::string& archive, bool autonomous, const std::string& patch = "") {
    TsModuleOptions options;
    options.operation = ModuleOperation::restore;
    options.tmp_operation_directory = dir_.string();
    options.archive_name = archive;
    options.autonomous = autonomous;
    options.record_id = "rec7";
    options.archive_to_patch = patch;
    return FwTestModule(options);
  }
};

TEST_F(RestoreDirectory, NameFromRecordIdOrAutonomousArchive) {
  struct Case {
    std::string archive;
    bool autonomous;
    bool storages;
    std::string name;
  };
  // In autonomous mode the name is what follows "_full_", without the extension. The marker
  // matches in any letter case and the name stops at a second one: "host_FULL_a_full_b" gives "a".
  // Without a marker the name is empty, which leaves ".rest". With client-defined storages, or
  // outside autonomous mode, the record id is used.
  const std::vector<Case> cases = {
      {"/x/host_full_day1.tsfd", true, false, "day1.rest"},
      {"host_FULL_a_full_b", true, false, "a.rest"},
      {"/x/no-marker.tsfd", true, false, ".rest"},
      {"/x/host_full_day1.tsfd", true, true, "rec7.rest"},
      {"/x/host_full_day1.tsfd", false, false, "rec7.rest"},
  };
  for (const Case& c : cases) {
    FwTestModule module = make(c.archive, c.autonomous);
    if (c.storages) module.client_defined_storages.resize(1);
    ASSERT_EQ(module.define_restore_directory(), 0) << c.archive;
    const std::string expected = dir_.string() + "/" + c.name;
    // The call puts the restore directory in place of the -d directory in the options, so later
    // steps work inside it. The last two cases share rec7.rest, so the last one also shows that an
    // existing directory is accepted.
    EXPECT_EQ(module.options_.tmp_operation_directory, expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(module.restore_directory, expected);
  }
}

TEST_F(RestoreDirectory, ArchiveToPatchMustExistAndIsNotCreated) {
  {
    test_support::LogCapture log;
    // The patch name "p" takes precedence over the record id, so p.rest is looked for and not
    // rec7.rest.
    FwTestModule module = make("a", false, "p");
    EXPECT_EQ(module.define_restore_directory(), 1);
    EXPECT_FALSE(fs::exists(dir_ / "p.rest"));
    EXPECT_EQ(log.texts("Error"),
              std::vector<std::string>{"virtual int TsModuleUniversal::define_restore_directory(): "
                                       "catalog 'archive to patch' doesn't exist: " +
                                       dir_.string() + "/p.rest"});
  }
  // With the directory made by hand the same call succeeds, so its absence was the only reason for
  // the failure above.
  fs::create_directories(dir_ / "p.rest");
  FwTestModule module = make("a", false, "p");
  EXPECT_EQ(module.define_restore_directory(), 0);
  EXPECT_EQ(module.options_.tmp_operation_directory, dir_.string() + "/p.rest");
}

// Anything but a directory in the restore directory's place is removed as an entry, never followed,
// with a Warning: a link to a directory elsewhere, a file, a FIFO. The -d directory itself may be named
// through a link.
TEST_F(RestoreDirectory, AnythingButADirectoryInItsPlaceIsRemovedNeverFollowed) {
  const fs::path elsewhere = dir_ / "elsewhere";
  // Stands for data behind the link. If the link were followed while it is removed, this
  // subdirectory would be lost.
  fs::create_directories(elsewhere / "vk_workmail");
  const fs::path named = dir_ / "rec7.rest";
  struct Case {
    const char* name;
    std::function<void()> place;
    const char* what;
    std::string patch;
    int result;
  };
  // Each case puts one kind of entry at rec7.rest. In the first three it is removed and a real
  // directory made, with result 0. In the last the link is removed too, but a directory to patch
  // is never created, so the result is 1.
  const Case cases[] = {
      {"a link", [&] { fs::create_directory_symlink(elsewhere, named); }, "a symbolic link", "", 0},
      {"a file", [&] { write_file(named.string(), "f"); }, "a regular file", "", 0},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(named.c_str(), 0600), 0); }, "a FIFO", "", 0},
      {"a link named with -i", [&] { fs::create_directory_symlink(elsewhere, named); }, "a symbolic link",
       "rec7", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.place();
    test_support::LogCapture log;
    FwTestModule module = make("a", false, c.patch);
    EXPECT_EQ(module.define_restore_directory(), c.result);
    EXPECT_EQ(log.count("Warning", "The restore directory \"" + named.string() + "\" is " + c.what +
                                       ", not a directory: removed, never followed"),
              1)
        << log.all();
    // symlink_status looks at the entry itself; fs::is_directory on the plain path would follow a
    // leftover link and take it for a directory.
    EXPECT_EQ(fs::is_directory(fs::symlink_status(named)), c.result == 0);
    EXPECT_TRUE(fs::is_directory(elsewhere / "vk_workmail"));
    // Clears the place for the next case, as each one creates its entry under the same name.
    fs::remove_all(named);
  }
  const fs::path link = dir_ / "d-link";
  fs::create_directory_symlink(dir_, link);
  FwTestModule module = make("a", false);
  module.options_.tmp_operation_directory = link.string();
  test_support::LogCapture log;
  EXPECT_EQ(module.define_restore_directory(), 0);
  // The path keeps the link's spelling while the directory itself appears in dir_. No Warning is
  // expected, because a link is refused only in the restore directory's own place.
  EXPECT_EQ(module.options_.tmp_operation_directory, link.string() + "/rec7.rest");
  EXPECT_TRUE(fs::is_directory(named));
  EXPECT_EQ(log.count("Warning", ""), 0) << log.all();
}

TEST_F(RestoreDirectory, CloseRestoreRemovesOnlyTheRestoreDirectory) {
  {
    FwTestModule module = make("a", false);
    ASSERT_EQ(module.define_restore_directory(), 0);
    module.reference_snapshot_directory = module.options_.tmp_operation_directory + "/ref.snap_dir";
    fs::create_directories(module.reference_snapshot_directory);
    // last is still false, so only the reference snapshot directory goes and the restore directory
    // stays for the runs that follow.
    module.close_restore(false);
    EXPECT_FALSE(fs::exists(module.reference_snapshot_directory));
    EXPECT_TRUE(fs::exists(dir_ / "rec7.rest")) << "not the last run";
    module.last = true;
    module.close_restore(true);
    EXPECT_FALSE(fs::exists(dir_ / "rec7.rest"));
  }
  {
    // Before the restore directory was named, the temporary directory is the caller's -d directory.
    FwTestModule module = make("a", false);
    module.last = true;
    // define_restore_directory() was not called, so the options still name dir_ itself. Even the
    // last run must not delete it.
    module.close_restore(true);
    EXPECT_TRUE(fs::exists(dir_));
  }
  {
    // During a backup only the reference snapshot directory goes.
    FwTestModule module = make("a", false);
    // last is set here too, so it is the operation that keeps the temporary directory from being
    // removed.
    module.options_.operation = ModuleOperation::backup;
    module.last = true;
    module.reference_snapshot_directory = path("ref.snap_dir");
    fs::create_directories(module.reference_snapshot_directory);
    module.close_restore(false);
    EXPECT_FALSE(fs::exists(path("ref.snap_dir")));
    EXPECT_TRUE(fs::exists(dir_));
  }
}

TEST_F(RestoreDirectory, TerminationRemovesTheRestoreDirectoryWhicheverRunMadeIt) {
  {
    // Before the restore directory is named: the -d directory and its content stay.
    write_file(path("keep.txt"), "k");
    FwTestModule module = make("a", false);
    // Nothing has been named yet, so the temporary directory is still the caller's; removing it
    // would take keep.txt along.
    EXPECT_TRUE(module.on_terminate());
    EXPECT_TRUE(fs::exists(path("keep.txt")));
  }
  {
    FwTestModule module = make("a", false);
    ASSERT_EQ(module.define_restore_directory(), 0);
    write_file(module.options_.tmp_operation_directory + "/restored.txt", "r");
    // last is not set here: unlike close_restore, termination does not wait for the last run
    // before it removes the restore directory.
    EXPECT_TRUE(module.on_terminate());
    EXPECT_FALSE(fs::exists(dir_ / "rec7.rest"));
    EXPECT_TRUE(fs::exists(path("keep.txt")));
  }
  {
    // A restore directory that an earlier run of the task made goes as well, with what it restored.
    fs::create_directories(dir_ / "rec7.rest");
    write_file(path("rec7.rest/earlier.txt"), "e");
    FwTestModule module = make("a", false);
    // An existing directory is accepted with its content, so earlier.txt is still there when the
    // hook runs and goes with the directory.
    ASSERT_EQ(module.define_restore_directory(), 0);
    EXPECT_TRUE(module.on_terminate());
    EXPECT_FALSE(fs::exists(dir_ / "rec7.rest"));
    EXPECT_TRUE(fs::exists(path("keep.txt")));
  }
  {
    // With remove_tmp_directory off only the reference snapshot directory goes.
    FwTestModule module = make("a", false);
    ASSERT_EQ(module.define_restore_directory(), 0);
    // Set after the directory was named, so that without this flag the hook would have removed
    // rec7.rest and the reference directory inside it.
    module.remove_tmp_directory = false;
    module.reference_snapshot_directory = module.options_.tmp_operation_directory + "/ref.snap_dir";
    fs::create_directories(module.reference_snapshot_directory);
    EXPECT_TRUE(module.on_terminate());
    EXPECT_TRUE(fs::exists(dir_ / "rec7.rest"));
    EXPECT_FALSE(fs::exists(dir_ / "rec7.rest" / "ref.snap_dir"));
  }
}

TEST(TerminationHook, BaseBehaviourByOperation) {
  // A new module in each pass starts with an empty call list, so the comparison shows that the
  // hook released the resources exactly once and called nothing else that is recorded.
  for (int operation : {ModuleOperation::backup, ModuleOperation::backup_list,
                        ModuleOperation::create_replica, ModuleOperation::create_replica_list}) {
    TsModuleOptions options;
    options.operation = operation;
    TestModule module(options);
    EXPECT_TRUE(module.on_terminate());
    EXPECT_EQ(module.calls, std::vector<std::string>{"release_resource_after_backup"}) << operation;
  }
  for (int operation :
       {ModuleOperation::check_client, ModuleOperation::list_all_resource, ModuleOperation::version}) {
    TsModuleOptions options;
    options.operation = operation;
    TestModule module(options);
    // The hook reports success for these operations as well, although it has nothing to release
    // for them.
    EXPECT_TRUE(module.on_terminate());
    EXPECT_TRUE(module.calls.empty());
  }
  const test_support::TempDir reference_directory("fw-replica");
  const fs::path reference = reference_directory.path();
  TsModuleOptions options;
  options.operation = ModuleOperation::apply_replica;
  TestModule module(options);
  // When a replica is being applied, the hook's work is to remove the reference snapshot
  // directory, here one that exists and is known only through this field.
  module.reference_snapshot_directory = reference.string();
  EXPECT_TRUE(module.on_terminate());
  EXPECT_FALSE(fs::exists(reference));
}

class SparseCheck : public FrameworkTest {};

TEST_F(SparseCheck, SparseFileIsReported) {
  TsModuleOptions options;
  options.tmp_operation_directory = dir_.string();
  TestModule module(options);
  const std::string hole = path("hole");
  { std::ofstream(hole) << ""; }
  // Lengthening an empty file to 8 << 20 = 8388608 bytes writes no data, so on file systems with
  // sparse files its size is far above the space it takes up.
  ASSERT_EQ(::truncate(hole.c_str(), 8 << 20), 0);
  test_support::LogCapture log;
  // A sparse file gives 7 and one Error, which names the temporary directory and its free space,
  // because a full disk is the likely cause.
  EXPECT_EQ(module.check_file_to_restore_for_sparse(hole), 7);
  ASSERT_EQ(log.texts("Error").size(), 1u);
  const std::string line = log.texts("Error")[0];
  EXPECT_NE(
      line.find(" is a sparse file, i.e. it doesn't contain all the data required for restore. Probably it "
                "is not enough free space in a \"" +
                dir_.string() + "\" folder. Free space is: "),
      std::string::npos)
      << line;
  EXPECT_EQ(line.back(), '%');

  // 8192 bytes that were really written: the counterpart, which must not be reported.
  write_file(path("full"), std::string(8192, 'x'));
  EXPECT_EQ(module.check_file_to_restore_for_sparse(path("full")), 0);
  // A file whose state cannot be read counts as not sparse: the result is 0 and the reason is only
  // logged.
  EXPECT_EQ(module.check_file_to_restore_for_sparse(path("missing")), 0);
  EXPECT_TRUE(log.contains(": unable to check sparse status of \"" + path("missing") + "\" file, error: "));
}

}  // namespace
