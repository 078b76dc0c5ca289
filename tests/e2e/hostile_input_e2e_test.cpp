// Hostile input against the real executable: each case ends in a clear Error line and its exit code,
// without waiting for a writer and without writing outside the installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "module_framework/resource_lock.h"
#include "test_support/module_process.h"

namespace {

namespace fs = boost::filesystem;

// Only the last case of the table writes this value, into the configuration. Each case still
// checks that neither the output nor the log shows it.
constexpr const char* token = "hostile-SECRET-token-7";

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"etc", "log", "var/tasks"}) fs::create_directories(root_ + "/" + sub);
    fs::create_directories(tmp_);
  }

  // Opening a FIFO for reading normally blocks until a writer comes, and no test here provides
  // one, so a module that opened it without a check would hang. mkfifo fails on a path that exists
  // and makes no parent directories.
  void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The environment variable points the module at this test's own root, so its configuration, log,
  // task and lock files stay inside the temporary directory.
  e2e::RunResult run(const std::vector<std::string>& arguments) {
    return e2e::run_program(VK_WORKMAIL_MODULE_PATH, arguments, {{"VODUVUVA_ROOT", root_}});
  }

  // Must stay the first member: the initializers of the paths below call work_.path(), and members
  // are initialized in the order of their declaration.
  test_support::TempDir work_;
  const std::string root_ = work_.path() + "/root";
  const std::string tmp_ = work_.path() + "/task";
  const std::string config_ = root_ + "/etc/vu_zoreri_ro_zorazede.conf";
};

TEST_F(HostileInput, EndsWithAnErrorLineAndItsExitCode) {
  const std::string list = work_.path() + "/list.json";
  // The 42 after -T selects the task files that the cases prepare, task_secret_42 and
  // module_specials_42.
  const std::vector<std::string> backup_list = {"-B",   list, "-d",    tmp_, "-n",
                                                "arch", "-m", "media", "-T", "42"};
  const std::vector<std::string> backup = {"-b",   "mail.example", "-d",    tmp_, "-n",
                                           "arch", "-m",           "media", "-T", "42"};
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> arguments;
    int exit_code;
    std::string error;  // a piece of standard error
  };
  const std::vector<Case> cases = {
      {"option word with a placeholder",
       [] {},
       {"-%original_token%"},
       14,
       "unrecognised option '-%original_token%'"},
      {"option value with a placeholder",
       [] {},
       {"-p", "%value%", "-t"},
       14,
       "the argument ('%value%') for option '--parallelism' is invalid"},
      {"resource list nested 100000 levels", [&] { write(list, std::string(100000, '[')); }, backup_list, 14,
       "json parser error: nesting deeper than 32 levels"},
      {"resource list that is a FIFO", [&] { make_fifo(list); }, backup_list, 14,
       "json parser error: cannot open file: not a regular file"},
      {"module configuration that is a FIFO",
       [&] { make_fifo(config_); },
       {"-t"},
       2,
       "Can't open config file: " + config_ + ", error: not a regular file"},
      {"task secret that is a FIFO", [&] { make_fifo(root_ + "/var/tasks/task_secret_42"); }, backup, 14,
       "can't open task secret file: " + root_ + "/var/tasks//task_secret_42: not a regular file"},
      {"module specials that are a FIFO",
       [&] {
         // A readable secret takes the run past the failure of the previous case, so that the FIFO
         // in place of the specials is what ends it.
         write(root_ + "/var/tasks/task_secret_42", "secret\n");
         make_fifo(root_ + "/var/tasks/module_specials_42");
       },
       backup, 14,
       "can't open module specials: " + root_ + "/var/tasks/module_specials_42: not a regular file"},
      {"token written without the blank",
       [&] { write(config_, std::string("url localhost:1\ntoken=") + token + "\n"); },
       {"-t"},
       2,
       "Unrecognized definition in the config file: 2, ******"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share these paths. A FIFO left as the configuration would end later runs with 2,
    // and the list written for the nesting case would make the next case's mkfifo fail.
    fs::remove_all(work_.path() + "/list.json");
    fs::remove_all(config_);
    fs::remove_all(root_ + "/var/tasks");
    // make_fifo needs this directory to exist, whereas write would create it.
    fs::create_directories(root_ + "/var/tasks");
    c.prepare();
    const auto result = run(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    EXPECT_TRUE(contains(result.err, "Error: ")) << result.err;
    EXPECT_TRUE(contains(result.err, c.error)) << result.err;
    EXPECT_FALSE(contains(result.out + result.err, token));
    EXPECT_FALSE(contains(e2e::read_file(root_ + "/log/vu_zoreri_ro_zorazede.log"), token));
  }
}

// A lock file that is a dangling symbolic link: the run is refused with 2 and the link's target is not
// made outside the lock directory.
TEST_F(HostileInput, DanglingLinkInPlaceOfTheLockFile) {
  write(root_ + "/var/tasks/task_secret_42", "secret\n");
  const std::string lock_directory = root_ + "/var/voduvuva-modules";
  fs::create_directories(lock_directory);
  // The name comes from the module's own function and the same resource as -b below, so the link
  // lies exactly where the run looks for its lock.
  const std::string lock =
      lock_directory + "/" + resource_file_lock::make_lock_name("vu_zoreri_ro_zorazede", "mail.example");
  // Never created here, so the link dangles: an open that creates files and follows links would
  // make this file.
  const std::string outside = work_.path() + "/outside";
  fs::create_symlink(outside, lock);
  const auto result = run({"-b", "mail.example", "-d", tmp_, "-n", "arch", "-m", "media", "-T", "42"});
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  EXPECT_TRUE(contains(result.err, "is a symbolic link: refused")) << result.err;
  EXPECT_FALSE(fs::exists(outside));
  // is_symlink looks at the link itself, so it holds although the target is absent, and shows that
  // the refused run neither removed nor replaced the link.
  EXPECT_TRUE(fs::is_symlink(lock));
}

}  // namespace
