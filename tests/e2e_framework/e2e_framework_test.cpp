// Runs the end-to-end test module as a real process against the stand-in agent, with the installation
// root in a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_data.h"
#include "module_framework/resource_lock.h"
#include "test_support/child.h"
#include "test_support/environment.h"
#include "test_support/module_process.h"
#include "test_support/root.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_shell.h"

namespace fs = boost::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* module_file_name = "e2e_test_module";
constexpr const char* resource = "e2e.resource";
constexpr const char* media_server = "media1";
constexpr const char* task_id = "T1";
constexpr const char* backup_defect_warning =
    "The work of the module has completed without a guarantee of completeness and consistency of the data or "
    "there are infrastructure issues. Please check the task log";
// A replica's warning reads "is completed" where a backup's reads "has completed", so neither text
// can be found in a log line that holds the other.
constexpr const char* replica_defect_warning =
    "The work of the module is completed without a guarantee of completeness and consistency of the data";

std::string read_file(const fs::path& path) {
  return test_support::read_file(path.string());
}

// A closing newline adds no empty last line: "a\nb\n" gives two lines, and an empty text gives
// none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Takes its text by value because shell_escape changes its argument in place.
std::string escaped(std::string text) {
  voduvuva_common::shell_escape(text);
  return text;
}

using ProcessResult = e2e::RunResult;

// The end-to-end test module as a process of its own.
class ModuleProcess : public e2e::Process {
 public:
  // Passes on just the variables given here. The fixture's run() adds E2E_MODULE_CALLS, so a test
  // that builds a ModuleProcess directly and then reads hook_calls() has to set that variable
  // itself.
  ModuleProcess(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra_environment)
      : Process(E2E_MODULE_BINARY, args, extra_environment) {}
};

// Holds the installation root of one test, builds the command lines and reads back what a run
// recorded. The constants above supply the resource, media server and task in those command lines.
class E2eFramework : public testing::Test {
 protected:
  // Makes just the work directory itself; bin, keys and var/tasks must already exist in the
  // temporary root. The two key files and the task secret are the ones whose paths the agent
  // receives after -x and -s.
  void SetUp() override {
    fs::create_directories(root_ / "work");
    fs::create_symlink(TSFD_BINARY, root_ / "bin" / "tsfd");
    std::ofstream(root_.string() + "/keys/master-key") << "master\n";
    std::ofstream(root_.string() + "/keys/secret-key.pem") << "secret\n";
    std::ofstream(root_.string() + "/var/tasks/task_secret_" + task_id) << "task secret\n";
  }

  // A fresh directory under the work directory.
  fs::path directory(const std::string& name) {
    // A second request for a name returns the same directory with its content, since
    // create_directories accepts one that exists. Tests that keep several copies under "snapshots"
    // use this.
    const fs::path path = root_ / "work" / name;
    fs::create_directories(path);
    return path;
  }

  // The order is relied on by position: index 4 is the directory, 6 the archive and 8 the media
  // server for the line feed test, and the replica run rewrites the first two words.
  std::vector<std::string> backup_args(const fs::path& tmp, const std::string& archive) const {
    return {"-1", "-b", resource, "-d", tmp.string(), "-n", archive, "-m", media_server, "-T", task_id};
  }
  std::vector<std::string> restore_args(const fs::path& tmp, const std::string& record,
                                        const std::string& snapshot) const {
    std::vector<std::string> args{"-r", record, "-d", tmp.string(), "-m", media_server, "-T", task_id};
    // An empty snapshot leaves out -M altogether instead of passing an empty value, which is how a
    // restore without a snapshot is made.
    if (!snapshot.empty()) {
      args.push_back("-M");
      args.push_back(snapshot);
    }
    return args;
  }

  ProcessResult run(const std::vector<std::string>& args,
                    std::map<std::string, std::string> environment = {}) {
    // emplace keeps a value that the caller has already set, so a test may still direct the hook
    // record elsewhere.
    environment.emplace("E2E_MODULE_CALLS", calls_file().string());
    ModuleProcess process(args, environment);
    return process.wait();
  }

  fs::path calls_file() const { return root_ / "hook_calls.txt"; }
  fs::path agent_log() const { return root_ / "var" / "fake_tsfd_calls.log"; }
  std::vector<std::string> hook_calls() const { return lines_of(read_file(calls_file())); }
  std::string module_log() const {
    return read_file(root_ / "log" / (std::string(module_file_name) + ".log"));
  }

