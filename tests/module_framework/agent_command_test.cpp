// The agent command lines of backup, restore, append and completion, run against a small recording
// agent script installed at the agent's path under the test root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "recording_agent.h"
#include "test_module.h"
#include "test_support/log_capture.h"
#include "ts_include/ts_paths.h"

namespace fs = boost::filesystem;

namespace {

using namespace recording_agent;

using AgentCommands = RecordingAgentTest;

// ---- backup ----

TEST_F(AgentCommands, DefaultFullBackupOfAListFile) {
  // The capture has to exist before the call, because the command line is read back from the log.
  test_support::LogCapture log;
  ASSERT_TRUE(module_.make_backup()) << log.all();
  // The whole line is compared, so the order of the switches and even the double blank after "-2"
  // count.
  EXPECT_EQ(logged_command(log), "cd / && " + agent() + " -a sha2 -2  -b 16384 -t 104857600 -c " +
                                     escaped(list_) + " -x " + key_files() +
                                     " -z None -A 0 -M ms -N arch -T T9 -s " + escaped(secret()) + " -m " +
                                     escaped(meta()) + " 2>&1");
}

TEST_F(AgentCommands, BackupSwitches) {
  const fs::path restrictions = tmp_ / "restrictions";
  // The blank in the name shows that the path is escaped before it reaches the shell.
  const fs::path key = tmp_ / "key file";
  // The temporary stream closes at the end of the statement, so the file is there before the first
  // row. A key file that does not exist would be refused before the agent runs.
  std::ofstream(key.string()) << "k";
  // A row changes a new module and names pieces that must or must not be in the command. The
  // blanks and neighbouring switches inside a piece also pin down its place in the line.
  struct Case {
    std::string name;
    std::function<void(TestModule&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Rows without a change, such as "parallelism 1", show what the fixture's own options produce.
  const std::vector<Case> cases = {
      {"hash 512", [](TestModule& m) { m.hash_length = 512; }, {" -a sha2 -5  -b 16384 "}, {" -2 "}},
      {"parallelism 0",
       [](TestModule& m) { m.options_.parallelism = 0; },
       {" -c " + escaped(list_) + " -p 0 -x "},
       {}},
      {"parallelism 1", [](TestModule&) {}, {}, {" -p "}},
      {"agent settings in their order",
       [](TestModule& m) {
         // The command has its own order for the settings: worker_parallelism is given second here
         // and yet comes out first.
         m.agent_settings = {{"deduplication", "no"}, {"worker_parallelism", "4"}};
       },
       {" -e worker_parallelism:4,deduplication:no -x "},
       {"deduplication:no,"}},
      {"restrictions without a list file",
       [](TestModule& m) { m.options_.local_restrictions = true; },
       {" -x " + key_files() + ", -z None"},
       {" -X "}},
      {"restrictions from a list file",
       [&](TestModule& m) {
         // Each line of the file becomes one quoted item after the key files. The quote in O'Brien
         // closes the shell string, is added as \' and opens the string again: 'O'\''Brien'. The
         // file's path itself follows in -X.
         std::ofstream(restrictions.string()) << "a\nO'Brien\n";
         m.options_.local_restrictions = true;
         m.options_.restriction_list_file = restrictions.string();
       },
       {" -x " + key_files() + ",'a','O'\\''Brien' -z", " -X " + escaped(restrictions.string()) + " 2>&1"},
       {}},
      {"numeric owner", [](TestModule& m) { m.numeric_owner = true; }, {" --numeric-owner -z None"}, {}},
      {"incremental",
       [](TestModule& m) {
         // Type 2 takes its reference from this file through -S, with the dot escaped as "\.".
         m.options_.backup_type = 2;
         m.options_.reference_meta_file = "/r/ref.meta";
       },
       {" -S /r/ref\\.meta -z "},
       {}},
      {"incremental made by the module",
       [](TestModule& m) {
         // No reference file is set here, yet the backup must succeed: a module that works out the
         // increments itself needs none, and -S is left out.
         m.options_.backup_type = 2;
         m.incremental_by_module = true;
       },
       {},
       {" -S "}},
      {"tuning",
       [](TestModule& m) {
         // These come out in a fixed order between -z and -M, whatever the order in which they are
         // set.
         m.options_.memory_threshold = 5;
         m.net_interface = "eth0";
         m.ipv = "4";
         m.options_.changing_files = 2;
       },
       {" -z None --memory-threshold 5 --net-interface eth0 --ipv 4 -A 2 -M "},
       {}},
      {"no compression",
       [](TestModule& m) { m.options_.compress_type = 0; },
       {" -x " + key_files() + " -A 0"},
       {" -z "}},
      {"autonomous",
       [](TestModule& m) { m.options_.autonomous = true; },
       {" -A 0 -n " + escaped(tmp_.string() + "/arch.tsfd") + " -m " + escaped(meta()) + " 2>&1"},
       {" -M ", " -N ", " -T ", " -s "}},
      {"signature",
       [](TestModule& m) { m.options_.dgst = true; },
       {" -m " + escaped(meta()) + " -g " + escaped(tmp_.string() + "/arch.signature") + " --passin " +
        ts_paths::master_key_path() + " --sign " + ts_paths::secret_key_pem_path() + " 2>&1"},
       {}},
      {"encryption",
       [&](TestModule& m) {
         // Naming an algorithm makes a key file compulsory; without one the command is refused, as
         // the next test shows.
         m.options_.crypto_algorithm = "gost";
         m.options_.key_file = key.string();
       },
       {" -C gost -k " + escaped(key.string()) + " 2>&1"},
       {}},
      {"resource directory as source",
       [&](TestModule& m) {
         // The list file must be cleared, so that the resource itself becomes the source. Since it
         // is a directory, the command names "." and not its path.
         m.options_.resource_list_file.clear();
         m.options_.resource = tmp_.string();
       },
       {" -t 104857600 -c .  -x "},
       {}},
      {"resource as source",
       [](TestModule& m) {
         // Not a directory, so the name is passed on as it stands, escaped: the dot, blanks and
         // brackets get a backslash, the hyphen does not.
         m.options_.resource_list_file.clear();
         m.options_.resource = "mail.example (a-b)";
       },
       {" -c mail\\.example\\ \\(a-b\\) -x "},
       {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A new module for each row keeps one row's change out of the next; only the fixture's options
    // are carried over.
    TestModule module;
    module.options_ = module_.options_;
    test.change(module);
    test_support::LogCapture log;
    // A failed run ends the test here, as its command line would not be worth comparing.
    ASSERT_TRUE(module.make_backup_locally()) << log.all();
    const std::string command = logged_command(log);
    for (const auto& piece : test.present)
      EXPECT_TRUE(contains(command, piece)) << command << "\nwanted: " << piece;
    for (const auto& piece : test.absent)
      EXPECT_FALSE(contains(command, piece)) << command << "\nunwanted: " << piece;
  }
}

// Each row breaks one option. The call must fail with an error that names the cause, and the agent
// must not have been started.
TEST_F(AgentCommands, BackupRefusedBeforeTheAgent) {
  struct Case {
    std::string name;
    std::function<void(TestModule&)> change;
    std::string error;
  };
  // Some of the expected texts hold the signature of the function, spelled as the compiler and
  // libstdc++ spell it, so renaming the function or changing its parameters changes them too.
  const std::vector<Case> cases = {
      {"missing list file", [](TestModule& m) { m.options_.resource_list_file += ".missing"; },
       ": resource list file doesn't exist: "},
      {"list file is a directory", [&](TestModule& m) { m.options_.resource_list_file = tmp_.string(); },
       ": resource list file is not a regular file: "},
      {"differential without reference", [](TestModule& m) { m.options_.backup_type = 3; },
       "make_backup_cmd_common(std::__cxx11::string&): you must define reference snapshot name (-s option)"},
      {"wrong backup type", [](TestModule& m) { m.options_.backup_type = 7; }, ": wrong backup type: 7"},
      {"no key file", [](TestModule& m) { m.options_.crypto_algorithm = "gost"; },
       "you must define key file"},
      {"missing key file",
       [](TestModule& m) {
         // A path is given but the file is missing, which is reported differently from a key file
         // that was never set.
         m.options_.crypto_algorithm = "gost";
         m.options_.key_file = "/no/such/key";
       },
       "there is no key file: /no/such/key"},
      {"compression without a word", [](TestModule& m) { m.options_.compress_type = 9; },
       "tsfd command refused: compression type 9 has no word"},
      {"empty media server", [](TestModule& m) { m.options_.media_server.clear(); },
       "make_backup_locally(): tsfd command refused: the value of -M is empty"},
      {"line feed in the archive name", [](TestModule& m) { m.options_.archive_name = "a\nb"; },
       "tsfd command refused: the value of -N holds a control character"},
      {"tab in an agent setting", [](TestModule& m) { m.agent_settings["deduplication"] = "a\tb"; },
       "tsfd command refused: the agent setting deduplication has an empty value or a control character"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestModule module;
    module.options_ = module_.options_;
    test.change(module);
    // The rows share this file, so one left by an earlier run would look like a start of the agent
    // in this row. A missing file is no error here.
    fs::remove(args_file(), ignored_);
    test_support::LogCapture log;
    EXPECT_FALSE(module.make_backup_locally());
    EXPECT_TRUE(log.contains(test.error)) << log.all();
    // The script writes its arguments to this file when it runs, so no file means no run.
    EXPECT_FALSE(fs::exists(args_file())) << "the agent ran";
  }
}

TEST_F(AgentCommands, AgentRunsWithMask022AndTheMaskStays077) {
  test_support::LogCapture log;
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t before = umask(0);
  umask(before);
  ASSERT_TRUE(module_.make_backup_locally()) << log.all();
  // The script records the mask it was started with. 0022 lets others read what the agent creates,
  // while the calling process keeps its stricter 077.
  EXPECT_EQ(read_file(ts_paths::var_dir() + "/agent_umask"), "0022\n");
  const mode_t after = umask(0);
  // Put back before the check, so that nothing later in the process creates files under a mask of
  // 0.
  umask(before);
  EXPECT_EQ(after, 077);
}

TEST_F(AgentCommands, FailedBackupLogsTheCommandAndTheOutput) {
  // Makes the script end with this exit code.
  agent_exit_.set("1");
  test_support::LogCapture log;
  EXPECT_FALSE(module_.make_backup_locally());
  const auto errors = log.texts("Error");
  // The count is asserted because the next lines index the list. Two entries are expected: first
  // the command, then the agent's output, which is empty here.
  ASSERT_EQ(errors.size(), 2u) << log.all();
  EXPECT_EQ(errors[0], "bool TsModuleUniversal::make_backup_locally(): " + logged_command(log));
  EXPECT_EQ(errors[1], "tsfd out: ");
  EXPECT_EQ(module_.tsfd_exit_status, 1);
}

// ---- restore ----

TEST_F(AgentCommands, RestoreOfAStoredArchive) {
  // The blank and the dot in the path must both appear escaped after -m.
  module_.options_.reference_meta_file = "/snap dir/arch.meta";
  module_.options_.granular_list = tmp_.string() + "/granular_list.tsfdlist";
  test_support::LogCapture log;
  // The line with the agent's process number goes to standard output, not to the log, so both are
  // captured.
  testing::internal::CaptureStdout();
  const bool result = module_.make_restore(false);
  // Fetched before the assertion: leaving the test with the capture open would break the next one,
  // as GoogleTest allows one capture of standard output at a time.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << log.all();
  // Unlike a backup, a restore does not begin with "cd / &&" and has no -x, -z or -A. The target
  // directory is in -d and the list of chosen files in -f.
  EXPECT_EQ(logged_command(log), agent() + " -a sha2 -2  -b 16384 -t 104857600 -R rec -M ms -T T9 -s " +
                                     escaped(secret()) + " -m /snap\\ dir/arch\\.meta -d " +
                                     escaped(tmp_.string()) + " -f " +
                                     escaped(module_.options_.granular_list) + " 2>&1");
  EXPECT_TRUE(log.contains("The archive 'rec' has been unpacked successfully"));
  EXPECT_TRUE(contains(out, "TSFD PID: "));
}

TEST_F(AgentCommands, RestoreSwitches) {
  struct Case {
    std::string name;
    std::function<void(TestModule&)> change;
    // The argument of make_restore. A replica adds -E to the command and leaves out the log line
    // about the unpacked archive.
    bool replica;
    std::string piece;
  };
  const std::vector<Case> cases = {
      {"replica", [](TestModule&) {}, true, " -d " + escaped(tmp_.string()) + " -E  2>&1"},
      {"parallelism, numeric owners and settings",
       [](TestModule& m) {
         m.options_.parallelism = 3;
         m.options_.set_to_numeric = true;
         m.agent_settings["restore_corrupted_blocks"] = "yes";
       },
       false, " -p 3 --set-to-numeric -e restore_corrupted_blocks:yes 2>&1"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestModule module;
    module.options_ = module_.options_;
    // Needed in each row, because an empty value for -m is refused before the agent starts.
    module.options_.reference_meta_file = "/m.meta";
    test.change(module);
    test_support::LogCapture log;
    testing::internal::CaptureStdout();
    const bool result = module.make_restore(test.replica);
    // The text is not used, but the call ends the capture, without which the next row could not
    // open its own.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << log.all();
    EXPECT_TRUE(contains(logged_command(log), test.piece)) << logged_command(log);
    EXPECT_EQ(log.contains("has been unpacked successfully"), !test.replica);
  }
}

// The fixture sets no reference meta file, so -m would be empty. The refusal must come before the
// agent starts.
TEST_F(AgentCommands, RestoreWithoutMetaFileIsRefused) {
  test_support::LogCapture log;
  EXPECT_FALSE(module_.make_restore(false));
  EXPECT_TRUE(
      log.contains("bool TsModuleUniversal::make_restore(const bool&): tsfd command refused: the value of -m "
                   "is empty"))
      << log.all();
  EXPECT_FALSE(fs::exists(args_file()));
}

TEST_F(AgentCommands, AutonomousRestore) {
  // The file must really exist, since a record file that is not there is refused, as the second
  // row shows.
  const fs::path archive = tmp_ / "host_full_a.tsfd";
  std::ofstream(archive.string()) << "archive";
  struct Case {
    std::string name;
    std::vector<ClientDefinedStorageInfo> storages;
    std::string archive_name;
    std::string record_id;
    bool result;
    // Kept apart from the result, because the cloud row succeeds without any run of the agent.
    bool agent_runs;
    std::string expected;  // a piece of the command, or of the log when no agent runs
  };
  // The completion tests show how the first two values print: 1 as the word local-directory and 7
  // as the number after the '@'.
  const ClientDefinedStorageInfo local{1, 7, "/backups"};
  // Without storages the record id is itself the path of the archive. With them the archive name
  // has the form word@number@path, and the word decides: local-directory runs the agent on the
  // path, cloud skips the run and still succeeds, an unknown word fails.
  const std::vector<Case> cases = {
      {"record file", {}, "", archive.string(), true, true, " -r " + escaped(archive.string()) + " -d "},
      {"missing record file",
       {},
       "",
       "/no/file",
       false,
       false,
       "bool TsModuleUniversal::make_restore(const bool&): file /no/file doesn't exist"},
      {"local directory storage",
       {local},
       "local-directory@7@" + archive.string(),
       "rec",
       true,
       true,
       " -r " + escaped(archive.string()) + " -d "},
      {"cloud storage",
       {local},
       "cloud@5@bucket/a.tsfd",
       "rec",
       true,
       false,
       "Module default storage. Skipping tsfd run."},
      {"unknown storage word",
       {local},
       "tape@1@x",
       "rec",
       false,
       false,
       "bool TsModuleUniversal::make_restore(const bool&): unsupported client defined storage here: "
       "tape@1@x"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestModule module;
    module.options_ = module_.options_;
    module.options_.autonomous = true;
    // An empty media server is refused in a normal backup; here it must do no harm, as -M is not
    // part of an autonomous command.
    module.options_.media_server.clear();
    module.options_.archive_name = test.archive_name;
    module.options_.record_id = test.record_id;
    module.client_defined_storages = test.storages;
    // A value the script is not told to return, so that it shows below whether the status was
    // written at all.
    module.tsfd_exit_status = 55;
    fs::remove(args_file(), ignored_);
    test_support::LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(module.make_restore(false), test.result) << log.all();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::exists(args_file()), test.agent_runs);
    if (test.agent_runs) {
      EXPECT_TRUE(contains(logged_command(log), test.expected)) << logged_command(log);
      // The storage prefix is gone: "local-directory@7@" and the path have become the plain path,
      // which the module keeps as its archive name.
      EXPECT_EQ(module.options_.archive_name, archive.string());
      EXPECT_FALSE(contains(logged_command(log), " -M "));
    } else {
      EXPECT_TRUE(log.contains(test.expected)) << log.all();
      // No run, no new status: the marker value must still be there.
      EXPECT_EQ(module.tsfd_exit_status, 55);
    }
  }
}

// Any exit code the restore does not accept fails it, but the code stays readable in
// tsfd_exit_status and the agent's output goes to the log.
TEST_F(AgentCommands, RestoreAgentExitTwo) {
  module_.options_.reference_meta_file = "/m.meta";
  agent_exit_.set("2");
  test_support::LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(module_.make_restore(false));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(module_.tsfd_exit_status, 2);
  EXPECT_TRUE(log.contains("tsfd out: ")) << log.all();
}

// ---- append ----

TEST_F(AgentCommands, AppendWithNothingToAppend) {
  // With no special files the call succeeds at once: the list keeps just its heading and the agent
  // is not started.
  test_support::LogCapture log;
  EXPECT_TRUE(module_.append_some_special());
  EXPECT_EQ(read_file(list_), "TSFD file list:\n");
  EXPECT_FALSE(fs::exists(args_file()));

  // Now there is something to append but no list file to write it to, which is an error and not an
  // empty success.
  module_.special_files["/data"] = "x";
  module_.options_.resource_list_file.clear();
  EXPECT_FALSE(module_.append_some_special());
  EXPECT_TRUE(
      log.contains("bool TsModuleUniversal::append_some_special(): options_.resource_list_file is empty"));
  EXPECT_FALSE(fs::exists(args_file()));
}

// The three kinds differ in the switch that names the archive: -U for a media server, -Z for a
// base backup and -u with a file path for an autonomous one.
TEST_F(AgentCommands, AppendCommandLines) {
  struct Case {
    std::string name;
    std::function<void(TestModule&)> change;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"media server", [](TestModule&) {},
       "cd / && " + agent() + " -a sha2 -2  -b 16384 -t 104857600 -U arch --add " + escaped(list_) +
           " -M ms -T T9 -s " + escaped(secret()) + " -m " + escaped(meta()) + " -z None -A 0"},
      {"base backup", [](TestModule& m) { m.options_.base_backup = true; },
       "cd / && " + agent() + " -a sha2 -2  -b 16384 -t 104857600 -Z arch --add " + escaped(list_) +
           " -M ms -T T9 -s " + escaped(secret()) + " -m " + escaped(meta()) + " -z None -A 0"},
      {"autonomous",
       [](TestModule& m) {
         // The autonomous form also drops -t, -M, -T, -s and -m, and the agent settings come last.
         m.options_.autonomous = true;
         m.agent_settings["deduplication"] = "no";
       },
       "cd / && " + agent() + " -a sha2 -2  -b 16384 -u " + escaped(tmp_.string() + "/arch.tsfd") +
           " --add " + escaped(list_) + " -z None -A 0 -e deduplication:no"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestModule module;
    module.options_ = module_.options_;
    // Given in reverse order on purpose: the list file must come out sorted by path, with /a/tree
    // first.
    module.special_files = {{"/b/tree", "second"}, {"/a/tree", "first"}};
    test.change(module);
    test_support::LogCapture log;
    ASSERT_TRUE(module.append_some_special()) << log.all();
    EXPECT_EQ(logged_command(log, "append_some_special(): Execute command:"), test.command);
    // The rows share one list file, yet each finds only the heading and its own two entries, so
    // the file is written anew and not extended.
    EXPECT_EQ(read_file(list_), "TSFD file list:\n   /a/tree : first\n   /b/tree : second\n");
  }
}

// Exit code 100 counts as success but sets the defect flag, 0 is a plain success and 1 is a
// failure that logs the command's result.
TEST_F(AgentCommands, AppendExitCodes) {
  struct Case {
    std::string exit;
    bool result;
    bool defect;
  };
  for (const Case& test : std::vector<Case>{{"0", true, false}, {"100", true, true}, {"1", false, false}}) {
    SCOPED_TRACE("agent exit " + test.exit);
    TestModule module;
    module.options_ = module_.options_;
    // At least one entry is needed, or the call would return true without running the agent and
    // the exit code would never matter.
    module.special_files = {{"/a/tree", "first"}};
    agent_exit_.set(test.exit);
    test_support::LogCapture log;
    EXPECT_EQ(module.append_some_special(), test.result);
    EXPECT_EQ(module.defect_flag, test.defect);
    EXPECT_EQ(log.contains("tsfd finished with a defect flag"), test.defect);
    EXPECT_EQ(log.contains("base_backup command result: "), !test.result) << log.all();
  }
}

// ---- completion ----

class Completion : public AgentCommands {
 protected:
  // The base part comes first, since the paths below are asked of the module it prepares. Then the
  // directory and the meta file are laid out as a finished backup would leave them for
  // close_backup.
  void SetUp() override {
    AgentCommands::SetUp();
    fs::create_directories(module_.leveldb_directory_path());
    std::ofstream(module_.meta_file_path()) << "meta";
  }
  // Runs close_backup, checks its result and returns what it printed. The log goes to log_,
  // because the capture ends with this function and the tests look into the text afterwards.
  std::string complete(bool replica, bool expected = true) {
    test_support::LogCapture log;
    testing::internal::CaptureStdout();
    const bool result = module_.close_backup(replica);
    // The capture is closed before the check, so that a failure message is not swallowed by it.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, expected) << log.all();
    log_ = log.all();
    return out;
  }
  std::string log_;
};

TEST_F(Completion, NameLinesOfABackup) {
  const std::string out = complete(false);
  const std::string snap = tmp_.string() + "/arch.snap";
  // Outside autonomous mode the archive line and the snapshot line name the same file. The texts
  // are compared whole, so the order of the three lines counts.
  EXPECT_EQ(out, "MAIN ARCHIVE FILENAME:" + snap + "\nMAIN SNAPSHOT FILENAME:" + snap +
                     "\nMAIN ARCHIVE SIGN FILENAME:" + tmp_.string() + "/arch.signature\n");
  // Completion leaves a single snapshot file in place of the directory, which must be gone
  // afterwards.
  EXPECT_TRUE(fs::is_regular_file(snap));
  EXPECT_FALSE(fs::exists(module_.snapshot_directory_path()));
  EXPECT_TRUE(contains(log_, "The task to make a full backup of resource 'res' completed successfully"))
      << log_;
  // No reference snapshot was set, so there is nothing obsolete to remove.
  EXPECT_FALSE(contains(log_, "Remove obsolete file: "));
}

TEST_F(Completion, AutonomousWithALocalDirectoryStorage) {
  module_.options_.autonomous = true;
  fs::create_directories(module_.leveldb_directory_path());
  // Adds a line before the names with the storage's word and number, local-directory@7; its path
  // is not printed.
  module_.client_defined_storage = ClientDefinedStorageInfo{1, 7, "/backups"};
  const std::string out = complete(false);
  // Here the archive has its own .tsfd file, and the signature is named after the whole file name:
  // arch.tsfd.signature, not arch.signature.
  EXPECT_EQ(out, "CLIENT DEFINED STORAGE:local-directory@7\nMAIN ARCHIVE FILENAME:" + tmp_.string() +
                     "/arch.tsfd\nMAIN SNAPSHOT FILENAME:" + tmp_.string() +
                     "/arch.snap\nMAIN ARCHIVE SIGN FILENAME:" + tmp_.string() + "/arch.tsfd.signature\n");
}

TEST_F(Completion, ListingOfTheNewArchive) {
  module_.file_list = true;
  module_.options_.autonomous = true;
  fs::create_directories(module_.leveldb_directory_path());
  std::ofstream(module_.archive_file_path()) << "archive";
  std::string out = complete(false);
  // The agent's output stands between the markers unchanged. It ends without a line feed, so the
  // end marker follows straight after "f 3 x".
  EXPECT_TRUE(contains(out, "\nFILE LISTING START:\nf 3 xFILE LISTING END\n")) << out;
  // The script's record has one argument per line: the listing is made from the meta file, not
  // from the archive.
  EXPECT_EQ(read_file(args_file()), "-l\n" + module_.meta_file_path() + "\n-v\n1\n");

  // A replica prints no listing.
  fs::create_directories(module_.leveldb_directory_path());
  out = complete(true);
  EXPECT_FALSE(contains(out, "FILE LISTING START:"));
}

// An agent that fails while listing makes the whole completion fail. Nothing of the listing is
// printed, not even its start marker, and the error goes to the log.
TEST_F(Completion, FailedListingFailsTheCompletion) {
  module_.file_list = true;
  std::ofstream(module_.snapshot_file_path()) << "old";
  agent_exit_.set("3");
  const std::string out = complete(false, false);
  EXPECT_FALSE(contains(out, "FILE LISTING START:"));
  EXPECT_TRUE(contains(log_, "bool TsModuleUniversal::close_backup(const bool&): command produced error: "))
      << log_;
}

TEST_F(Completion, RemovesTheReferenceSnapshotAndTheArchivedResource) {
  // Stands for the snapshot of the previous backup, which is obsolete once the new one is
  // complete.
  const fs::path reference = tmp_ / "ref.snap_dir";
  fs::create_directories(reference);
  module_.reference_snapshot_directory = reference.string();
  // Both flags are set for this case: the module supports archiving, and this task asks for it.
  // Then the source itself is removed after the backup.
  module_.options_.supports_archiving = true;
  module_.options_.archiving = true;
  module_.options_.backup_type = 2;
  fs::remove_all(module_.leveldb_directory_path());  // a missing leveldb directory is no failure
  complete(false);
  EXPECT_FALSE(fs::exists(reference));
  EXPECT_TRUE(contains(log_, "Remove obsolete file: " + reference.string())) << log_;
  // The test module notes its calls, so this also shows that the resource is removed once and not
  // twice.
  EXPECT_EQ(module_.calls, std::vector<std::string>{"remove_archived_resource"});
  // Type 2 changes the wording from "a full backup" to "an incremental backup".
  EXPECT_TRUE(
      contains(log_, "The task to make an incremental backup of resource 'res' completed successfully"));
}

// The meta-information directory and the reference snapshot go with everything in them, a link inside
// removed itself and never followed.
TEST_F(Completion, RemovesTheMetaDirectoriesWithTheirTrees) {
  // Lies outside both trees and is reached from them only through links; its file must survive.
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "kept.txt") << "kept";
  // Taken before the completion, as the checks need the path after the directory is gone.
  const fs::path meta = module_.snapshot_directory_path();
  for (const char* directory : {"users", "messages", "folders"}) {
    fs::create_directories(meta / directory / "deeper");
    std::ofstream(meta / directory / "user@d.txt") << "record";
    std::ofstream(meta / directory / "deeper" / "file") << "file";
  }
  // A removal that followed this link would delete kept.txt as well.
  fs::create_directory_symlink(outside, meta / "users" / "link");
  const fs::path reference = tmp_ / "ref.snap_dir";
  fs::create_directories(reference / "users");
  std::ofstream(reference / "users" / "user@d.txt") << "old record";
  fs::create_directory_symlink(outside, reference / "link");
  module_.reference_snapshot_directory = reference.string();
  complete(false);
  // symlink_status looks at the entry itself, so even a link with a missing target would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(meta)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(reference)));
  EXPECT_EQ(read_file((outside / "kept.txt").string()), "kept");
}

TEST_F(Completion, BaseBackupCommand) {
  module_.options_.base_backup = true;
  complete(false);
  const std::string marker = "close_backup(const bool&): Execute command:";
  const auto at = log_.find(marker);
  // Must stop the test here, because the position is used to cut out the command.
  ASSERT_NE(at, std::string::npos) << log_;
  // Takes the text from behind the marker up to the end of that log line; the length is the
  // position of the line feed less the marker's start and its size.
  const std::string command = log_.substr(at + marker.size(), log_.find('\n', at) - at - marker.size());
  // This command starts in the quoted working directory and not in "/", and names the archive with
  // -F, where appending to a base backup uses -Z.
  EXPECT_EQ(command, "cd '" + tmp_.string() + "' && " + agent() +
                         " -a sha2 -2  -b 16384 -t 104857600 -F arch -M ms -T T9 -s " + escaped(secret()) +
                         " -m " + escaped(meta()) + " -z None -A 0");
}

}  // namespace
