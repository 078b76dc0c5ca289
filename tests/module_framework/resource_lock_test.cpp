// The resource lock between processes: the lock file's name and place, the guard, the key of a restore,
// and a link in place of the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "framework_test_support.h"
#include "helper_process.h"
#include "module_framework/resource_lock_guard.h"
#include "test_support/log_capture.h"
#include "ts_include/ts_machine_crypt.h"

namespace fs = boost::filesystem;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ResourceLock : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    boost::system::error_code error;
    fs::remove_all(ts_paths::lock_dir(), error);
  }
  // The lock name as openssl computes it: HMAC-SHA-256 of module + resource under the system's key,
  // its bytes from the last to the first, the first eight digits.
  std::string openssl_lock_name(const std::string& module, const std::string& resource) {
    std::string output;
    EXPECT_EQ(
        run_command("printf '%s' " + shell_quoted(module + resource) + " | openssl dgst -sha256 -hmac " +
                        shell_quoted(voduvuva_common::derivation_key()),
                    &output),
        0);
    std::string digest = output.substr(output.rfind(' ') + 1);
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
    EXPECT_EQ(digest.size(), 64u) << output;
    std::string reversed;
    for (std::size_t i = digest.size(); i >= 2; i -= 2) reversed += digest.substr(i - 2, 2);
    return "Voduvuva_MOD_mutex_" + reversed.substr(0, 8);
  }
  std::vector<std::string> lock_files() {
    std::vector<std::string> names;
    if (!fs::exists(ts_paths::lock_dir())) return names;
    for (const auto& entry : fs::directory_iterator(ts_paths::lock_dir()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string log_path(const std::string& name) { return path(name + ".log"); }
  // Whether the backup of resource "r" by program "prog" takes the lock; its holder owns it just then.
  bool backup_lock_taken() {
    TsModuleOptions options;
    options.module_name = "prog";
    options.resource = "r";
    options.operation = ModuleOperation::backup;
    TestModule module(options);
    resource_lock_guard holder;
    const bool taken = module.lock_resource(holder);
    EXPECT_EQ(holder.owns(), taken);
    return taken;
  }
};

TEST_F(ResourceLock, NameMatchesTheReversedKeyedDigest) {
  struct Case {
    std::string module;
    std::string resource;
  };
  const std::vector<Case> cases = {{"vu_zoreri_ro_zorazede", "mail.example"},
                                   {"vu_zoreri_ro_zorazede", "mail.example (a@x-...)"},
                                   {"other_module", "mail.example"},
                                   {"m", "it's \"quoted\" $x"}};
  for (const Case& c : cases) {
    const std::string name = resource_file_lock::make_lock_name(c.module, c.resource);
    EXPECT_EQ(name, openssl_lock_name(c.module, c.resource)) << c.module << " " << c.resource;
    EXPECT_EQ(name.size(), 27u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 19), std::string::npos);
  }
  EXPECT_EQ(resource_file_lock::make_lock_name("ab", "c"), resource_file_lock::make_lock_name("a", "bc"));
  EXPECT_NE(resource_file_lock::make_lock_name("a", "x"), resource_file_lock::make_lock_name("b", "x"));
}

TEST_F(ResourceLock, FileIsMadeInTheLockDirectoryAndRemovedByTheLastHolder) {
  const std::string expected = openssl_lock_name("module", "res");
  {
    resource_file_lock lock("module", "res");
    EXPECT_EQ(lock.lock_path(), fs::path(ts_paths::lock_dir()) / expected);
    EXPECT_EQ(lock_files(), std::vector<std::string>{expected});
    EXPECT_TRUE(lock.try_lock());
    // The same process may take it again.
    EXPECT_TRUE(lock.try_lock());
  }
  EXPECT_TRUE(lock_files().empty());
  // An existing file is used as it is.
  write_file(ts_paths::lock_dir() + "/" + expected, "kept");
  {
    test_support::LogCapture log;
    resource_file_lock lock("module", "res");
    EXPECT_EQ(read_file(lock.lock_path().string()), "kept");
  }
  // Empty and moved-from objects touch no file.
  test_support::LogCapture log;
  {
    resource_file_lock empty;
    resource_file_lock moved(std::move(empty));
  }
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

// The lock files stay with the module: a child (the agent, any program of the run) inherits no
// descriptor of a lock, whether the lock is only opened or taken.
TEST_F(ResourceLock, AChildInheritsNoLockFileDescriptor) {
  resource_file_lock opened("module", "opened");
  resource_file_lock taken("module", "taken");
  ASSERT_TRUE(taken.try_lock());
  std::string targets;
  // The glob's own descriptor of the listing is gone when its turn comes: readlink's failure is no matter.
  ASSERT_EQ(run_command("for f in /proc/$$/fd/*; do readlink \"$f\"; done; true", &targets), 0);
  EXPECT_THAT(targets, Not(HasSubstr(ts_paths::lock_dir()))) << targets;
  EXPECT_THAT(targets, HasSubstr("pipe:")) << "the listing reads the child's own descriptors";
}

TEST_F(ResourceLock, GuardModes) {
  resource_file_lock lock("module", "guarded");
  {
    resource_lock_guard deferred(lock, boost::interprocess::defer_lock);
    EXPECT_FALSE(deferred.owns());
    resource_lock_guard tried(lock, boost::interprocess::try_to_lock);
    EXPECT_TRUE(tried.owns());
    resource_lock_guard moved(std::move(tried));
    EXPECT_TRUE(moved.owns());
    EXPECT_FALSE(tried.owns());
    EXPECT_EQ(moved.owner(), &lock);
    resource_lock_guard blocking(lock);
    EXPECT_TRUE(blocking.owns());
  }
  resource_lock_guard empty;
  EXPECT_FALSE(empty.owns());
  EXPECT_EQ(empty.mutex(), nullptr);
}

TEST_F(ResourceLock, SecondProcessIsRefusedUntilTheFirstEnds) {
  HelperProcess first({"lock", log_path("first"), "/opt/x/test_module", "res 1"});
  ASSERT_TRUE(first.read_until("LOCKED", false));
  const std::vector<std::string> files = lock_files();
  EXPECT_EQ(files, std::vector<std::string>{openssl_lock_name("test_module", "res 1")});

  HelperProcess second({"lock", log_path("second"), "/other/path/test_module", "res 1"});
  const int refused = second.wait().status;
  ASSERT_TRUE(WIFEXITED(refused));
  EXPECT_EQ(WEXITSTATUS(refused), 2);
  EXPECT_NE(read_file(log_path("second")).find("Error: resource \"res 1\" is busy by another process!"),
            std::string::npos)
      << read_file(log_path("second"));
  EXPECT_EQ(lock_files(), files) << "a refused process leaves the file";

  // Another program name is another lock.
  HelperProcess other({"lock", log_path("other"), "/opt/x/other_module", "res 1"});
  ASSERT_TRUE(other.read_until("LOCKED", false));
  other.close_input();
  EXPECT_EQ(WEXITSTATUS(other.wait().status), 0);

  first.close_input();
  EXPECT_EQ(WEXITSTATUS(first.wait().status), 0);
  EXPECT_TRUE(lock_files().empty());

  HelperProcess third({"lock", log_path("third"), "test_module", "res 1"});
  ASSERT_TRUE(third.read_until("LOCKED", false));
  third.close_input();
  EXPECT_EQ(WEXITSTATUS(third.wait().status), 0);
}

// A peer that locks the file through boost's interprocess file lock (another module) and the module
// exclude each other, whichever holds the lock first.
TEST_F(ResourceLock, PeerLockingThroughBoostsFileLockAndTheModuleExcludeEachOther) {
  resource_file_lock lock("prog", "r");
  const std::string lock_file = lock.lock_path().string();
  ASSERT_TRUE(lock.try_lock());
  HelperProcess refused({"peer-lock", log_path("refused"), lock_file});
  // A peer that took the lock all the same would end at once with 0.
  refused.close_input();
  EXPECT_EQ(WEXITSTATUS(refused.wait().status), 2);

  lock.unlock();
  HelperProcess peer({"peer-lock", log_path("peer"), lock_file});
  ASSERT_TRUE(peer.read_until("LOCKED", false));
  EXPECT_FALSE(lock.try_lock());
  {
    test_support::LogCapture log;
    EXPECT_FALSE(backup_lock_taken());
    EXPECT_EQ(log.texts("Error"), std::vector<std::string>{"resource \"r\" is busy by another process!"})
        << log.all();
  }
  peer.close_input();
  EXPECT_EQ(WEXITSTATUS(peer.wait().status), 0);
  EXPECT_TRUE(lock.try_lock());
  EXPECT_TRUE(backup_lock_taken());
}

TEST_F(ResourceLock, LockOnARemovedFileIsTakenAgainOnTheFileAtThePath) {
  // A process opened the lock file, and the last holder removed it before this process locked it.
  resource_file_lock lock("test_module", "raced");
  fs::remove(lock.lock_path());
  ASSERT_TRUE(lock.try_lock());
  ASSERT_TRUE(fs::exists(lock.lock_path()));
  // The lock is on the file that others find at the path.
  HelperProcess other({"lock", log_path("other"), "test_module", "raced"});
  EXPECT_EQ(WEXITSTATUS(other.wait().status), 2);

  // The same when the file was replaced by another one.
  resource_file_lock replaced("test_module", "replaced");
  fs::remove(replaced.lock_path());
  write_file(replaced.lock_path().string(), "");
  ASSERT_TRUE(replaced.try_lock());
  HelperProcess again({"lock", log_path("again"), "test_module", "replaced"});
  EXPECT_EQ(WEXITSTATUS(again.wait().status), 2);
}

TEST_F(ResourceLock, KeyIsTheRecordIdForRestoreAndApplyReplica) {
  struct Case {
    int operation;
    std::string key;
  };
  for (const Case& c :
       {Case{ModuleOperation::backup, "domain.example"},
        Case{ModuleOperation::create_replica, "domain.example"}, Case{ModuleOperation::restore, "rec-5"},
        Case{ModuleOperation::apply_replica, "rec-5"}}) {
    TsModuleOptions options;
    options.module_name = "/usr/bin/prog";
    options.operation = c.operation;
    options.resource = "domain.example";
    options.record_id = "rec-5";
    TestModule module(options);
    resource_lock_guard holder;
    test_support::LogCapture log;
    ASSERT_TRUE(module.lock_resource(holder));
    EXPECT_TRUE(holder.owns());
    EXPECT_EQ(module.resource_locker.module(), "prog");
    EXPECT_EQ(module.resource_locker.resource(), c.key);
    EXPECT_EQ(module.resource_locker.lock_path().filename().string(), openssl_lock_name("prog", c.key));
    EXPECT_TRUE(log.contains("resource \"" + c.key + "\" locked."));
  }
}

TEST_F(ResourceLock, ChangeOfBothHalvesOfThePairIsLogged) {
  TsModuleOptions options;
  options.module_name = "/usr/bin/first";
  TestModule module(options);
  ASSERT_TRUE(module.reassign_resource_locker("one"));
  test_support::LogCapture log;
  module.options_.module_name = "/usr/bin/second";
  ASSERT_TRUE(module.reassign_resource_locker("two"));
  EXPECT_EQ(log.texts("Warning"),
            std::vector<std::string>{"lock resource changes for [ module, resource ] pair { "
                                     "\"first\", \"one\" } -> { \"second\", \"two\" }!"});
  log.clear();
  ASSERT_TRUE(module.reassign_resource_locker("three"));
  EXPECT_TRUE(log.texts("Warning").empty());
}

// A symbolic link at the lock file's path is never followed: nothing is made or locked outside the lock
// directory, and the reassignment fails with an Error line (the run ends with 2).
TEST_F(ResourceLock, SymbolicLinkInPlaceOfTheLockFileIsRefused) {
  const std::string outside = path("outside");
  write_file(path("existing"), "kept");
  struct Case {
    const char* name;
    std::string target;
  };
  for (const Case& c : {Case{"dangling", outside}, Case{"to a file", path("existing")}}) {
    SCOPED_TRACE(c.name);
    const fs::path lock_path =
        resource_file_lock::lock_file_path(resource_file_lock::make_lock_name("prog", "r"));
    fs::create_directories(lock_path.parent_path());
    fs::create_symlink(c.target, lock_path);
    test_support::LogCapture log;
    EXPECT_FALSE(backup_lock_taken());
    EXPECT_TRUE(log.contains("is a symbolic link: refused")) << log.all();
    EXPECT_TRUE(log.contains("\"r\" resource locking failed (lock file is a symbolic link)!")) << log.all();
    EXPECT_FALSE(fs::exists(outside)) << "the link's target is not made";
    EXPECT_EQ(read_file(path("existing")), "kept");
    EXPECT_TRUE(fs::is_symlink(lock_path));
    fs::remove(lock_path);
  }
}

TEST_F(ResourceLock, UnmakeableLockDirectoryFailsTheReassignment) {
  // The lock directory's place is taken by a file.
  fs::create_directories(fs::path(ts_paths::lock_dir()).parent_path());
  write_file(ts_paths::lock_dir(), "not a directory");
  test_support::LogCapture log;
  EXPECT_FALSE(backup_lock_taken());
  EXPECT_TRUE(
      log.contains("bool TsModuleUniversal::reassign_resource_locker(const string&): \"r\" resource locking "
                   "failed ("))
      << log.all();
  fs::remove(ts_paths::lock_dir());
}

}  // namespace