  // Every agent run so far, each as its argv.
  std::vector<std::vector<std::string>> agent_calls() const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& line : lines_of(read_file(agent_log()))) {
      std::vector<std::string> argv;
      // The agent log holds one JSON array per line, so an argument with blanks, quotes or a
      // newline comes back as one word. A line that is not valid JSON throws and fails the test.
      const json::value parsed = json::parse(line);
      for (const auto& word : parsed.as_array()) argv.emplace_back(word.as_string().c_str());
      calls.push_back(argv);
    }
    return calls;
  }

  // Needed between the runs of one test, because hook lists and agent counts are compared as a
  // whole. The error_code overloads let it pass quietly when a run left no record.
  void forget_calls() {
    boost::system::error_code error;
    fs::remove(calls_file(), error);
    fs::remove(agent_log(), error);
  }
  // Empties the stand-in agent's store of archives.
  void forget_archives() {
    // The failure cases all use the archive name "arch"; emptying the store keeps one case's
    // archive from being there for the next.
    boost::system::error_code error;
    fs::remove_all(root_ / "var" / "fake_tsfd_store", error);
  }

  // Must stay declared before root_, whose initialiser reads its path: members are initialised in
  // the order of their declaration.
  test_support::TempRoot temp_root_;
  const fs::path root_{temp_root_.path()};
};

// Gives the word after the first occurrence of the option. The loop stops one short of the end so
// that a next word exists; an option in last place therefore counts as missing. The text "<-e
// missing>" then shows up in the failed comparison and says what was absent.
std::string value_after(const std::vector<std::string>& argv, const std::string& option) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == option) return argv[i + 1];
  return "<" + option + " missing>";
}

// The label has to stand at the beginning of a line, and the rest of that line is returned
// untrimmed: "MAIN SNAPSHOT FILENAME:/t/arch.snap" gives "/t/arch.snap". Without such a line the
// result is empty, which callers check before they use it as a path.
std::string snapshot_line(const std::string& out) {
  for (const auto& line : lines_of(out)) {
    const std::string label = "MAIN SNAPSHOT FILENAME:";
    if (line.compare(0, label.size(), label) == 0) return line.substr(label.size());
  }
  return std::string();
}

// The files below directory, relative path -> content.
std::map<std::string, std::string> files_below(const fs::path& directory) {
  std::map<std::string, std::string> files;
  // A missing directory gives an empty map instead of an exception, so a comparison with the
  // expected files fails with a readable difference.
  if (!fs::is_directory(directory)) return files;
  for (fs::recursive_directory_iterator entry(directory), end; entry != end; ++entry) {
    // Directories themselves are not recorded, so an empty one does not show in the result. A test
    // that wants nothing at all left behind also has to ask fs::is_empty.
    if (fs::is_regular_file(entry->path()))
      files[fs::relative(entry->path(), directory).generic_string()] = read_file(entry->path());
  }
  return files;
}

using test_support::eventually;

// The process id on the first "TSFD PID: " line of text, 0 when there is none yet.
pid_t announced_agent(const std::string& text) {
  // No agent has process id 0, so it can stand for "not announced yet" while a test polls the
  // output of a running module.
  const std::string label = "TSFD PID: ";
  for (const auto& line : lines_of(text)) {
    if (line.compare(0, label.size(), label) == 0)
      return static_cast<pid_t>(std::stol(line.substr(label.size())));
  }
  return 0;
}

// The state letter of a process ('T' when stopped), or '?' when it cannot be read.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The stat line reads "pid (name) state ...", and the name may itself hold blanks and brackets,
  // so the search is for the last closing bracket. In "42 (a) b) T 1" that is index 8, and the
  // state is two further on, at index 10. The size check covers a line that is cut short.
  const auto end_of_name = stat.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ? '?' : stat[end_of_name + 2];
}

