// The backup hooks of the module object against the stand-in service: the resource and its bounds, the
// data tree's name, the agent's list file, the batch settings, the incremental chain, and a termination
// during the walk. The agent's runs are the end-to-end tests' business.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child.h"
#include "test_support/environment.h"
#include "test_support/handler_support.h"
#include "test_support/log_capture.h"
#include "test_support/tls_support.h"
#include "test_support/walk_support.h"
#include "vk_workmail_module/module.h"

namespace {

namespace fs = boost::filesystem;
using fake_workmail::FaultAction;
using fake_workmail::FaultKnob;

// The tests expect the service's clock to read this; it ends the data tree's name, as in
// d.test_1700000000, and appears in the Timestamp line.
constexpr std::int64_t server_time = 1700000000;
const std::string prepare_error =
    "virtual bool TsModuleVkWorkmail::prepare_resource_before_backup(const bool&): "
    "Exception occurred while preparing the resource ";

fake_workmail::State domain_of(unsigned users) {
  return test_support::generated_domain(users, 1);
}

// The module with the framework's members that the hooks set in reach.
class BackupModule : public TsModuleVkWorkmail {
 public:
  using TsModuleUniversal::backup_made;
  using TsModuleUniversal::defect_flag;
  using TsModuleUniversal::incremental_by_module;
  using TsModuleUniversal::options_;
  using TsModuleUniversal::reference_snapshot_directory;
  using TsModuleVkWorkmail::TsModuleVkWorkmail;
};

// A backup run as the driver makes it: configuration loaded, module parameters read, the meta
// information directory made.
struct BackupRun {
  // The service starts in the initialiser list because the configuration needs its address. The
  // inner block closes the stream so that the text is on disk before load_module_config() reads
  // it. The module parameters are parsed after that, and a test can still change the module's
  // members before it calls prepare().
  BackupRun(fake_workmail::State state, const std::string& resource, const std::string& params = "",
            const std::string& extra_config = "", int backup_type = 1, fake_workmail::Settings settings = {})
      : server(test_support::start_service(std::move(state), std::move(settings))) {
    {
      std::ofstream out(TsModuleVkWorkmail::config_file_path(), std::ios::trunc);
      out << "url " << test_support::target_of(*server)
          << "\ntoken test-token\nmax_message_size 4194304\nthreads_number 2\n"
          << extra_config;
    }
    TsModuleOptions options;
    options.operation = ModuleOperation::backup;
    options.backup_type = backup_type;
    options.resource = resource;
    options.tmp_operation_directory = tmp.path();
    options.archive_name = "arch";
    options.module_params = params;
    module = std::make_unique<BackupModule>(options);
    EXPECT_TRUE(module->load_module_config());
    module->parce_param_string();
    // This directory lies in tmp, so a test that expects in_tmp() to be empty also proves that the
    // hook removed it.
    fs::create_directories(fs::path(module->snapshot_directory_path()) / "leveldb");
  }

  bool prepare() { return module->prepare_resource_before_backup(false); }
  fs::path tree(const std::string& resource = "d.test") const {
    return fs::path(tmp.path()) / (resource + "_" + std::to_string(server_time));
  }
  fs::path list_file() const { return tmp / "arch.tsfd.list"; }
  std::set<std::string> in_tmp() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp.path()))
      names.insert(entry.path().filename().string());
    return names;
  }
  std::size_t users_in_tree(const std::string& resource = "d.test") const {
    const fs::path users = tree(resource) / "users";
    if (!fs::is_directory(users)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(users), fs::directory_iterator()));
  }

  test_support::TempDir tmp;
  std::unique_ptr<fake_workmail::Server> server;
  std::unique_ptr<BackupModule> module;
};

class BackupHooks : public ::testing::Test {
 protected:
  test_support::LogCapture log;
};

