// init and run: the queries, the order of the hooks on the task paths and the exit codes, with the
// recording agent in place of the transfer agent.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "recording_agent.h"
#include "test_module.h"
#include "test_support/log_capture.h"

namespace fs = boost::filesystem;

namespace {

using namespace recording_agent;

// Runs the module's run() with standard output captured.
unsigned int run_captured(TsModuleUniversal& module, std::string* out = nullptr) {
  // Capturing must be ended before the result is used, or the output of the test itself would be
  // swallowed as well. The text is handed over only if the caller asked for it.
  testing::internal::CaptureStdout();
  const unsigned int code = module.run();
  const std::string text = testing::internal::GetCapturedStdout();
  if (out != nullptr) *out = text;
  return code;
}

TEST(Driver, Queries) {
  // One query: set prepares the module, code is the exit code of run(), and calls lists the hooks
  // in order. An empty error means the log isn't checked, not that it has to be empty.
  struct Case {
    std::string name;
    std::function<void(TestModule&)> set;
    unsigned int code;
    std::vector<std::string> calls;
    std::string error;
  };
  // Makes a setter for cases that need nothing but an operation code. The code is captured by
  // value because the setter is called long after this lambda's parameter is gone.
  const auto operation = [](int code) { return [code](TestModule& m) { m.options_.operation = code; }; };
  // Capability queries are answered from the options alone and call no hook, whereas client checks
  // and listings load the configuration first. A missing capability has an exit code of its own: 3
  // for the backup type, 15 for deduplication, 16 for archiving.
  const std::vector<Case> cases = {
      {"no operation", operation(0), 1, {}, ""},
      {"unassigned code", operation(23), 1, {}, ""},
      {"full backup supported", operation(6), 0, {}, ""},
      {"incremental not supported",
       [](TestModule& m) {
         // Operation 6 asks about the backup type in backup_type. Types 2 and 3 each need support
         // to be declared; with neither option set, the answer is 3 and an error that names the
         // module.
         m.options_.operation = 6;
         m.options_.backup_type = 2;
         m.options_.module_name = "/opt/prog";
       },
       3,
       {},
       ": incremental backup is not supported by module /opt/prog"},
      {"incremental supported",
       [](TestModule& m) {
         m.options_.operation = 6;
         m.options_.backup_type = 2;
         m.options_.supports_incremental = true;
       },
       0,
       {},
       ""},
      {"differential not supported",
       [](TestModule& m) {
         m.options_.operation = 6;
         m.options_.backup_type = 3;
         m.options_.module_name = "/opt/prog";
       },
       3,
       {},
       ": differential backup is not supported by module /opt/prog"},
      {"no deduplication", operation(7), 15, {}, ""},
      {"deduplication",
       [](TestModule& m) {
         m.options_.operation = 7;
         m.options_.supports_deduplication = true;
       },
       0,
       {},
       ""},
      {"no archiving", operation(8), 16, {}, ""},
      {"no autonomous mode", operation(17), 14, {}, ""},
      {"restore supported", operation(25), 0, {}, ""},
      {"check client",
       [](TestModule& m) {
         m.options_.operation = 1;
         // The hook's own number becomes the exit code, so 9 has to come back unchanged.
         m.check_client_result = 9;
       },
       9,
       {"load_module_config", "check_client"},
       ""},
      {"check client without configuration",
       [](TestModule& m) {
         m.options_.operation = 1;
         // A configuration that can't be loaded ends the run with 2, and check_client isn't called
         // at all.
         m.config_result = false;
       },
       2,
       {"load_module_config"},
       "Unable to load configuration from config file."},
      {"listing", operation(3), 0, {"load_module_config", "list_all_resources"}, ""},
      {"listing with headers",
       operation(4),
       0,
       {"load_module_config", "list_all_resources_with_headers"},
       ""},
      {"headers", operation(5), 0, {"load_module_config", "print_list_headers"}, ""},
      {"backup options", operation(16), 0, {"show_backup_options"}, ""},
      {"restore options", operation(19), 0, {}, ""},
      {"backup parameters", operation(20), 0, {}, ""},
      {"esign needed for verify",
       [](TestModule& m) {
         m.options_.operation = 22;
         // need_esign turns operations 22 and 9 into questions: 22 is answered with 0 and 9 with
         // 14, without a hook. With the option unset, the same codes load the configuration and do
         // their usual work.
         m.options_.need_esign = true;
       },
       0,
       {},
       ""},
      {"esign not needed for backup",
       [](TestModule& m) {
         m.options_.operation = 9;
         m.options_.need_esign = true;
       },
       14,
       {},
       ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A new module per case, since calls and options would otherwise build up from one query to
    // the next.
    TestModule module;
    test.set(module);
    test_support::LogCapture log;
    std::string out;
    EXPECT_EQ(run_captured(module, &out), test.code);
    EXPECT_EQ(module.calls, test.calls);
    // The process id line belongs to the task paths; a caller that reads a query's output must not
    // find it there.
    EXPECT_FALSE(contains(out, "MODULE PID:"));
    if (!test.error.empty()) {
      // Compares the whole list, so a second error line would fail the case as well.
      EXPECT_EQ(log.texts("Error"), std::vector<std::string>{test.error});
    }
  }
}

TEST(Driver, VersionLine) {
  TestModule module;
  module.options_.operation = 15;
  std::string out;
  EXPECT_EQ(run_captured(module, &out), 0u);
  // The output is compared whole, so any extra line printed around the version would fail the
  // test.
  EXPECT_EQ(out, "2.7.0\n");
}

TEST(Driver, InitParsesAndInstallsTheSignalGuard) {
  TestModule module;
  std::string program = "/opt/prog";
  std::string option = "-V";
  // init takes char**, so the words live in modifiable strings. The closing nullptr follows the
  // usual argv convention and isn't counted in the 2.
  char* argv[] = {program.data(), option.data(), nullptr};
  EXPECT_TRUE(module.init(2, argv));
  EXPECT_NE(module.signal_guard, nullptr);
  EXPECT_EQ(module.options_.operation, 15);
}

TEST(Driver, InitFailsWithoutTheTaskSecret) {
  TestModule module;
  std::vector<std::string> words = {"/opt/prog", "-1", "-b", "res", "-d", "/tmp",
                                    "-n",        "a",  "-m", "ms",  "-T", "missing"};
  // Holds pointers into the strings of words, so words must not grow or change once this is
  // filled. The count passed to init comes from words and leaves out the final nullptr.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  test_support::LogCapture log;
  // The arguments themselves form a backup command; what fails is loading the storage information
  // for task "missing". init reports that by returning false with a log line.
  EXPECT_FALSE(module.init(static_cast<int>(words.size()), argv.data()));
  EXPECT_TRUE(
      log.contains("bool TsModuleUniversal::init(int, char**): Can't load cliend defined storages info"))
      << log.all();
}

// Adds two input files to the recording agent's fixture: a restriction list that names the
// resource "res", and a small file used as the stored meta-information for restores.
class DriverPaths : public RecordingAgentTest {
 protected:
  void SetUp() override {
    RecordingAgentTest::SetUp();
    restrictions_ = (tmp_ / "restrictions").string();
    // The unnamed stream is closed at the end of the statement, so the text is on disk before a
    // module reads it. The same goes for the meta file below.
    std::ofstream(restrictions_) << "res\n";
    meta_ = (tmp_ / "stored.meta").string();
    std::ofstream(meta_) << "meta";
  }
  std::string restrictions_;
  std::string meta_;
};

TEST_F(DriverPaths, BackupRestrictions) {
  struct Case {
    int operation;
    std::string error;
  };
  // The three operations end with the same code, 11, but each words its error differently.
  // Operation 10 takes its names from the resource list, where "other" passes and "res" is the one
  // refused.
  const std::vector<Case> cases = {
      {9, "Backup module: Unable to backup this resource \"res\". Local restriction."},
      {12,
       "unsigned int TsModuleUniversal::run(): Backup module: Unable to backup this resource \"res\" due to "
       "the "
       "local restriction."},
      {10,
       "bool ResourceList::check_local_restrictions(const std::vector<std::__cxx11::basic_string<char> >&) "
       "const: "
       "Unable to backup this resource from ResourceList: 'res'. Local restriction"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.operation);
    TestModule module;
    // Starts from the options the fixture has prepared for the recording agent and changes only
    // what the case is about.
    module.options_ = module_.options_;
    module.options_.operation = test.operation;
    module.options_.local_restrictions = true;
    module.options_.restriction_list_file = restrictions_;
    module.options_.resource_list.resources = {"other", "res"};
    test_support::LogCapture log;
    std::string out;
    EXPECT_EQ(run_captured(module, &out), 11u);
    EXPECT_EQ(log.texts("Error"), std::vector<std::string>{test.error});
    // Only the configuration was loaded: the refusal comes before the resource is prepared, so
    // there is nothing to release either.
    EXPECT_EQ(module.calls, std::vector<std::string>{"load_module_config"});
    EXPECT_TRUE(contains(out, "MODULE PID:"));
    // The meta-information directories were made before the check.
    EXPECT_TRUE(fs::is_directory(module.leveldb_directory_path()));
  }
}

TEST_F(DriverPaths, BackupWithAnExistingMetaDirectory) {
  // A directory left by an earlier run must not stop the backup, so it is made in advance.
  fs::create_directories(module_.leveldb_directory_path());
  module_.options_.operation = 9;
  test_support::LogCapture log;
  std::string out;
  EXPECT_EQ(run_captured(module_, &out), 0u) << log.all();
  // The order is the contract: the resource is checked, then prepared, and released at the end.
  // The false passed to the prepare hook says that this is not a replica.
  EXPECT_EQ(module_.calls, (std::vector<std::string>{"load_module_config", "resource_exists",
                                                     "prepare_resource_before_backup(false)",
                                                     "release_resource_after_backup"}));
  EXPECT_TRUE(contains(out, "MAIN ARCHIVE FILENAME:"));
}

// An incremental or differential backup without a reference snapshot could only be refused by the
// agent's command line, after the module fetched the whole resource: it is refused before the first hook
// and before anything is made in the temporary directory. A module that makes the backup incremental
// itself needs no reference.
TEST_F(DriverPaths, BackupThatNeedsAReferenceSnapshotIsRefusedWithoutOne) {
  struct Case {
    int backup_type;
    bool by_module;
    unsigned int code;
  };
  // Both types are refused with 6 when no reference is given. Type 2 passes once the module says
  // it makes the backup incremental itself.
  for (const Case& c : {Case{2, false, 6u}, Case{3, false, 6u}, Case{2, true, 0u}}) {
    SCOPED_TRACE(std::to_string(c.backup_type) + (c.by_module ? " by the module" : ""));
    TestModule module;
    module.options_ = module_.options_;
    module.options_.operation = 9;
    module.options_.backup_type = c.backup_type;
    module.incremental_by_module = c.by_module;
    test_support::LogCapture log;
    EXPECT_EQ(run_captured(module), c.code) << log.all();
    // The checks that follow describe a refusal and don't hold for the case that completes.
    if (c.code == 0u) continue;
    EXPECT_EQ(
        log.texts("Error"),
        std::vector<std::string>{"bool TsModuleUniversal::make_backup_cmd_common(std::__cxx11::string&): "
                                 "you must define reference snapshot name (-s option)"});
    EXPECT_EQ(module.calls, std::vector<std::string>{"load_module_config"});
    EXPECT_FALSE(fs::exists(module.snapshot_directory_path()));
    // The recording agent writes its arguments to this file, so its absence shows that the agent
    // was never started.
    EXPECT_FALSE(fs::exists(args_file()));
  }
}

TEST_F(DriverPaths, Restore) {
  // change adjusts the module, agent_exit is the agent's exit code, and code is what run() must
  // return. The last field tells whether the directory rec.rest is still there afterwards.
  struct Case {
    std::string name;
    std::function<void(TestModule&)> change;
    std::string agent_exit;
    unsigned int code;
    std::vector<std::string> calls;
    bool restore_directory_kept;
  };
  // The hooks of a restore that gets past the agent. after_restore is called even when the agent
  // exits with an error, so the failing agent cases expect this list too.
  const std::vector<std::string> through_after = {"load_module_config", "before_restore", "after_restore"};
  // Copies the common list and adds to the copy, so the cases can't affect each other.
  auto with = [&](std::vector<std::string> more) {
    auto calls = through_after;
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  };
  // Agent codes are translated: 0 and 100 come back as they are, 2 becomes 22 and 1 becomes 7. A
  // hook that returns false also gives 7 and stops the hooks after it. The directory is kept if
  // the data still has to be used, and removed after a deployment or a failure.
  const std::vector<Case> cases = {
      {"restored", [](TestModule&) {}, "0", 0, through_after, true},
      {"last", [](TestModule& m) { m.last = true; }, "0", 0, with({"before_deployment", "deployment(false)"}),
       false},
      {"last without deployment",
       [](TestModule& m) {
         m.last = true;
         // before_deployment still runs; only the deployment itself is skipped, so the restored
         // files stay in rec.rest.
         m.without_deployment_restore = true;
       },
       "0", 0, with({"before_deployment"}), true},
      {"defect", [](TestModule&) {}, "100", 100, through_after, true},
      {"agent exit 2", [](TestModule&) {}, "2", 22, through_after, false},
      {"agent exit 1", [](TestModule&) {}, "1", 7, through_after, false},
      {"after_restore false", [](TestModule& m) { m.after_restore_result = false; }, "0", 7, through_after,
       false},
      {"before_restore false",
       [](TestModule& m) { m.before_restore_result = false; },
       "0",
       7,
       {"load_module_config", "before_restore"},
       false},
      {"before_deployment false",
       [](TestModule& m) {
         m.last = true;
         m.before_deployment_result = false;
       },
       "0", 7, with({"before_deployment"}), false},
      {"deployment false",
       [](TestModule& m) {
         m.last = true;
         m.deployment_result = false;
       },
       "0", 7, with({"before_deployment", "deployment(false)"}), false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestModule module;
    module.options_ = module_.options_;
    module.options_.operation = 11;
    module.options_.meta_file = meta_;
    test.change(module);
    agent_exit_.set(test.agent_exit);
    test_support::LogCapture log;
    EXPECT_EQ(run_captured(module), test.code) << log.all();
    EXPECT_EQ(module.calls, test.calls);
    EXPECT_EQ(fs::exists(tmp_ / "rec.rest"), test.restore_directory_kept);
    if (test.code == 100) {
      EXPECT_TRUE(log.contains("Please check the task log"));
    }
    // Some cases leave the directory behind. Removing it here keeps the next case from finding it
    // and taking it for its own.
    fs::remove_all(tmp_ / "rec.rest", ignored_);
  }
}

TEST_F(DriverPaths, RestoreWithAMetaFileThatDoesNotUnpack) {
  module_.options_.operation = 11;
  // This file is never written, so unpacking can't succeed. The run ends with 2 before
  // before_restore has a chance to touch the resource.
  module_.options_.meta_file = (tmp_ / "stored.unknown").string();
  test_support::LogCapture log;
  EXPECT_EQ(run_captured(module_), 2u);
  EXPECT_TRUE(log.contains("Unable to unpack snapshot file: \"" + module_.options_.meta_file + "\"."))
      << log.all();
  EXPECT_EQ(module_.calls, std::vector<std::string>{"load_module_config"});
}

// Applying a replica uses the restore hooks and goes on to deployment in the same run, although
// this test doesn't set last. The hook receives true here, where an ordinary restore passes false.
TEST_F(DriverPaths, ApplyReplica) {
  module_.options_.operation = 14;
  module_.options_.meta_file = meta_;
  module_.options_.tmp_operation_directory = (tmp_ / "destination").string();
  test_support::LogCapture log;
  EXPECT_EQ(run_captured(module_), 0u) << log.all();
  EXPECT_EQ(module_.calls, (std::vector<std::string>{"load_module_config", "before_restore", "after_restore",
                                                     "before_deployment", "deployment(true)"}));
  // The arguments are recorded one to a line, so the line feeds on both sides make this match a
  // whole argument and not part of a longer one.
  EXPECT_TRUE(contains(read_file(args_file()), "\n-E\n"));

  // Without -M there is nothing to unpack.
  TestModule without;
  without.options_ = module_.options_;
  // A missing meta file name ends with the same code, 2, as a file that can't be unpacked, and
  // again before the first restore hook.
  without.options_.meta_file.clear();
  EXPECT_EQ(run_captured(without), 2u);
  EXPECT_EQ(without.calls, std::vector<std::string>{"load_module_config"});
}

TEST_F(DriverPaths, ApplyReplicaDefect) {
  module_.options_.operation = 14;
  module_.options_.meta_file = meta_;
  // Code 100 means finished with defects: it is passed on unchanged, and the last warning tells
  // the user that the data may be incomplete.
  agent_exit_.set("100");
  test_support::LogCapture log;
  EXPECT_EQ(run_captured(module_), 100u);
  EXPECT_EQ(
      log.texts("Warning").back(),
      "The work of the module is completed without a guarantee of completeness and consistency of the data");
}

TEST_F(DriverPaths, ClientDefinedStorageOperations) {
  struct Case {
    int operation;
    std::string json;
    unsigned int code;
    std::string error;
  };
  // Operation 21 separates empty content (14) from content that doesn't parse (12). Operation 22
  // gives 12 for empty content, and no error text is checked for it.
  const std::vector<Case> cases = {
      {21, "", 14, "Empty json content"},
      {21, "not json", 12, "unsigned int TsModuleUniversal::run(): can't parse json"},
      {21, "{\"a\": \"cloud@5@bucket/a.tsfd\"}", 0, ""},
      {22, "", 12, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.json);
    TestModule module;
    module.options_.operation = test.operation;
    module.options_.client_defined_storage_json = test.json;
    test_support::LogCapture log;
    std::string out;
    EXPECT_EQ(run_captured(module, &out), test.code);
    EXPECT_EQ(module.calls, std::vector<std::string>{"load_module_config"});
    EXPECT_FALSE(contains(out, "MODULE PID:"));
    if (!test.error.empty()) {
      EXPECT_TRUE(log.contains(test.error)) << log.all();
    }
  }
}

// Lets a test throw from inside a backup hook, at a point where the run is already under way.
class ThrowingModule : public TestModule {
 public:
  // Must be set before run(): calling an empty std::function throws an exception of its own, which
  // would hide the one under test.
  std::function<void()> thrower;
  bool prepare_resource_before_backup(const bool& replica) override {
    // The base version records the call first, so the list shows that the hook was reached even
    // though it never returns normally.
    TestModule::prepare_resource_before_backup(replica);
    thrower();
    return true;
  }
};

TEST_F(DriverPaths, EscapedExceptionsEndWithThirteen) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
    std::string error;
  };
  // A filesystem error is a std::exception too, so it gets its own wording only if it is caught
  // before the general case. The thrown int has no message at all and is reported as unknown.
  const std::vector<Case> cases = {
      {"filesystem error",
       [] {
         throw fs::filesystem_error(
             "gone", fs::path("/x"),
             boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
       },
       "unsigned int TsModuleUniversal::run(): filesystem error: gone"},
      {"std exception", [] { throw std::runtime_error("broken hook"); },
       "unsigned int TsModuleUniversal::run(): error: broken hook"},
      {"anything else", [] { throw 42; }, "unsigned int TsModuleUniversal::run(): error: unknown exception"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ThrowingModule module;
    module.options_ = module_.options_;
    module.options_.operation = 9;
    module.thrower = test.thrower;
    test_support::LogCapture log;
    EXPECT_EQ(run_captured(module), 13u);
    ASSERT_EQ(log.texts("Error").size(), 1u) << log.all();
    // Only the beginning is compared, because a filesystem error adds the path and the system's
    // message after "gone".
    EXPECT_EQ(log.texts("Error").front().rfind(test.error, 0), 0u) << log.all();
    // The prepare hook is the last call: once it throws, release_resource_after_backup isn't
    // called.
    EXPECT_EQ(module.calls.back(), "prepare_resource_before_backup(false)");
  }
}

}  // namespace