TEST_F(E2eFramework, VersionIsTheProductVersion) {
  const auto result = run({"-V"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "2.7.0\n");
}

// Walks a backup through the points at which it can stop. Each case states the exit code, the
// exact hooks called in order, whether the output names an archive and whether the agent was
// started, so a step moved before or after another is noticed even if the exit code stays the
// same.
TEST_F(E2eFramework, FailurePointsOfABackup) {
  struct Case {
    std::string name;
    // A function rather than a finished list, because the directory of a case is made just before
    // its run.
    std::function<std::vector<std::string>(const fs::path& tmp)> args;
    std::map<std::string, std::string> environment;
    int exit_code;
    std::vector<std::string> hooks;
    bool archive_lines;
    bool agent_runs;
    // Something the case holds while the module runs (the resource lock of another process).
    std::function<std::shared_ptr<void>()> hold = [] { return std::shared_ptr<void>(); };
    std::string error = "";  // a piece of standard error
  };
  // The hooks called up to the start of the agent. When the prepare hook returns false or throws,
  // the list ends here: the release hook is not called for a resource whose preparation failed.
  const std::vector<std::string> before_agent = {"load_module_config", "resource_exists",
                                                 "prepare_resource_before_backup(false)"};
  // Once the agent has been started the release hook follows, also when the agent exits with 1.
  std::vector<std::string> through_release = before_agent;
  through_release.push_back("release_resource_after_backup");
  const auto full = [this](const fs::path& tmp) { return backup_args(tmp, "arch"); };
  // Returns a maker of arguments that lack one option. The inner lambda copies the option's name,
  // since it runs long after this call has returned.
  const auto without = [this](const std::string& option) {
    return [this, option](const fs::path& tmp) {
      std::vector<std::string> args;
      const auto all = backup_args(tmp, "arch");
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == option) {
          // Steps over the option's value too: without "-d" the result goes from "-b e2e.resource"
          // straight to "-n arch", with no stray path left between them.
          ++i;
          continue;
        }
        args.push_back(all[i]);
      }
      return args;
    };
  };
  // Writes the restriction list while the arguments are built, that is, just before the run. The
  // resource stands on the second line, so a match on the first alone would not do. The file stays
  // for the later cases, which get past this check because they do not pass -j.
  const auto restricted = [this](const fs::path& tmp) {
    std::ofstream(root_.string() + "/etc/voduvuva_restriction.list.e2e") << "other.resource\n"
                                                                         << resource << "\n";
    auto args = backup_args(tmp, "arch");
    args.push_back("-j");
    return args;
  };

  // Fills the place of hold in cases that give an error text, since the members of a case are
  // initialised by position.
  const auto nothing = [] { return std::shared_ptr<void>(); };
  // Takes the resource lock in the test process, so the module meets a lock held by another
  // process. The shared_ptr<void> still destroys the real lock object when its last copy goes.
  const auto lock_held = [] {
    auto lock = std::make_shared<resource_file_lock>(module_file_name, resource);
    EXPECT_TRUE(lock->try_lock());
    return std::shared_ptr<void>(lock);
  };
  // The lock comes first: a busy resource ends the run before even the configuration hook. Missing
  // options and the restriction are found after the configuration is loaded but before the
  // resource is looked up. An agent exit of 1 becomes 6 and names no archive, while 100 is handed
  // on unchanged and the archive is still named.
  const std::vector<Case> cases = {
      {"success", full, {}, 0, through_release, true, true},
      {"lock busy",
       full,
       {},
       2,
       {},
       false,
       false,
       lock_held,
       "\"" + std::string(resource) + "\" is busy by another process!"},
      {"configuration not loaded",
       full,
       {{"E2E_MODULE_FAIL", "load_module_config"}},
       2,
       {"load_module_config"},
       false,
       false},
      {"no -d",
       without("-d"),
       {},
       4,
       {"load_module_config"},
       false,
       false,
       nothing,
       "Backup module: you must define tmp_operation_directory directory."},
      {"no -n",
       without("-n"),
       {},
       5,
       {"load_module_config"},
       false,
       false,
       nothing,
       "Backup module: you must define archive name."},
      {"restriction",
       restricted,
       {},
       11,
       {"load_module_config"},
       false,
       false,
       nothing,
       "Backup module: Unable to backup this resource \"" + std::string(resource) + "\". Local restriction."},
      {"resource missing",
       full,
       {{"E2E_MODULE_FAIL", "resource_exists"}},
       2,
       {"load_module_config", "resource_exists"},
       false,
       false},
      {"prepare hook false",
       full,
       {{"E2E_MODULE_FAIL", "prepare_resource_before_backup(false)"}},
       6,
       before_agent,
       false,
       false},
      {"agent exit 1", full, {{"FAKE_TSFD_EXIT", "1"}}, 6, through_release, false, true},
      {"release hook false",
       full,
       {{"E2E_MODULE_FAIL", "release_resource_after_backup"}},
       6,
       through_release,
       false,
       true},
      {"agent defect", full, {{"FAKE_TSFD_EXIT", "100"}}, 100, through_release, true, true},
      {"hook throws",
       full,
       {{"E2E_MODULE_THROW", "prepare_resource_before_backup(false)"}},
       13,
       before_agent,
       false,
       false},
  };
  int number = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    forget_calls();
    forget_archives();
    const fs::path tmp = directory("case" + std::to_string(++number));
    // Kept in a named variable so that the lock lasts until the end of this pass; a temporary
    // would be destroyed before the module starts.
    const auto held = test.hold();
    const auto result = run(test.args(tmp), test.environment);
    EXPECT_EQ(result.exit_code, test.exit_code) << result.err;
    EXPECT_TRUE(contains(result.out, "MODULE PID:"));
    // Cases without an error text leave it empty, and an empty text is found in any output, so
    // this line then checks nothing.
    EXPECT_TRUE(contains(result.err, test.error)) << result.err;
    EXPECT_EQ(hook_calls(), test.hooks);
    EXPECT_EQ(contains(result.out, "MAIN ARCHIVE FILENAME:"), test.archive_lines) << result.out;
    EXPECT_EQ(agent_calls().size(), test.agent_runs ? 1u : 0u);
  }
}