TEST(BackupResource, DomainAndBoundsWords) {
  struct Case {
    const char* resource;
    const char* domain;
    const char* bounds;
  };
  // The resource is read as words split by spaces or tabs: the first is the domain, the second the
  // bounds, and what follows is dropped. So the row with blanks around its words still gives
  // d.test and (...-m), and an empty resource gives two empty strings.
  const Case cases[] = {
      {"d.test", "d.test", ""},
      {"d.test (a-m)", "d.test", "(a-m)"},
      {"  d.test \t (...-m)  ", "d.test", "(...-m)"},
      {"d.test (a-m) third words ignored", "d.test", "(a-m)"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    EXPECT_EQ(get_domain_from_resource(c.resource), c.domain);
    EXPECT_EQ(get_bounds_from_resource(c.resource), c.bounds);
  }
}

TEST_F(BackupHooks, PreparationWritesTheFirstTreeAndTheListFileAndReleaseCleansUp) {
  BackupRun run(domain_of(2), "d.test");
  ASSERT_TRUE(run.prepare()) << log.text();
  // The path in this line is followed by " : " and a fixed word, which is why a resource or
  // directory holding that separator is refused in ResourceThatCannotNameTheDataTreeIsRefused.
  EXPECT_EQ(test_support::read_file(run.list_file().string()),
            "TSFD file list:\n   " + run.tree().string() + " : vk_workmail\n");
  EXPECT_EQ(test_support::read_file((run.tree() / "domain" / "Domain.info").string()), "d.test");
  EXPECT_EQ(run.users_in_tree(), 2u);
  EXPECT_TRUE(fs::is_regular_file(fs::path(run.module->snapshot_directory_path()) / "info.json"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(run.module->snapshot_directory_path()) / "users.txt"));
  EXPECT_FALSE(run.module->incremental_by_module);
  EXPECT_EQ(log.count("Info", "Bounds not set. Will backup all emails from the domain."), 1);
  EXPECT_EQ(log.count("Info", "Timestamp: " + std::to_string(server_time)), 1);

  // After the agent's run the snapshot directory stays for the snapshot; after a failed one it goes too.
  run.module->backup_made = true;
  EXPECT_TRUE(run.module->release_resource_after_backup()) << log.text();
  EXPECT_FALSE(run.module->defect_flag);
  // The data tree and the list file are gone while the snapshot directory is kept. The second
  // call, with backup_made false, shows that release can run again and then takes that directory
  // too.
  EXPECT_EQ(run.in_tmp(), std::set<std::string>{"arch.snap_dir"});
  run.module->backup_made = false;
  EXPECT_TRUE(run.module->release_resource_after_backup()) << log.text();
  EXPECT_TRUE(run.in_tmp().empty());
}

TEST_F(BackupHooks, ResourceBoundsMustBeTheConfiguredOnes) {
  struct Case {
    const char* resource;
    const char* config;
    bool accepted;
    std::string line;
  };
  const std::string mismatch = "void TsModuleVkWorkmail::fill_backup_context(): Bounds from resource ";
  // The bounds word must equal, as text, what the configuration's two options yield, with ... for
  // a side that is not set. The mismatch rows cover both directions: bounds configured but not in
  // the resource, and the reverse. Words after the bounds do not count.
  const Case cases[] = {
      {"d.test (user0001@d.test-user0003@d.test)",
       "left_bound_of_emails user0001@d.test\nright_bound_of_emails user0003@d.test\n", true,
       "Info: Bounds for emails: \"(user0001@d.test-user0003@d.test)\""},
      {"d.test (user0001@d.test-...) more words", "left_bound_of_emails user0001@d.test\n", true,
       "Info: Bounds for emails: \"(user0001@d.test-...)\""},
      {"d.test", "left_bound_of_emails user0001@d.test\n", false,
       mismatch + "\"\" are not equal to bounds from config file \"(user0001@d.test-...)\""},
      {"d.test (user0001@d.test-...)", "", false,
       mismatch + "\"(user0001@d.test-...)\" are not equal to bounds from config file \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    test_support::LogCapture case_log;
    BackupRun run(domain_of(4), c.resource, "", c.config);
    EXPECT_EQ(run.prepare(), c.accepted) << case_log.text();
    EXPECT_TRUE(case_log.contains(c.line)) << case_log.text();
    if (c.accepted) {
      // The tree is named after the whole resource.
      EXPECT_EQ(run.users_in_tree(c.resource),
                c.config == std::string("left_bound_of_emails user0001@d.test\n") ? 3u : 2u);
    } else {
      EXPECT_TRUE(case_log.contains(prepare_error + "\"" + c.resource + "\" for backup: incorrect bounds"));
      // Refused before the service is asked for its time, and nothing is left behind.
      EXPECT_TRUE(run.server->request_log().empty());
      EXPECT_TRUE(run.in_tmp().empty());
    }
  }
}

// The data tree is named after the resource; a name that is not one file name, or that would make the
// agent's list-file line ambiguous, is refused before anything is made.
TEST_F(BackupHooks, ResourceThatCannotNameTheDataTreeIsRefused) {
  struct Case {
    std::string resource;
    std::string tmp_suffix;  // appended to the temporary directory
    std::string config;
  };
  // A slash, . and .. are not plain file names. 245 characters plus the underscore and ten digits
  // of the time make 256, one more than the 255 bytes common file systems allow in a name. The
  // last two rows clash with the list file's separator, once in the resource and once in the
  // directory; the first of them sets matching bounds so that the bounds check is not what refuses
  // it.
  const Case cases[] = {
      {"sub/d.test", "", ""},
      {".", "", ""},
      {"..", "", ""},
      {std::string(245, 'x'), "", ""},
      {"d.test (a-m) : x", "", "left_bound_of_emails a\nright_bound_of_emails m\n"},
      {"d.test", "/odd : dir", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource.substr(0, 20) + c.tmp_suffix);
    test_support::LogCapture case_log;
    BackupRun run(domain_of(1), c.resource, "", c.config);
    if (!c.tmp_suffix.empty()) {
      // The suffix is added after BackupRun made its directories, so the snapshot directory is
      // made again under the new path. The last check looks inside the suffixed directory because
      // tmp itself still holds it.
      run.module->options_.tmp_operation_directory += c.tmp_suffix;
      fs::create_directories(run.module->snapshot_directory_path());
    }
    EXPECT_FALSE(run.prepare());
    EXPECT_EQ(case_log.count("Error", "cannot name a data tree"), 1) << case_log.text();
    EXPECT_EQ(case_log.count("Error",
                             "void TsModuleVkWorkmail::fill_backup_context(): Can't start backup without "
                             "serializing path"),
              1);
    EXPECT_TRUE(run.server->request_log("BackupMailbox/Users").empty());
    if (c.tmp_suffix.empty()) {
      EXPECT_TRUE(run.in_tmp().empty());
    } else {
      EXPECT_TRUE(fs::is_empty(run.module->options_.tmp_operation_directory));
    }
  }
}

TEST_F(BackupHooks, BatchSettingsFromTheModuleParameters) {
  struct Case {
    const char* params;
    std::size_t first_batch;
    std::string warning;  // the text after "parse error: ", empty for none
  };
  // The domain has five users, so the default batch of 100 takes them all, while a count of 2
  // leaves three for later batches. Both yes and y switch the batches on. With them on, zero, a
  // negative number or text that is not wholly decimal, such as 2x, falls back to the default with
  // a warning; with them off the count is ignored, so -3 brings no warning.
  const Case cases[] = {
      {"", 5, ""},
      {"iterative_backup:yes,iterative_users_count:2", 2, ""},
      {"iterative_backup:yes", 5, ""},
      {"iterative_backup:yes,iterative_users_count:0", 5, "incorrect users count for iterative backup: 0"},
      {"iterative_backup:y,iterative_users_count:-1", 5, "incorrect users count for iterative backup: -1"},
      {"iterative_backup:yes,iterative_users_count:many", 5, "not a decimal number: \"many\""},
      {"iterative_backup:yes,iterative_users_count:2x", 5, "not a decimal number: \"2x\""},
      {"iterative_backup:no,iterative_users_count:2", 5, ""},
      {"iterative_users_count:-3", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    test_support::LogCapture case_log;
    BackupRun run(domain_of(5), "d.test", c.params);
    ASSERT_TRUE(run.prepare()) << case_log.text();
    EXPECT_EQ(run.users_in_tree(), c.first_batch);
    EXPECT_EQ(case_log.count("Warning",
                             "Default users count for iterative backup (\"100\") will be used due to the "
                             "parse error: " +
                                 c.warning),
              c.warning.empty() ? 0 : 1)
        << case_log.text();
    EXPECT_EQ(
        case_log.count("Info", "Iterative backup is enabled. Number of users to backup at each iteration: "),
        std::string(c.params).find("iterative_backup:y") == 0 ? 1 : 0);
  }
}

// The walk's threads: the module parameters' number when they set one, else the configuration's; the
// choice and its Info line come once.
TEST_F(BackupHooks, ThreadsFromTheModuleParametersOrTheConfiguration) {
  struct Case {
    const char* params;
    int threads;
    const char* line;
  };
  // The configuration says 2. threads_number counts only beside set_threads_number:yes, and a
  // requested 0 is raised to 1, so the walk has a thread to run on.
  const Case cases[] = {
      {"", 2, "Info: Number of threads (from config file): 2"},
      {"set_threads_number:no,threads_number:3", 2, "Info: Number of threads (from config file): 2"},
      {"set_threads_number:yes,threads_number:3", 3, "Info: Number of threads (from parameters): 3"},
      {"set_threads_number:yes,threads_number:0", 1, "Info: Number of threads (from parameters): 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    test_support::LogCapture case_log;
    BackupRun run(domain_of(1), "d.test", c.params);
    ASSERT_TRUE(run.prepare()) << case_log.text();
    EXPECT_EQ(run.module->get_context()->get_threads_number(), c.threads);
    EXPECT_EQ(case_log.count("Info", "Number of threads ("), 1) << case_log.text();
    EXPECT_TRUE(case_log.contains(c.line)) << case_log.text();
  }
}

// Only an incremental backup continues the chain of a reference snapshot; a full one stays full.
TEST_F(BackupHooks, FullBackupStaysFullWithAReferenceSnapshot) {
  // 1 is the full backup and 2 the incremental one; the reference snapshot is made the same way in
  // both rounds, so the type alone decides the result.
  for (int backup_type : {1, 2}) {
    SCOPED_TRACE(backup_type);
    test_support::LogCapture case_log;
    BackupRun run(domain_of(1), "d.test", "", "", backup_type);
    test_support::TempDir reference;
    // The reference names this run's domain, host and empty bounds, so it can belong to the same
    // chain. Its end_ts of 100 is what an incremental run must go on from.
    test_support::write_file(
        reference / "info.json",
        "{\"domain\":\"d.test\",\"operation\":1,\"start_ts\":0,\"end_ts\":100,\"host\":\"" +
            test_support::target_of(*run.server) +
            "\",\"left_bound_of_emails\":\"\",\"right_bound_of_emails\":\"\"}");
    run.module->reference_snapshot_directory = reference.path();
    // The capture is closed before the ASSERT below: a return in between would leave it open, and
    // GoogleTest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    const bool prepared = run.prepare();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(prepared) << case_log.text();
    EXPECT_EQ(printed.find("SET BACKUP TYPE TO FULL"), std::string::npos);
    const std::string info =
        test_support::read_file((fs::path(run.module->snapshot_directory_path()) / "info.json").string());
    // The number written to info.json is the operation, not the backup type: type 1 gives 1, type
    // 2 gives 3.
    EXPECT_NE(info.find(backup_type == 1 ? "\"operation\":1" : "\"operation\":3"), std::string::npos) << info;
    EXPECT_EQ(run.module->incremental_by_module, backup_type == 2);
    EXPECT_EQ(run.module->options_.backup_type, backup_type);
    const auto listed = run.server->request_log("Profiles/List");
    // The size is asserted before listed[0] is read. An incremental run asks once for the profiles
    // changed after 100, the reference's end_ts; a full run does not make this call.
    ASSERT_EQ(listed.size(), backup_type == 2 ? 1u : 0u);
    if (backup_type == 2) {
      EXPECT_EQ(listed[0].fields.at("changed_after"), "100");
    }
  }
}

// A termination while the first walk fetches letters: the walk's calls end, the hook comes back only to be
// held, the files go, and no further batch starts.
TEST_F(BackupHooks, TerminationDuringTheWalkStopsItAndRemovesTheFiles) {
  BackupRun run(domain_of(4), "d.test", "iterative_backup:yes,iterative_users_count:2");
  // The delay is ten minutes, far longer than the test should take, so the walk has to be
  // cancelled to end in time. With two threads and batches of two, the first batch's users are
  // held while two more remain.
  FaultKnob hold{"BackupMailbox/FullBackup", "", FaultAction::delay_after, 1};
  hold.delay_ms = 600000;
  run.server->add_fault(hold);
  bool prepared = true;
  // prepared is written by this thread and read after join(), so it needs no lock.
  std::thread main_thread([&] { prepared = run.prepare(); });
  // Waits until both users of the first batch have asked for their mailbox structure, so that the
  // termination meets a walk in progress. The result is asserted after join(), because leaving the
  // test with a joinable std::thread would end the process.
  const bool in_flight = test_support::eventually(
      [&] { return run.server->request_log("BackupMailbox/MailboxStructure").size() == 2; });
  const bool agreed = run.module->on_terminate();
  main_thread.join();
  ASSERT_TRUE(in_flight);
  EXPECT_TRUE(agreed);
  EXPECT_FALSE(prepared);
  EXPECT_TRUE(run.in_tmp().empty());
  EXPECT_TRUE(run.server->request_log("CommonBooks/Dump").empty());

  const std::size_t requests = run.server->request_log().size();
  EXPECT_FALSE(run.module->release_resource_after_backup());
  EXPECT_EQ(run.server->request_log().size(), requests);
  EXPECT_TRUE(run.in_tmp().empty());
}

TEST_F(BackupHooks, TerminationBeforeThePreparationLetsNoHookStart) {
  BackupRun run(domain_of(1), "d.test");
  // With the termination first, the hook returns false without a request; the snapshot directory
  // that BackupRun made is gone as well.
  EXPECT_TRUE(run.module->on_terminate());
  EXPECT_FALSE(run.prepare());
  EXPECT_TRUE(run.in_tmp().empty());
  EXPECT_TRUE(run.server->request_log().empty());
}

}  // namespace
