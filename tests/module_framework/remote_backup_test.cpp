// The backup through a remote host: the ssh and scp command lines through the stand-in system, and the
// remote agent run through a stand-in ssh first in PATH that runs the remote command on this host, so
// that the recording agent shows what the remote shell made of the quoting.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_system.h"
#include "recording_agent.h"
#include "test_support/environment.h"
#include "test_support/log_capture.h"

namespace {

namespace fs = boost::filesystem;
using Commands = std::vector<std::string>;
using recording_agent::escaped;

// ssh -q -l USER HOST [-o OPTION]... COMMAND: records the arguments of the agent run, then runs
// COMMAND here.
constexpr const char* fake_ssh =
    R"(case "$5" in *tsfd*) printf '%s\n' "$@" > "$VODUVUVA_ROOT/var/ssh_args" ;; esac
shift 4
while [ "$1" = "-o" ]; do shift 2; done
exec /bin/sh -c "$1"
)";

// A value escaped for the remote shell, then put inside the double quotes of the local one.
std::string in_double_quotes(const std::string& text) {
  std::string quoted;
  for (const char c : text) {
    // Inside double quotes a POSIX shell still acts on these four characters, so each gets a
    // backslash that the local shell takes off again. A file name escaped for the remote shell as
    // arch.tsfd\.list becomes arch.tsfd\\.list here, and ssh is handed arch.tsfd\.list once more.
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

class RemoteBackupTest : public recording_agent::RecordingAgentTest {
 protected:
  void SetUp() override {
    RecordingAgentTest::SetUp();
    // With a host in this option make_backup() takes the remote path.
    module_.options_.remote_backup_host = "backup-host";
    programs_.install("ssh", fake_ssh);
    // A record left by an earlier test would be read as this one's. The overload with an error
    // code does not throw, and a missing file is no error.
    fs::remove(ssh_args(), ignored_);
  }
  static std::string ssh_args() { return ts_paths::var_dir() + "/ssh_args"; }
  std::string snap_dir() const { return tmp_.string() + "/arch.snap_dir"; }
  // The command must already be escaped for the remote shell; this adds the second level, for the
  // local shell.
  std::string remote(const std::string& user, const std::string& command) const {
    return "ssh -q -l " + user + " backup-host \"" + in_double_quotes(command) + "\"";
  }
  // The kind of each command that reached the stand-in system.
  static Commands kinds(const Commands& commands, const std::string& user = "root") {
    Commands result;
    for (const auto& command : commands) {
      // The searched names end in a space to catch the source argument of a copy, since the
      // destination closes the line without one. The dots in them carry a backslash because the
      // paths on an scp line are escaped.
      const auto has = [&command](const char* text) { return command.find(text) != std::string::npos; };
      // The probe has to be tested before the general ssh branch, because its command stands in
      // single quotes and that branch looks for a double one. There the kind is the word after the
      // quote: with user root the quote is at index 27 and the next space after mkdir at 33, so 33
      // - 27 - 1 = 5 letters are taken from index 28. A command that fits no branch is kept whole,
      // so that a failed comparison shows it.
      if (has("'exit 0'"))
        result.push_back("probe");
      else if (command.rfind("ssh ", 0) == 0)
        result.push_back(command.substr(command.find('"') + 1,
                                        command.find(' ', command.find('"')) - command.find('"') - 1));
      else if (command.rfind("/usr/bin/scp " + user + "@", 0) == 0)
        result.push_back("fetch");
      else if (has("task_secret_T9 "))
        result.push_back("scp secret");
      else if (has("tsfd\\.list "))
        result.push_back("scp list");
      else if (has("restrict\\.list "))
        result.push_back("scp restrictions");
      else if (has("ref\\.meta "))
        result.push_back("scp reference");
      else
        result.push_back(command);
    }
    return result;
  }
  // The agent writes this file on each run, so the answer holds for the current backup only if the
  // file was removed beforehand.
  bool agent_ran() const { return fs::exists(args_file()); }

  test_support::FakePrograms programs_;
};

TEST_F(RemoteBackupTest, CommandLinesOfAFullBackup) {
  FakeSystem system;
  system.answer("", 0);
  test_support::LogCapture log;
  ASSERT_TRUE(module_.make_backup()) << log.all();

  const std::string tmp = tmp_.string();
  // The space at the end is wanted: the probe's options start with another one, so its line has
  // two spaces after the host. The unreachable-host case further down matches the same two spaces.
  const std::string ssh = "ssh -q -l root backup-host ";
  const std::string list = escaped(list_);
  const std::string secret_file = escaped(secret());
  const std::string meta_file = escaped(meta());
  // Comparing the whole list fixes the order as well as the text. The secret and the list must be
  // there before the agent starts, and the rm must come before the rmdir, which takes only an
  // empty directory. The tasks directory is made if needed but is not removed afterwards.
  EXPECT_EQ(
      system.commands,
      (Commands{
          ssh + " -o ConnectTimeout=5 -o PasswordAuthentication=no -o PubkeyAuthentication=yes -o "
                "BatchMode=yes 'exit 0'",
          remote("root", "test -d " + escaped(tmp)),
          remote("root", "mkdir -p " + escaped(snap_dir()) + " " + escaped(ts_paths::tasks_dir() + "/")),
          "/usr/bin/scp " + secret_file + " root@backup-host:" + secret_file,
          "/usr/bin/scp " + list + " root@backup-host:" + list, remote("root", "test -f " + meta_file),
          "/usr/bin/scp root@backup-host:" + meta_file + " " + meta_file,
          remote("root", "rm " + list + " " + secret_file + " " + meta_file),
          remote("root", "rmdir " + escaped(snap_dir()))}));

  // The agent ran over ssh as root on the host, with the same files as a local backup.
  std::istringstream ssh_words(recording_agent::read_file(ssh_args()));
  Commands words;
  for (std::string word; std::getline(ssh_words, word);) words.push_back(word);
  // Five words mean that the local shell handed over the remote command as one argument; a lost
  // quote would split it into more.
  ASSERT_EQ(words.size(), 5u);
  EXPECT_EQ(Commands(words.begin(), words.begin() + 4), (Commands{"-q", "-l", "root", "backup-host"}));
  EXPECT_EQ(words[4].rfind("cd / && " + agent() + " -a sha2 -2", 0), 0u) << words[4];
  // The redirection is part of the remote command, so it is the remote shell that joins the
  // agent's error output to its normal output.
  EXPECT_TRUE(recording_agent::contains(words[4], " 2>&1")) << words[4];
  const std::string args = recording_agent::read_file(args_file());
  // The agent wrote these arguments after the shells had undone their quoting, so the paths are
  // compared in their plain form.
  EXPECT_TRUE(recording_agent::contains(args, "-c\n" + list_ + "\n")) << args;
  EXPECT_TRUE(
      recording_agent::contains(args, "-M\nms\n-N\narch\n-T\nT9\n-s\n" + secret() + "\n-m\n" + meta() + "\n"))
      << args;
  EXPECT_FALSE(recording_agent::has_argument(args, "-X")) << args;
  // The agent prints its process-id line here too, but the number belongs to the remote host and
  // would name an unrelated process, or none, on this one. The field therefore stays 0.
  EXPECT_EQ(module_.tsfd_pid.load(), 0);
  EXPECT_TRUE(log.contains(": process id ") && log.contains(" is on the remote host"))
      << "the remote agent's id is not kept";
  for (const char* text :
       {"Testing connection to remote host: backup-host", "Creating directories on remote host: backup-host",
        "Coping files to remote host: backup-host",
        "Starting remote TSFD execution on remote host: backup-host",
        "Remote TSFD execution finished successfully", "Coping resulting files from remote host: backup-host",
        "Cleaning remote host"})
    EXPECT_TRUE(log.contains(text)) << text;
}

TEST_F(RemoteBackupTest, ReferenceMetaAndRestrictionListGoAlong) {
  // The reference lies in a directory of its own, so the remote side needs one more directory made
  // before the copy and removed at the end.
  const std::string reference = tmp_.string() + "/ref/ref.meta";
  const std::string restrictions = tmp_.string() + "/restrict.list";
  fs::create_directories(tmp_ / "ref");
  std::ofstream(reference) << "meta";
  std::ofstream(restrictions) << "skip me\n";
  module_.options_.backup_type = 2;
  module_.options_.reference_meta_file = reference;
  module_.options_.restriction_list_file = restrictions;
  module_.options_.local_restrictions = true;
  module_.options_.remote_user = "backup";
  FakeSystem system;
  system.answer("", 0);
  test_support::LogCapture log;
  ASSERT_TRUE(module_.make_backup()) << log.all();

  // The restriction list is the one file that changes its place: it goes into the snapshot
  // directory on the host, while the others keep their local paths. The agent's -X and the
  // clean-up must both name this new path.
  const std::string remote_restrictions = escaped(snap_dir() + "/restrict.list");
  // The indexes used below count from this list: 2 is the mkdir, 5 and 6 are the copies of the
  // restrictions and the reference, 9 is the rm and 10 the rmdir.
  EXPECT_EQ(kinds(system.commands, "backup"),
            (Commands{"probe", "test", "mkdir", "scp secret", "scp list", "scp restrictions", "scp reference",
                      "test", "fetch", "rm", "rmdir"}));
  EXPECT_EQ(system.commands[2],
            remote("backup", "mkdir -p " + escaped(snap_dir()) + " " + escaped(ts_paths::tasks_dir() + "/") +
                                 " " + escaped(tmp_.string() + "/ref")));
  // The destination is a directory, so scp keeps the file's own name there.
  EXPECT_EQ(system.commands[5],
            "/usr/bin/scp " + escaped(restrictions) + " backup@backup-host:" + escaped(snap_dir()));
  EXPECT_EQ(system.commands[6],
            "/usr/bin/scp " + escaped(reference) + " backup@backup-host:" + escaped(tmp_.string() + "/ref"));
  EXPECT_EQ(system.commands[9],
            remote("backup", "rm " + escaped(list_) + " " + escaped(secret()) + " " + escaped(meta()) + " " +
                                 remote_restrictions + " " + escaped(reference)));
  EXPECT_EQ(system.commands[10],
            remote("backup", "rmdir " + escaped(snap_dir()) + " " + escaped(tmp_.string() + "/ref")));
  const std::string args = recording_agent::read_file(args_file());
  EXPECT_TRUE(recording_agent::contains(args, "-S\n" + reference + "\n")) << args;
  EXPECT_TRUE(recording_agent::contains(args, "-X\n" + snap_dir() + "/restrict.list\n")) << args;
  EXPECT_TRUE(recording_agent::contains(recording_agent::read_file(ssh_args()), "-l\nbackup\n"));
}

TEST_F(RemoteBackupTest, AwkwardNamesReachTheRemoteShellAsTheyAre) {
  // The stand-in ssh runs every remote command here, so the remote commands act on these very files.
  module_.options_.archive_name = "a b'c$d\"e";
  // The path is asked of the module because snap_dir() of the fixture is fixed to the archive name
  // "arch".
  const std::string snap = module_.snapshot_directory_path();
  fs::create_directories(snap);
  // The recording agent writes no meta file, yet "test -f" and rm really run in this test and
  // would fail without one.
  std::ofstream(module_.meta_file_path()) << "meta";
  fs::create_directories(ts_paths::tasks_dir());
  std::ofstream(secret()) << "secret";
  FakeSystem system;
  // The ssh commands are run for real, while scp is merely answered with success: source and
  // destination are the same path on this host, so there is nothing to copy.
  system.pass_through("ssh ");
  system.answer("/usr/bin/scp ", 0);
  test_support::LogCapture log;
  ASSERT_TRUE(module_.make_backup()) << log.all();
  const std::string args = recording_agent::read_file(args_file());
  // Space, quotes and dollar sign each mean something to a shell; the name arrives unchanged only
  // if both levels of quoting are right.
  EXPECT_TRUE(recording_agent::contains(args, "-N\na b'c$d\"e\n")) << args;
  EXPECT_TRUE(recording_agent::contains(args, "-m\n" + module_.meta_file_path() + "\n")) << args;
  // The clean-up removed the copies and the meta-information directory.
  EXPECT_FALSE(fs::exists(module_.meta_file_path()));
  EXPECT_FALSE(fs::exists(secret()));
  EXPECT_FALSE(fs::exists(list_));
  // The directory can be gone only if the rm before it emptied it.
  EXPECT_FALSE(fs::exists(snap));
  EXPECT_FALSE(log.contains("produced an error")) << log.all();
}

// An exception on the way, with the stand-in ssh running the remote commands on this host: from the
// first copy on, the copies are taken away again before the exception is reported; before it, nothing
// was copied and nothing is removed.
TEST_F(RemoteBackupTest, AnExceptionAfterTheFirstCopyStillCleansUp) {
  struct Case {
    std::string throwing;  // the beginning of the command line that throws
    Commands kinds;
    // Whether the files are expected to be gone afterwards.
    bool cleaned;
  };
  const std::string ssh = "ssh -q -l root backup-host \"";
  // The command that throws is itself recorded, so it is the last one before any clean-up. The
  // boundary is the start of the first copy, not its success: when the copy of the secret throws,
  // rm and rmdir still follow, whereas a throwing mkdir ends the list.
  const std::vector<Case> cases{
      {ssh + "mkdir", {"probe", "test", "mkdir"}, false},
      {"/usr/bin/scp " + escaped(secret()), {"probe", "test", "mkdir", "scp secret", "rm", "rmdir"}, true},
      {ssh + "test -f", {"probe", "test", "mkdir", "scp secret", "scp list", "test", "rm", "rmdir"}, true},
      {"/usr/bin/scp root@",
       {"probe", "test", "mkdir", "scp secret", "scp list", "test", "fetch", "rm", "rmdir"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.throwing);
    TestModule module;
    // Each case gets a new module with the same options, so no state of an earlier run is carried
    // over.
    module.options_ = module_.options_;
    const std::string snap = module.snapshot_directory_path();
    // The files are made anew for each case, since the clean-up of the case before may have
    // deleted them.
    fs::create_directories(snap);
    std::ofstream(module.meta_file_path()) << "meta";
    fs::create_directories(ts_paths::tasks_dir());
    std::ofstream(secret()) << "secret";
    std::ofstream(list_) << "TSFD file list:\n";
    FakeSystem system;
    system.pass_through("ssh ");
    system.answer("/usr/bin/scp ", 0);
    // Returning false leaves the command to the pass-through and the scp answer set above. No
    // case's beginning fits rm or rmdir, so the clean-up itself is not disturbed.
    system.handler = [&c](const std::string& command, int&, std::string&) -> bool {
      if (command.rfind(c.throwing, 0) == 0) throw std::runtime_error("connection lost");
      return false;
    };
    test_support::LogCapture log;
    EXPECT_FALSE(module.make_backup());
    EXPECT_TRUE(log.contains("make_backup_remotely(): exception: connection lost")) << log.all();
    EXPECT_EQ(kinds(system.commands), c.kinds);
    // The remote commands act on this host, so the presence of the local files tells whether the
    // clean-up ran.
    for (const std::string& path : {module.meta_file_path(), secret(), list_, snap})
      EXPECT_EQ(fs::exists(path), !c.cleaned) << path;
  }
}

TEST_F(RemoteBackupTest, EveryFailureAfterTheFirstCopyCleansUp) {
  struct Case {
    std::string name;
    std::function<void(TestModule&, FakeSystem&)> setup;
    bool result;
    Commands kinds;
    // Whether the agent is expected to have been started.
    bool agent;
    std::string logged;
  };
  // The kinds of a backup that goes through every step without a restriction list or a reference.
  const Commands full{"probe", "test", "mkdir", "scp secret", "scp list", "test", "fetch", "rm", "rmdir"};
  // Three groups can be told apart by the expected kinds. Options that are refused give an empty
  // list, as they are checked even before the probe. Failures up to the mkdir end with the failing
  // command. From the first copy on, rm and rmdir close the list. A failing clean-up is logged but
  // leaves the result true.
  const std::vector<Case> cases{
      {"host unreachable",
       [](TestModule&, FakeSystem& s) { s.answer("ssh -q -l root backup-host  -o", 255, "no route"); },
       false,
       {"probe"},
       false,
       "make_backup_remotely(): the ssh unable to connect. command output: no route\nssh connection failed "
       "to: backup-host"},
      {"no temporary directory there",
       [](TestModule&, FakeSystem& s) { s.answer("ssh -q -l root backup-host \"test -d", 1); },
       false,
       {"probe", "test"},
       false,
       " does not exist on remote host: backup-host"},
      {"mkdir fails",
       [](TestModule&, FakeSystem& s) { s.answer("ssh -q -l root backup-host \"mkdir", 1, "denied"); },
       false,
       {"probe", "test", "mkdir"},
       false,
       ": the following command produced an error: ssh -q -l root backup-host \"mkdir"},
      {"second copy fails",
       [](TestModule&, FakeSystem& s) {
         s.answer("/usr/bin/scp /tmp", 0);
         // The list lies in the temporary directory named after "recording-agent" and the secret
         // under the test root, so this answer makes just the second upload fail. The list's path
         // fits the shorter beginning above as well, and this longer one has to decide.
         s.answer("/usr/bin/scp /tmp/recording", 1, "lost");
       },
       false,
       {"probe", "test", "mkdir", "scp secret", "scp list", "rm", "rmdir"},
       false,
       "command output: lost"},
      {"agent fails",
       [this](TestModule&, FakeSystem&) { agent_exit_.set("1"); },
       false,
       {"probe", "test", "mkdir", "scp secret", "scp list", "rm", "rmdir"},
       true,
       ": remote TSFD command ssh -q -l root"},
      {"agent with a defect", [this](TestModule&, FakeSystem&) { agent_exit_.set("100"); }, true, full, true,
       "Remote TSFD execution finished successfully"},
      {"no meta file there",
       [](TestModule&, FakeSystem& s) { s.answer("ssh -q -l root backup-host \"test -f", 1); },
       false,
       {"probe", "test", "mkdir", "scp secret", "scp list", "test", "rm", "rmdir"},
       true,
       " does not exist on remote host: backup-host"},
      {"fetch fails",
       [](TestModule&, FakeSystem& s) { s.answer("/usr/bin/scp root@", 1); },
       false,
       {"probe", "test", "mkdir", "scp secret", "scp list", "test", "fetch", "rm", "rmdir"},
       true,
       "produced an error: /usr/bin/scp root@"},
      {"clean-up fails", [](TestModule&, FakeSystem& s) { s.answer("ssh -q -l root backup-host \"rm", 1); },
       true, full, true, "make_backup_remotely(): unable to cleanup remote host: backup-host"},
      {"autonomous",
       [](TestModule& m, FakeSystem&) { m.options_.autonomous = true; },
       false,
       {},
       false,
       ": Autonomous mode is not supported for remote backup tsfd mode"},
      {"signing",
       [](TestModule& m, FakeSystem&) { m.options_.dgst = true; },
       false,
       {},
       false,
       ": Digital signature is not supported for remote backup tsfd mode"},
      {"encryption",
       [](TestModule& m, FakeSystem&) { m.options_.crypto_algorithm = "kuznyechik"; },
       false,
       {},
       false,
       ": Encrytping signature is not supported for remote backup tsfd mode"},
      {"host taken for an option",
       [](TestModule& m, FakeSystem&) { m.options_.remote_backup_host = "-oProxyCommand=x"; },
       false,
       {},
       false,
       "must not be empty, begin with '-' or hold a control character"},
      {"user taken for an option",
       [](TestModule& m, FakeSystem&) { m.options_.remote_user = "-oProxyCommand=x"; },
       false,
       {},
       false,
       "must not be empty, begin with '-' or hold a control character"},
      {"agent's line refused",
       [](TestModule& m, FakeSystem&) { m.options_.media_server.clear(); },
       false,
       {},
       false,
       "make_backup_remotely(): tsfd command refused: the value of -M is empty"},
      {"first copy fails",
       [this](TestModule&, FakeSystem& s) { s.answer("/usr/bin/scp " + escaped(secret()), 1, "gone"); },
       false,
       {"probe", "test", "mkdir", "scp secret", "rm", "rmdir"},
       false,
       "command output: gone"},
      {"restrictions on but missing",
       [](TestModule& m, FakeSystem&) {
         // A restriction file that does not exist is passed over: the backup succeeds, nothing
         // more is copied, and the agent gets no -X.
         m.options_.local_restrictions = true;
         m.options_.restriction_list_file = "/nonexistent/restrict.list";
       },
       true, full, true, "Cleaning remote host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exit code belongs to the fixture and outlives a case; without the reset, the 1 of "agent
    // fails" would also hold for the cases after it.
    agent_exit_.unset();
    // Otherwise agent_ran() would report the agent of an earlier case.
    fs::remove(args_file(), ignored_);
    TestModule module;
    // The setup changes this copy, so the fixture's options stay the same for the next case.
    module.options_ = module_.options_;
    FakeSystem system;
    system.answer("", 0);
    c.setup(module, system);
    test_support::LogCapture log;
    EXPECT_EQ(module.make_backup(), c.result);
    EXPECT_EQ(kinds(system.commands), c.kinds);
    EXPECT_EQ(agent_ran(), c.agent);
    EXPECT_TRUE(log.contains(c.logged)) << log.all();
    // Exit code 100 counts as success and sets this flag; exit code 1 fails the backup and leaves
    // it unset.
    EXPECT_EQ(module.defect_flag, c.name == "agent with a defect");
    // The arguments can be read only where the agent ran; no case here gives it a usable
    // restriction list.
    if (agent_ran()) {
      EXPECT_FALSE(recording_agent::has_argument(recording_agent::read_file(args_file()), "-X"));
    }
  }
}

}  // namespace