TEST_F(E2eFramework, DefectWarnings) {
  auto result = run(backup_args(directory("backup"), "arch"), {{"FAKE_TSFD_EXIT", "100"}});
  EXPECT_EQ(result.exit_code, 100);
  EXPECT_TRUE(contains(module_log(), std::string("Warning: ") + backup_defect_warning)) << module_log();

  auto replica = backup_args(directory("replica"), "replica_arch");
  // Turns "-1 -b e2e.resource ..." into "-A e2e.resource ...": the second word is replaced first,
  // then the first is erased. In the other order, index 1 would already be the resource.
  replica[1] = "-A";
  replica.erase(replica.begin());
  result = run(replica, {{"FAKE_TSFD_EXIT", "100"}});
  EXPECT_EQ(result.exit_code, 100) << result.err;
  // The escape byte directly after the text pins its end, so a longer sentence that merely begins
  // the same way does not pass.
  EXPECT_TRUE(contains(module_log(), std::string("Warning: ") + replica_defect_warning + "\x1B"))
      << module_log();
}

TEST_F(E2eFramework, ModulePidIsTheFirstLineOfABackup) {
  const fs::path tmp = directory("tmp");
  ModuleProcess process(backup_args(tmp, "arch"), {});
  // The id of the process that the test started has to equal the announced one, since whoever
  // reads that line uses the id to pause or stop the module.
  const pid_t pid = process.pid();
  const auto result = process.wait();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto lines = lines_of(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "MODULE PID:" + std::to_string(pid));
  // The agent's process-id and progress lines and the archive lines follow.
  EXPECT_TRUE(contains(result.out, "\nTSFD PID: "));
  EXPECT_TRUE(contains(result.out, "\nPacked: "));
  // The newlines on both sides make each of these a complete line. The archive and the snapshot
  // label name the same file, arch.snap.
  EXPECT_TRUE(contains(result.out, "\nMAIN ARCHIVE FILENAME:" + tmp.string() + "/arch.snap\n"));
  EXPECT_TRUE(contains(result.out, "\nMAIN SNAPSHOT FILENAME:" + tmp.string() + "/arch.snap\n"));
  EXPECT_TRUE(contains(result.out, "\nMAIN ARCHIVE SIGN FILENAME:" + tmp.string() + "/arch.signature\n"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "arch.snap"));
  // The directory that held the agent's meta file during the run is gone once arch.snap is in
  // place.
  EXPECT_FALSE(fs::exists(tmp / "arch.snap_dir"));
}

// Checks the agent's command twice: as the words that reached the agent, and as the text that was
// logged before the shell split it.
TEST_F(E2eFramework, DefaultFullBackupCommandLine) {
  const fs::path tmp = directory("tmp");
  const auto result = run(backup_args(tmp, "arch"));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto calls = agent_calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string list = tmp.string() + "/arch.tsfd.list";
  const std::string meta = tmp.string() + "/arch.snap_dir/arch.meta";
  // The double slash is part of the expected text. It names the same file as a single one, but the
  // comparison is of strings.
  const std::string secret = root_.string() + "/var/tasks//task_secret_" + task_id;
  // Both key files travel in a single -x argument, joined by a comma.
  const std::string keys = root_.string() + "/keys/master-key," + root_.string() + "/keys/secret-key.pem";
  const std::vector<std::string> expected = {root_.string() + "/bin/tsfd",
                                             "-a",
                                             "sha2",
                                             "-2",
                                             "-b",
                                             "16384",
                                             "-t",
                                             "104857600",
                                             "-c",
                                             list,
                                             "-x",
                                             keys,
                                             "-z",
                                             "None",
                                             "-A",
                                             "0",
                                             "-M",
                                             media_server,
                                             "-N",
                                             "arch",
                                             "-T",
                                             task_id,
                                             "-s",
                                             secret,
                                             "-m",
                                             meta};
  EXPECT_EQ(calls.front(), expected);
  // The exact text, blanks included, as the command was logged.
  const std::string command = "cd / && " + root_.string() +
                              "/bin/tsfd -a sha2 -2  -b 16384 -t 104857600 -c " + escaped(list) + " -x " +
                              keys + " -z None -A 0 -M " + media_server + " -N arch -T " + task_id + " -s " +
                              escaped(secret) + " -m " + escaped(meta) + " 2>&1";
  // The text shows what the argument list cannot: the two blanks after -2, which paths are escaped
  // (the list, the secret and the meta file), and the redirection that joins the agent's standard
  // error to its standard output.
  EXPECT_TRUE(contains(result.out, ":tsfd command: " + command + "\n")) << result.out;
}

TEST_F(E2eFramework, AgentSettingsComeInTheirFixedOrder) {
  auto args = backup_args(directory("tmp"), "arch");
  args.push_back("-e");
  args.push_back("deduplication:no,custom:1,worker_parallelism:4");
  const auto result = run(args);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto calls = agent_calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& argv = calls.front();
  // The settings were given as deduplication, custom, worker_parallelism. The agent gets the two
  // it is meant to have in an order that does not follow the input, and custom is not passed on.
  EXPECT_EQ(value_after(argv, "-e"), "worker_parallelism:4,deduplication:no");
  // The group comes after the source and before the key files.
  const auto position = [&argv](const std::string& word) {
    return std::find(argv.begin(), argv.end(), word);
  };
  EXPECT_LT(position("-c"), position("-e"));
  EXPECT_LT(position("-e"), position("-x"));
}

// Takes a backup in one and in three batches through to a restore and compares every file byte for
// byte. With three batches that is six files: four of the first batch and one from each of the
// other two.
TEST_F(E2eFramework, BackupAndRestoreBringTheFilesBack) {
  for (int batches : {1, 3}) {
    SCOPED_TRACE("batches " + std::to_string(batches));
    forget_calls();
    const std::string archive = "arch" + std::to_string(batches);
    const fs::path backup_tmp = directory("backup" + std::to_string(batches));
    auto args = backup_args(backup_tmp, archive);
    args.push_back("-e");
    args.push_back("batches:" + std::to_string(batches));
    const auto backup = run(args);
    ASSERT_EQ(backup.exit_code, 0) << backup.err;
    // Each batch is an agent run of its own.
    ASSERT_EQ(agent_calls().size(), static_cast<std::size_t>(batches));
    const std::string snapshot = snapshot_line(backup.out);
    ASSERT_FALSE(snapshot.empty()) << backup.out;

    // Drops the backup's records so that the hook list below holds the restore's calls alone.
    forget_calls();
    const fs::path restore_tmp = directory("restore" + std::to_string(batches));
    const auto restore = run(restore_args(restore_tmp, archive, snapshot));
    ASSERT_EQ(restore.exit_code, 0) << restore.err;
    EXPECT_EQ(hook_calls(),
              (std::vector<std::string>{"load_module_config", "before_restore", "after_restore"}));
    EXPECT_EQ(files_below(restore_tmp / (archive + ".rest") / e2e_data::archive_entry),
              e2e_data::all_files(batches));
  }
}

TEST_F(E2eFramework, RestoreExitCodesOfTheAgent) {
  const fs::path backup_tmp = directory("backup");
  const auto backup = run(backup_args(backup_tmp, "arch"));
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  const std::string snapshot = snapshot_line(backup.out);

  struct Case {
    std::string agent_exit;
    int exit_code;
  };
  // A restore maps the agent's exit codes differently from a backup: 2 becomes 22 and 1 becomes 7,
  // where a backup turns 1 into 6.
  for (const Case& test : std::vector<Case>{{"2", 22}, {"1", 7}}) {
    SCOPED_TRACE("agent exit " + test.agent_exit);
    forget_calls();
    // The snapshot file is consumed by a restore; each run gets its own copy.
    const fs::path copy = directory("snapshots") / ("copy" + test.agent_exit + ".snap");
    fs::copy_file(snapshot, copy, fs::copy_options::overwrite_existing);
    const auto restore = run(restore_args(directory("restore" + test.agent_exit), "arch", copy.string()),
                             {{"FAKE_TSFD_EXIT", test.agent_exit}});
    EXPECT_EQ(restore.exit_code, test.exit_code) << restore.err;
    // The closing hook is called although the agent failed, so clean-up placed there also takes
    // place after a failed restore.
    EXPECT_EQ(hook_calls(),
              (std::vector<std::string>{"load_module_config", "before_restore", "after_restore"}));
    EXPECT_EQ(agent_calls().size(), 1u);
  }
}

// The -m in the message is the agent's option for the meta file, not the module's own -m, which is
// given here as the media server. Without a snapshot there is no meta file to name, and the
// command is refused before it is started.
TEST_F(E2eFramework, RestoreWithoutSnapshotIsRefusedBeforeTheAgent) {
  const auto restore = run(restore_args(directory("restore"), "arch", ""));
  EXPECT_EQ(restore.exit_code, 7);
  EXPECT_TRUE(
      contains(restore.err, "make_restore(const bool&): tsfd command refused: the value of -m is empty"))
      << restore.err;
  EXPECT_TRUE(agent_calls().empty());
}

// The agent is started through a shell command line, so a blank, quote, $HOME, backtick or
// semicolon in a path would be split or expanded if it were not escaped. Comparing the agent's
// received words with the raw path shows that nothing was changed on the way.
TEST_F(E2eFramework, ShellSpecialCharactersInTheDirectoryReachTheAgentUnchanged) {
  const fs::path backup_tmp = directory("odd dir 'single' \"double\" $HOME `date` ;&|");
  const auto backup = run(backup_args(backup_tmp, "arch"));
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  auto calls = agent_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(value_after(calls.front(), "-c"), backup_tmp.string() + "/arch.tsfd.list");
  EXPECT_EQ(value_after(calls.front(), "-m"), backup_tmp.string() + "/arch.snap_dir/arch.meta");

  forget_calls();
  const fs::path restore_tmp = directory("restore $PATH `id` 'x' \"y\"");
  const auto restore = run(restore_args(restore_tmp, "arch", snapshot_line(backup.out)));
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  calls = agent_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The agent restores into "<record>.rest" below the directory given with -d, not into that
  // directory itself.
  EXPECT_EQ(value_after(calls.front(), "-d"), restore_tmp.string() + "/arch.rest");
  EXPECT_EQ(files_below(restore_tmp / "arch.rest" / e2e_data::archive_entry), e2e_data::all_files(1));
}

// Replaces one value at a time in otherwise valid arguments. Exit code 14 with no hook called, not
// even the one that loads the configuration, shows that the values are checked ahead of everything
// else.
TEST_F(E2eFramework, ValuesWithALineFeedAreRefusedBeforeAnyWork) {
  struct Case {
    std::size_t index;  // of the value in the backup arguments
    std::string value;
    std::string option;
  };
  const std::vector<Case> cases = {
      {4, (root_ / "work" / "line\nfeed").string(), "--tmp-operation-directory (-d)"},
      {6, "ar\nch", "--archive-name (-n)"},
      {8, "media\nserver", "--media-server (-m)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.option);
    forget_calls();
    auto args = backup_args(directory("tmp"), "arch");
    args[test.index] = test.value;
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 14);
    EXPECT_TRUE(contains(result.err, "option " + test.option + ": the value holds a control character"))
        << result.err;
    EXPECT_TRUE(hook_calls().empty());
    EXPECT_TRUE(agent_calls().empty());
  }
}

TEST_F(E2eFramework, AppendedBatchDoneWithADefect) {
  auto args = backup_args(directory("tmp"), "arch");
  args.push_back("-e");
  args.push_back("batches:2");
  // FAKE_TSFD_ON_CALL limits the ordered exit code to the second agent run, so the first batch is
  // stored normally and the defect arises in the append.
  const auto result = run(args, {{"FAKE_TSFD_ON_CALL", "2"}, {"FAKE_TSFD_EXIT", "100"}});
  EXPECT_EQ(result.exit_code, 100) << result.err;
  EXPECT_TRUE(contains(result.out, "MAIN ARCHIVE FILENAME:"));
  EXPECT_TRUE(contains(module_log(), std::string("Warning: ") + backup_defect_warning)) << module_log();
  const auto calls = agent_calls();
  ASSERT_EQ(calls.size(), 2u);
  // An append names its file list after --add and the archive after -U, where the first run uses
  // -c and -N.
  EXPECT_EQ(value_after(calls[1], "--add"), (root_ / "work" / "tmp" / "arch.tsfd.list").string());
  EXPECT_EQ(value_after(calls[1], "-U"), "arch");
}

TEST_F(E2eFramework, AppendedBatchThatFailsFailsTheBackup) {
  auto args = backup_args(directory("tmp"), "arch");
  args.push_back("-e");
  args.push_back("batches:2");
  const auto result = run(args, {{"FAKE_TSFD_ON_CALL", "2"}, {"FAKE_TSFD_EXIT", "1"}});
  // The same code as for a failed first run. No archive is announced even though the first batch
  // was stored, so the caller does not take a partial archive for a backup.
  EXPECT_EQ(result.exit_code, 6);
  EXPECT_FALSE(contains(result.out, "MAIN ARCHIVE FILENAME:"));
  EXPECT_TRUE(contains(result.err, "base_backup command: ")) << result.err;
}

TEST_F(E2eFramework, PauseAndContinueDuringTheAgentRun) {
  // The agent waits for a file after its process-id line, so the run is certainly inside the agent when
  // the module is paused; the agent is stopped with it and goes on only after the module continues.
  const fs::path go = root_ / "go";
  ModuleProcess process(backup_args(directory("tmp"), "arch"), {{"FAKE_TSFD_PAUSE_FILE", go.string()}});
  pid_t agent = 0;
  // The assignment inside the condition keeps the id for the state check below; the poll ends as
  // soon as the id is no longer 0.
  ASSERT_TRUE(eventually([&] { return (agent = announced_agent(process.out())) != 0; }));

  // The signal goes to the module's process alone, so the agent's state 'T' further down shows
  // that the module passed the stop on.
  ASSERT_EQ(kill(process.pid(), SIGTSTP), 0);
  EXPECT_TRUE(eventually([&] { return contains(module_log(), " put on pause"); })) << module_log();
  EXPECT_TRUE(eventually([&] { return process_state(agent) == 'T'; }));
  std::ofstream(go.string()) << "go";

  ASSERT_EQ(kill(process.pid(), SIGCONT), 0);
  const auto result = process.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(contains(module_log(), " continue working"));
  EXPECT_TRUE(contains(result.out, "MAIN ARCHIVE FILENAME:"));
}

// A termination while the first agent run of a batched backup runs: the base termination hook releases
// the backup through the module's hook, which would append the next batch; no child starts once the
// termination has begun, so no append writes into the archive after the stop, and the run ends with 17
// at once instead of waiting for an append (here one that would never end) until the bound.
TEST_F(E2eFramework, TerminationStartsNoAppendFromTheReleaseHook) {
  const fs::path tmp = directory("tmp");
  auto args = backup_args(tmp, "arch");
  args.insert(args.end(), {"-e", "batches:2"});
  ModuleProcess process(args, {{"E2E_MODULE_CALLS", calls_file().string()},
                               {"FAKE_TSFD_PAUSE_FILE", (root_ / "never").string()}});
  // Waits until the agent has announced itself, so that the signal arrives during the first batch
  // and not before the backup has begun.
  ASSERT_TRUE(eventually([&] { return announced_agent(process.out()) != 0; }));
  // Taken before the signal is sent, so the measured time covers the whole termination.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(process.pid(), SIGTERM), 0);
  const auto result = process.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20)) << "waited for the bound";
  EXPECT_EQ(result.exit_code, 17) << result.err;
  EXPECT_EQ(agent_calls().size(), 1u) << "an agent started after the stop";
  EXPECT_TRUE(contains(hook_calls().back(), "release_resource_after_backup")) << "the base hook released";
  EXPECT_TRUE(files_below(tmp).empty()) << "the backup's snapshot directory is left";
  // Also catches empty directories, which files_below does not list.
  EXPECT_TRUE(fs::is_empty(tmp));
}

// A termination during the listing after the backup, once the snapshot file was packed and named: the
// base termination hook removes it with the rest of the backup's work files.
TEST_F(E2eFramework, TerminationDuringTheListingLeavesNoSnapshot) {
  const fs::path tmp = directory("tmp");
  auto args = backup_args(tmp, "arch");
  args.insert(args.end(), {"-e", "file_list:true"});
  const fs::path pid_file = root_ / "listing.pid";
  // The pause applies to the second agent run, the listing that file_list:true asks for; the
  // backup run before it goes through. The file "never" is not created, so the listing cannot end
  // by itself.
  ModuleProcess process(args, {{"FAKE_TSFD_PAUSE_FILE", (root_ / "never").string()},
                               {"FAKE_TSFD_PID_FILE", pid_file.string()},
                               {"FAKE_TSFD_ON_CALL", "2"}});
  // The pid file marks the listing's agent. A "TSFD PID: " line would not do as the sign, since
  // the backup's own agent has already printed one.
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  // Establishes that the snapshot was already named when the signal is sent; otherwise an empty
  // directory at the end would prove nothing about its removal.
  EXPECT_TRUE(contains(process.out(), "MAIN SNAPSHOT FILENAME:" + (tmp / "arch.snap").string()));
  ASSERT_EQ(kill(process.pid(), SIGTERM), 0);
  const auto result = process.wait();
  EXPECT_EQ(result.exit_code, 17) << result.err;
  EXPECT_TRUE(fs::is_empty(tmp));
}

// A termination while the agent of the last restore of a chain runs: the restore directory goes, also
// when an earlier restore of the task made it, and the agent is ended before it goes.
TEST_F(E2eFramework, TerminationDuringTheLastRestoreOfAChainRemovesTheRestoreDirectory) {
  const auto backup = run(backup_args(directory("backup"), "arch"));
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  const std::string snapshot = snapshot_line(backup.out);
  const fs::path restore_tmp = directory("restore");
  // The snapshot file is consumed by a restore; each run gets its own copy.
  const auto copy = [&](const std::string& name) {
    const fs::path path = directory("snapshots") / name;
    fs::copy_file(snapshot, path, fs::copy_options::overwrite_existing);
    return path.string();
  };
  // Runs without last:true, so its restore directory stays for the next restore of the task. That
  // makes the directory older than the run that is terminated below.
  const auto first = run(restore_args(restore_tmp, "arch", copy("first.snap")));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(fs::is_directory(restore_tmp / "arch.rest")) << "the first run leaves its restore directory";

  auto args = restore_args(restore_tmp, "arch", copy("last.snap"));
  // Marks the final restore of the chain, the one whose termination has to take the directory
  // away.
  args.insert(args.end(), {"-e", "last:true"});
  ModuleProcess process(args, {{"E2E_MODULE_CALLS", calls_file().string()},
                               {"FAKE_TSFD_PAUSE_FILE", (root_ / "never").string()}});
  pid_t agent = 0;
  ASSERT_TRUE(eventually([&] { return (agent = announced_agent(process.out())) != 0; }));
  ASSERT_EQ(kill(process.pid(), SIGTERM), 0);
  const auto result = process.wait();
  EXPECT_EQ(result.exit_code, 17) << result.err;
  EXPECT_TRUE(contains(module_log(), "Module was terminated. PID: ")) << module_log();
  EXPECT_FALSE(fs::exists(restore_tmp / "arch.rest"));
  EXPECT_TRUE(fs::is_directory(restore_tmp)) << "the -d directory belongs to the caller";
  // Read after the module has ended. '?' means that the process is gone, 'Z' that it has ended but
  // has not been collected by its parent yet; any other letter belongs to an agent that is still
  // there.
  const char agent_state = process_state(agent);
  EXPECT_TRUE(agent_state == '?' || agent_state == 'Z') << "the agent outlived the module: " << agent_state;
}

}  // namespace
