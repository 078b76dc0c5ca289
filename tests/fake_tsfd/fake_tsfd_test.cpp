// The stand-in transfer agent, run as a process the way the module runs it.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/files.h"

namespace {

namespace fs = boost::filesystem;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// What one ended run leaves behind, filled by finish. exit_code and signal are read together: a
// run that exits by itself has signal 0, a killed one has exit_code -1 and the signal's number.
struct Outcome {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string output;  // standard output and error together, as " 2>&1" gives them
};

// Starts the agent with the arguments, the test root and the knobs; no other knob leaks in.
std::unique_ptr<test_support::Child> start(const fs::path& root, const Args& args, const Env& env) {
  test_support::ChildOptions options;
  options.environment = env;
  // Set after the knobs are copied in, so the test's own root wins even if env holds the same key.
  options.environment["VODUVUVA_ROOT"] = root.string();
  options.left_out = {"FAKE_TSFD_"};
  options.working_directory = "/";
  options.output_pipe = true;
  options.error_to_output = true;
  // The binary's path goes first as argv[0]; CallLogRecordsEachArgv expects to find it there in
  // the log.
  Args argv{TSFD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child is handed back while it may still run, so a test can act on it before finish
  // collects the result.
  return std::make_unique<test_support::Child>(argv, options);
}

// Blocks until the child ends. A test that holds the agent with a pause file has to release it
// before calling this.
Outcome finish(test_support::Child& child) {
  const test_support::ChildResult result = child.wait();
  Outcome run;
  run.output = result.out;
  run.signal = result.signal;
  // The exit code counts only when no signal ended the child; otherwise -1 takes its place, a
  // value no real exit status can have.
  run.exit_code = result.signal == 0 ? result.exit_code : -1;
  return run;
}

std::string read_file(const fs::path& path) {
  return test_support::read_file(path.string());
}

void write_file(const fs::path& path, const std::string& content) {
  test_support::write_file(path.string(), content);
}

// Every entry below the directory: a file's content, or "<dir>".
std::map<std::string, std::string> tree_of(const fs::path& directory) {
  // Maps each path to its content, so two trees compare with one ==. Directories are entries too,
  // which makes a lost empty directory show up as a difference.
  std::map<std::string, std::string> tree;
  for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
    // Names are relative to the directory and use '/', so trees in different places compare equal:
    // domain/Domain.info has the same key below tree_ and below restored_/vk_workmail.
    const std::string name = fs::relative(it->path(), directory).generic_string();
    tree[name] = fs::is_directory(it->path()) ? "<dir>" : read_file(it->path());
  }
  return tree;
}

// Gives each test its own temporary base directory with an agent root, a source tree and a task
// secret. A test builds a list file, passes it to one of the *_args builders, hands the result to
// run, and then looks at the Outcome, at stored() for what the agent kept, or at restored_ for
// what came back.
class FakeTsfd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_ / "root";
    tmp_ = base_ / "tmp";
    secret_ = root_ / "var/tasks/task_secret_7";
    tree_ = tmp_ / "example.org_1700000000";
    // Only the path is set here; the file itself comes from the agent, through -m.
    meta_ = tmp_ / "arch1.snap_dir/arch1.meta";
    restored_ = base_ / "dest/42.rest";
    // Two paths joined by a comma, because -x takes both as one value. No key files are written
    // here, and the backups are still expected to succeed.
    keys_ = (root_ / "keys/master-key").string() + "," + (root_ / "keys/secret-key.pem").string();
    // Makes the directory meta_ goes into. RestoreFindsTheArchive also uses it as a second source
    // directory.
    fs::create_directories(tmp_ / "arch1.snap_dir");
    write_file(secret_, "task secret");
    std::string all_bytes;
    // Every byte value once, including NUL, CR and LF, so a copy that stops at NUL or converts
    // line ends is noticed. The counter is an int because an unsigned char would never reach 256.
    // The listing test relies on the resulting size of 256.
    for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
    write_file(tree_ / "domain" / "Domain.info", "example.org");
    write_file(tree_ / "users" / "a@example.org" / "Profile.bin", all_bytes);
    // Mixes CRLF and a bare LF, which have to come back unchanged.
    write_file(tree_ / "users" / "a@example.org" / "letters" / "1.eml", "Subject: one\r\n\r\nbody\n");
    // An empty file and, below, an empty directory: entries that a copy driven by content alone
    // would lose.
    write_file(tree_ / "users" / "a@example.org" / "Book.bin", "");
    fs::create_directories(tree_ / "users" / "a@example.org" / "calendars");
  }

  // The temporary unique_ptr lives until the end of the full expression, so the child outlasts the
  // finish call that waits for it.
  Outcome run(const Args& args, const Env& env = {}) { return finish(*start(root_, args, env)); }

  // Writes the list for a backup or an append, one "   <path> : <name>" line per record, the name
  // being the place in the archive: {tree_, "vk_workmail"} puts domain/Domain.info at
  // vk_workmail/domain/Domain.info. Calls with the same name overwrite the same file, so run the
  // agent on one list before building the next.
  fs::path list_file(const std::vector<std::pair<fs::path, std::string>>& records,
                     const std::string& name = "arch1.tsfd.list") {
    std::string content = "TSFD file list:\n";
    for (const auto& record : records)
      content += "   " + record.first.string() + " : " + record.second + "\n";
    write_file(tmp_ / name, content);
    return tmp_ / name;
  }
  // Writes the list for -f. It shares the header line with list_file, but each record is a bare
  // archive path with no indent and no " : ".
  fs::path restore_list(const std::vector<std::string>& paths) {
    std::string content = "TSFD file list:\n";
    for (const auto& path : paths) content += path + "\n";
    write_file(tmp_ / "granular_list.tsfdlist", content);
    return tmp_ / "granular_list.tsfdlist";
  }

  // The command lines as the framework builds them, with every default.
  Args backup_args(const fs::path& list, const std::string& archive = "arch1") {
    // Some tests change this vector by position: index 12 is the value of -z and index 16 the
    // value of -M. A switch added before them shifts both. -2 is the only switch here that has no
    // value, which the without helper in WrongCommandLinesAreRefused depends on.
    return {"-a",
            "sha2",
            "-2",
            "-b",
            "16384",
            "-t",
            "104857600",
            "-c",
            list.string(),
            "-x",
            keys_,
            "-z",
            "None",
            "-A",
            "0",
            "-M",
            "media1",
            "-N",
            archive,
            "-T",
            "7",
            "-s",
            secret_.string(),
            "-m",
            meta_.string()};
  }
  Args append_args(const fs::path& list, const std::string& archive = "arch1") {
    // Differs from the backup in naming the existing archive with -U and the list with --add, in
    // place of -N and -c, and in passing no -x.
    return {
        "-a",          "sha2", "-2",     "-b", "16384", "-t", "104857600",      "-U", archive,        "--add",
        list.string(), "-M",   "media1", "-T", "7",     "-s", secret_.string(), "-m", meta_.string(), "-z",
        "None",        "-A",   "0"};
  }
  Args restore_args(const fs::path& meta, const std::string& record = "42") {
    // Index 16 is the value of -m; WrongCommandLinesAreRefused erases it by position. The default
    // record "42" is not an archive name, so with it the archive has to be found through the meta
    // file.
    return {"-a",
            "sha2",
            "-2",
            "-b",
            "16384",
            "-t",
            "104857600",
            "-R",
            record,
            "-M",
            "media1",
            "-T",
            "7",
            "-s",
            secret_.string(),
            "-m",
            meta.string(),
            "-d",
            restored_.string()};
  }
  fs::path stored(const std::string& archive = "arch1") {
    // Where the agent keeps an archive sent to a media server. The media1 part has to match the -M
    // value in the argument builders.
    return root_ / "var/fake_tsfd_store/media1" / archive / "data";
  }

  // Has to stay declared before base_, whose initialiser reads its path: members are initialised
  // in the order of declaration.
  test_support::TempDir base_directory_{"fake_tsfd"};
  const fs::path base_{base_directory_.path()};
  fs::path root_, tmp_, secret_, tree_, meta_, restored_;
  std::string keys_;
};

TEST_F(FakeTsfd, BackupThenRestoreBringsFilesBackByteForByte) {
  write_file(tmp_ / "notes.txt", "notes");
  // One record is a directory and one a single file. For the file, the name after " : " is its
  // full path in the archive, not a directory to put it in.
  const Outcome backup =
      run(backup_args(list_file({{tree_, "vk_workmail"}, {tmp_ / "notes.txt", "extra/notes.txt"}})));
  ASSERT_EQ(backup.exit_code, 0) << backup.output;
  // rfind with position 0 matches only at the very start, so this is a "starts with" check. The
  // "\n" in the next two searches ties those words to the start of a line.
  EXPECT_EQ(backup.output.rfind("TSFD PID: ", 0), 0u) << backup.output;
  EXPECT_NE(backup.output.find("\nPacked: "), std::string::npos);
  EXPECT_NE(backup.output.find("\nTransferred: "), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(stored() / "vk_workmail/users/a@example.org/Profile.bin"));
  ASSERT_TRUE(fs::is_regular_file(meta_));

  const Outcome restore = run(restore_args(meta_));
  ASSERT_EQ(restore.exit_code, 0) << restore.output;
  EXPECT_EQ(restore.output.rfind("TSFD PID: ", 0), 0u);
  EXPECT_NE(restore.output.find("\nUnpacked: "), std::string::npos);
  // Covers contents, the empty file and the empty directory at once.
  EXPECT_EQ(tree_of(restored_ / "vk_workmail"), tree_of(tree_));
  EXPECT_EQ(read_file(restored_ / "extra/notes.txt"), "notes");

  // The listing needs only the meta file: no media server, archive name or restore directory is
  // passed.
  const Outcome listing = run({"-l", meta_.string(), "-v", "1"});
  ASSERT_EQ(listing.exit_code, 0) << listing.output;
  EXPECT_EQ(listing.output.find("TSFD PID: "), std::string::npos);
  EXPECT_NE(listing.output.find("f 256 vk_workmail/users/a@example.org/Profile.bin\n"), std::string::npos)
      << listing.output;
  EXPECT_NE(listing.output.find("d vk_workmail/users/a@example.org/calendars\n"), std::string::npos);
}

TEST_F(FakeTsfd, RestoreFindsTheArchive) {
  ASSERT_EQ(run(backup_args(list_file({{tree_, "vk_workmail"}}))).exit_code, 0);
  // Without the meta file the record id names the archive.
  EXPECT_EQ(run(restore_args(tmp_ / "missing.meta", "arch1")).exit_code, 0);
  EXPECT_TRUE(fs::exists(restored_ / "vk_workmail/domain/Domain.info"));
  // An archive that is not on the media server is a failed restore.
  const Outcome missing = run(restore_args(tmp_ / "missing.meta", "arch2"));
  // Exit code 2 tells a restore that found no archive from a refused run, which gives 1.
  EXPECT_EQ(missing.exit_code, 2) << missing.output;
  // A second backup under the same name is refused and leaves the archive as it was.
  EXPECT_EQ(run(backup_args(list_file({{tmp_ / "arch1.snap_dir", "other"}}))).exit_code, 1);
  // The refused backup used a different source and the name "other", so anything it had written
  // would be visible here.
  EXPECT_FALSE(fs::exists(stored() / "other"));
}

TEST_F(FakeTsfd, AddAppendsABatchToTheArchive) {
  ASSERT_EQ(run(backup_args(list_file({{tree_, "vk_workmail"}}))).exit_code, 0);
  const fs::path batch = tmp_ / "batch2";
  // One path is new and the other is already in the archive, so the restore below shows both
  // effects: the new file is added, the repeated one takes the later content, and files only in
  // the first batch stay.
  write_file(batch / "users" / "b@example.org" / "UserInfo.bin", "user b");
  write_file(batch / "domain" / "Domain.info", "example.org again");
  const Outcome add = run(append_args(list_file({{batch, "vk_workmail"}})));
  ASSERT_EQ(add.exit_code, 0) << add.output;

  ASSERT_EQ(run(restore_args(meta_)).exit_code, 0);
  EXPECT_EQ(read_file(restored_ / "vk_workmail/users/b@example.org/UserInfo.bin"), "user b");
  EXPECT_EQ(read_file(restored_ / "vk_workmail/domain/Domain.info"), "example.org again");
  EXPECT_TRUE(fs::is_regular_file(restored_ / "vk_workmail/users/a@example.org/letters/1.eml"));

  // A batch that puts a file where the archive holds a directory changes nothing.
  write_file(tmp_ / "clash" / "users", "not a directory");
  // Nothing is wrong with this file itself. If the agent stored part of the batch before noticing
  // the clash, or went on after it, zzz could turn up in the archive.
  write_file(tmp_ / "clash" / "zzz", "new");
  const Outcome clash = run(append_args(list_file({{tmp_ / "clash", "vk_workmail"}})));
  EXPECT_EQ(clash.exit_code, 1);
  EXPECT_NE(clash.output.find("a directory stands where a file goes"), std::string::npos) << clash.output;
  EXPECT_FALSE(fs::exists(stored() / "vk_workmail/zzz"));
  EXPECT_TRUE(fs::is_directory(stored() / "vk_workmail/users"));

  // An append does not create an archive: arch9 was never backed up, so the run is refused.
  EXPECT_EQ(run(append_args(list_file({{batch, "vk_workmail"}}), "arch9")).exit_code, 1);
}

TEST_F(FakeTsfd, GranularRestoreBringsOnlyTheListedPaths) {
  ASSERT_EQ(run(backup_args(list_file({{tree_, "vk_workmail"}}))).exit_code, 0);
  Args args = restore_args(meta_);
  // The third path is not in the archive. The agent has to name it in its output and still end
  // with 0 after restoring the other two.
  const fs::path list = restore_list({"vk_workmail/domain", "vk_workmail/users/a@example.org/letters",
                                      "vk_workmail/users/nobody@example.org/Book.bin"});
  args.insert(args.end(), {"-f", list.string()});
  const Outcome restore = run(args);
  ASSERT_EQ(restore.exit_code, 0) << restore.output;
  EXPECT_NE(restore.output.find("Not in the archive: vk_workmail/users/nobody@example.org/Book.bin"),
            std::string::npos);
  // Parents of the listed paths are created on the way, but their other entries, such as
  // Profile.bin, Book.bin and calendars, have to stay out.
  const std::map<std::string, std::string> expected = {
      {"vk_workmail", "<dir>"},
      {"vk_workmail/domain", "<dir>"},
      {"vk_workmail/domain/Domain.info", "example.org"},
      {"vk_workmail/users", "<dir>"},
      {"vk_workmail/users/a@example.org", "<dir>"},
      {"vk_workmail/users/a@example.org/letters", "<dir>"},
      {"vk_workmail/users/a@example.org/letters/1.eml", "Subject: one\r\n\r\nbody\n"}};
  EXPECT_EQ(tree_of(restored_), expected);
}

TEST_F(FakeTsfd, LocalArchiveBackupAddRestoreAndVerify) {
  const fs::path archive = tmp_ / "arch1.tsfd";
  const fs::path signature = tmp_ / "arch1.tsfd.signature";
  // A local archive is named by its file with -n, in place of the switches for the media server,
  // archive name and task.
  Args backup = {"-a",
                 "sha2",
                 "-2",
                 "-b",
                 "16384",
                 "-t",
                 "104857600",
                 "-c",
                 list_file({{tree_, "vk_workmail"}}).string(),
                 "-x",
                 keys_,
                 "-z",
                 "None",
                 "-A",
                 "0",
                 "-n",
                 archive.string(),
                 "-m",
                 meta_.string(),
                 "-g",
                 signature.string(),
                 "--passin",
                 "master-key",
                 "--sign",
                 "secret-key.pem"};
  const Outcome made = run(backup);
  ASSERT_EQ(made.exit_code, 0) << made.output;

  const fs::path batch = tmp_ / "batch2";
  write_file(batch / "users" / "b@example.org" / "UserInfo.bin", "user b");
  // The append gets -g as well. The first verify below comes after it and expects 0, so the
  // signature has to match the archive as it stands after the append.
  const Outcome add =
      run({"-a", "sha2", "-2", "-b", "16384", "-u", archive.string(), "--add",
           list_file({{batch, "vk_workmail"}}).string(), "-z", "None", "-A", "0", "-g", signature.string()});
  ASSERT_EQ(add.exit_code, 0) << add.output;

  const Outcome restore = run({"-a", "sha2", "-2", "-b", "16384", "-t", "104857600", "-r", archive.string(),
                               "-d", restored_.string()});
  ASSERT_EQ(restore.exit_code, 0) << restore.output;
  // Starts from the source tree and adds what the batch brings. The users directory is already in
  // it, so only the new user's directory and file are added.
  std::map<std::string, std::string> expected = tree_of(tree_);
  expected["users/b@example.org"] = "<dir>";
  expected["users/b@example.org/UserInfo.bin"] = "user b";
  EXPECT_EQ(tree_of(restored_ / "vk_workmail"), expected);

  // The append was given no -m, yet a listing through the same meta file has to show its file;
  // "user b" is 6 bytes.
  const Outcome listing = run({"-l", meta_.string(), "-v", "1"});
  EXPECT_NE(listing.output.find("f 6 vk_workmail/users/b@example.org/UserInfo.bin\n"), std::string::npos)
      << listing.output;

  write_file(tmp_ / "public.pem", "public key");
  const Args verify = {"-n",
                       archive.string(),
                       "-g",
                       signature.string(),
                       "--verify",
                       "--public-key",
                       (tmp_ / "public.pem").string()};
  EXPECT_EQ(run(verify).exit_code, 0);
  // The temporary stream is flushed and closed at the end of this statement, so the extra bytes
  // are on disk before the next verify starts.
  std::ofstream(archive.string(), std::ios::app) << "tampered";
  EXPECT_EQ(run(verify).exit_code, 1);
}

TEST_F(FakeTsfd, KnobsGiveTheirExitCodes) {
  struct Case {
    Env env;
    int exit_code;
    int signal;
    bool archive_made;
  };
  // Code 100 is the one failure code here that leaves an archive. The last three cases hold a
  // value out of range (an exit status ends at 255), an unknown signal name and an unknown knob;
  // each has to end with 1 rather than be ignored.
  const Case cases[] = {
      {{{"FAKE_TSFD_EXIT", "1"}}, 1, 0, false},
      {{{"FAKE_TSFD_EXIT", "2"}}, 2, 0, false},
      {{{"FAKE_TSFD_EXIT", "37"}}, 37, 0, false},
      {{{"FAKE_TSFD_EXIT", "100"}}, 100, 0, true},
      {{{"FAKE_TSFD_KILL", "TERM"}}, -1, SIGTERM, false},
      {{{"FAKE_TSFD_KILL", "9"}}, -1, SIGKILL, false},
      {{{"FAKE_TSFD_EXIT", "1"}, {"FAKE_TSFD_ON_CALL", "5"}}, 0, 0, true},  // not this call
      {{{"FAKE_TSFD_EXIT", "256"}}, 1, 0, false},
      {{{"FAKE_TSFD_KILL", "NOPE"}}, 1, 0, false},
      {{{"FAKE_TSFD_EXTI", "1"}}, 1, 0, false},  // a misspelt knob
  };
  int number = 0;
  for (const Case& c : cases) {
    // Each case gets its own archive, knob1, knob2 and so on, since a second backup under a used
    // name is refused with 1 and would hide the knob's effect. The number also identifies the case
    // in messages, counted from 1.
    const std::string archive = "knob" + std::to_string(++number);
    const Outcome r = run(backup_args(list_file({{tree_, "vk_workmail"}}), archive), c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << "case " << number << ": " << r.output;
    EXPECT_EQ(r.signal, c.signal) << "case " << number;
    EXPECT_EQ(fs::exists(stored(archive)), c.archive_made) << "case " << number;
    // Code 1 also stands for a refused knob, so the PID line is not checked there. Killed runs
    // have -1 and are checked: the line has to be out before the signal strikes.
    if (r.exit_code != 1) {
      EXPECT_EQ(r.output.rfind("TSFD PID: ", 0), 0u) << "case " << number << ": " << r.output;
    }
  }
}

TEST_F(FakeTsfd, LinksInASourceTreeAreNotStoredAndMarkADefect) {
  // The target is a file that exists, so an agent that followed links would store its content
  // under this name.
  fs::create_symlink("/etc/passwd", tree_ / "users" / "link");
  const Outcome r = run(backup_args(list_file({{tree_, "vk_workmail"}})));
  // 100 means the archive was made but with a defect, so the rest of the tree still has to be
  // stored.
  EXPECT_EQ(r.exit_code, 100) << r.output;
  EXPECT_TRUE(fs::exists(stored() / "vk_workmail/users/a@example.org/Profile.bin"));
  // symlink_status looks at the entry itself; a plain exists would follow a stored link and answer
  // for its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stored() / "vk_workmail/users/link")));
}

TEST_F(FakeTsfd, OnCallFailsOnlyTheNthRun) {
  // The same knobs go to all three runs. Each run is a separate process, so the agent has to carry
  // its count from one to the next: the first passes, the second fails, the third passes again.
  const Env env = {{"FAKE_TSFD_EXIT", "1"}, {"FAKE_TSFD_ON_CALL", "2"}};
  ASSERT_EQ(run(backup_args(list_file({{tree_, "vk_workmail"}})), env).exit_code, 0);
  EXPECT_EQ(run(append_args(list_file({{tree_, "vk_workmail"}})), env).exit_code, 1);
  EXPECT_EQ(run(append_args(list_file({{tree_, "vk_workmail"}})), env).exit_code, 0);
}

// The process-id file is written before the pause, also by the listing, which prints no PID line.
TEST_F(FakeTsfd, PauseFileHoldsTheAgentAfterItsPidLineAndItsPidFile) {
  const fs::path go = tmp_ / "go";
  const fs::path pid_file = tmp_ / "agent.pid";
  // Uses start instead of run, because the test has to look around while the agent is held.
  const auto child =
      start(root_, backup_args(list_file({{tree_, "vk_workmail"}})),
            {{"FAKE_TSFD_PAUSE_FILE", go.string()}, {"FAKE_TSFD_PID_FILE", pid_file.string()}});
  std::string first;
  ASSERT_TRUE(child->read_line(first));
  // The agent has to print the id of the very process the test started, not that of a further
  // child.
  EXPECT_EQ(first, "TSFD PID: " + std::to_string(child->pid()));
  // Polled, because the PID line may arrive a moment before the file exists.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(pid_file); }));
  EXPECT_EQ(read_file(pid_file), std::to_string(child->pid()) + "\n");
  EXPECT_FALSE(fs::exists(stored()));  // held before any work
  // Releases the agent; its mere existence is enough, as the file is empty. This has to come
  // before finish, which would otherwise wait for an agent that is still held.
  write_file(go, "");
  const Outcome r = finish(*child);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(fs::exists(stored()));
}

// A run that leaves orphans still ends (once they have ended) and does its work; a count that is no
// number is refused.
TEST_F(FakeTsfd, OrphansEndBeforeTheRunEnds) {
  const Outcome r = run(backup_args(list_file({{tree_, "vk_workmail"}})), {{"FAKE_TSFD_ORPHANS", "3"}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(fs::exists(stored()));
  // A new archive name matters here: under arch1 the backup would be refused as a repeat and give
  // 1 whatever the knob said.
  EXPECT_EQ(run(backup_args(list_file({{tree_, "vk_workmail"}}), "other"), {{"FAKE_TSFD_ORPHANS", "many"}})
                .exit_code,
            1);
}

TEST_F(FakeTsfd, CallLogRecordsEachArgv) {
  const fs::path log = tmp_ / "calls.log";
  // Quotes, a space, a dollar sign and a backtick would come out changed if the arguments passed
  // through a shell or were logged without escaping.
  const Args odd = {"-l", "a b'c\"$d`e", "-v", "1"};
  const Args line_feed = {"-l", "x\ny", "-v", "1"};
  // The result is left unchecked, as only the log line matters here.
  run(odd, {{"FAKE_TSFD_LOG", log.string()}});
  EXPECT_EQ(run(line_feed, {{"FAKE_TSFD_LOG", log.string()}}).exit_code, 1);
  // A log named by the knob replaces the default one rather than adding to it.
  EXPECT_FALSE(fs::exists(root_ / "var/fake_tsfd_calls.log"));

  std::ifstream in(log.string());
  std::vector<Args> calls;
  // Each line has to be a complete JSON array. The line feed inside "x\ny" must therefore be
  // written as an escape; a raw one would split the record and break the parse.
  for (std::string line; std::getline(in, line);) {
    Args call;
    const boost::json::value parsed = boost::json::parse(line);
    for (const auto& value : parsed.as_array()) call.emplace_back(value.as_string().c_str());
    calls.push_back(call);
  }
  ASSERT_EQ(calls.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Args& expected = i == 0 ? odd : line_feed;
    // One more than the arguments passed, for argv[0]. The assertion also guards the indexing and
    // the iterator range below.
    ASSERT_EQ(calls[i].size(), expected.size() + 1);
    EXPECT_EQ(calls[i][0], TSFD_BINARY);
    EXPECT_EQ(Args(calls[i].begin() + 1, calls[i].end()), expected);
  }

  run({"-Q"});  // the default log lies under the root
  // An exact match works because the two earlier runs logged elsewhere, so this file holds one
  // record. TSFD_BINARY has to be a string literal for the pieces to join.
  EXPECT_EQ(read_file(root_ / "var/fake_tsfd_calls.log"), "[\"" TSFD_BINARY "\",\"-Q\"]\n");
}

TEST_F(FakeTsfd, WrongCommandLinesAreRefused) {
  const Args good = backup_args(list_file({{tree_, "vk_workmail"}}));
  // Copies the good command line without one switch and its value: without("-M") drops both "-M"
  // and "media1".
  auto without = [&](const std::string& name) {
    Args args;
    for (std::size_t i = 0; i < good.size(); ++i) {
      if (good[i] == name) {
        // Skips the value that follows the switch. -2 has none, so skipping there would also drop
        // the "-b" after it.
        if (name != "-2") ++i;
      } else {
        args.push_back(good[i]);
      }
    }
    return args;
  };
  auto with = [&](Args extra) {
    Args args = good;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // With the value gone, -d directly follows -m, and the agent must not take it as the meta file's
  // path.
  Args value_dropped = restore_args(meta_);
  value_dropped.erase(value_dropped.begin() + 16);  // " -m " left without its value: "-m -d <dir>"
  // Most cases change a command line that is otherwise right, and the message is checked besides
  // the code, since 1 alone would not show which rule refused it.
  const struct {
    Args args;
    const char* message;
  } cases[] = {
      {with({"-Q", "1"}), "unknown switch '-Q'"},
      {with({"stray"}), "unexpected argument 'stray'"},
      {value_dropped, "switch -m needs a value"},
      {without("-M"), "needs switch -M"},
      {without("-2"), "needs switch -2|-5"},
      {with({"-5"}), "takes only one of -2|-5"},
      {with({"-d", "/tmp"}), "switch -d does not belong to the backup"},
      {with({"-z", "None"}), "switch -z is given twice"},
      {with({"-e", "deduplication:1,colour:red"}), "unknown agent setting in -e: 'colour'"},
      {with({"-C", "kuznyechik"}), "switches -C and -k go together"},
      {with({"-R", "42"}), "more than one operation"},
      {{"-a", "sha2"}, "no operation given"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  Args bad_word = good;
  // Replaces "None", the value of -z.
  bad_word[12] = "Wrong or deprecated compression type: 0";
  EXPECT_NE(run(bad_word).output.find("unknown compression type"), std::string::npos);
  // The unchanged line passes, so the refusals above came from the changes. It also shows that
  // none of those runs left an archive, because a second arch1 would be refused.
  EXPECT_EQ(run(good).exit_code, 0);
}

TEST_F(FakeTsfd, UnsafeNamesAndPathsAreRefused) {
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  // Records are raw lines rather than list_file pairs, because the last one lacks the indent that
  // list_file always writes.
  const struct {
    std::string list_record;
    const char* message;
  } backups[] = {
      {"   " + tree_.string() + " : ../escape", "may not hold '.' or '..'"},
      {"   " + tree_.string() + " : vk/../../escape", "may not hold '.' or '..'"},
      {"   " + tree_.string() + " : " + outside.string(), "archive path must be relative"},
      {"   " + tree_.string() + " : vk\tworkmail", "control character"},
      {tree_.string() + " : vk_workmail", "is not \"   <path> : <name>\""},
  };
  for (const auto& c : backups) {
    // The header stays correct, so only the record can be the reason for the refusal.
    write_file(tmp_ / "bad.list", "TSFD file list:\n" + c.list_record + "\n");
    const Outcome r = run(backup_args(tmp_ / "bad.list", "bad"));
    EXPECT_EQ(r.exit_code, 1) << c.list_record;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  Args slash_server = backup_args(list_file({{tree_, "vk_workmail"}}));
  // Index 16 is the value of -M, which becomes a directory name in the store; "../media" would
  // lead out of it.
  slash_server[16] = "../media";
  EXPECT_NE(run(slash_server).output.find("must be one path component"), std::string::npos);

  ASSERT_EQ(run(backup_args(list_file({{tree_, "vk_workmail"}}))).exit_code, 0);
  // A step up at the start, an absolute path, and steps up hidden behind a real archive directory.
  for (const char* path : {"../outside", "/etc", "vk_workmail/../../outside"}) {
    Args args = restore_args(meta_);
    args.insert(args.end(), {"-f", restore_list({path}).string()});
    EXPECT_EQ(run(args).exit_code, 1) << path;
  }
  // A link inside the restore directory does not lead the restore out of it.
  fs::create_directories(restored_);
  // The link takes the name of the archive's top directory, so each restored file would pass
  // through it into outside. The check at the end confirms that nothing arrived there.
  fs::create_directory_symlink(outside, restored_ / "vk_workmail");
  const Outcome linked = run(restore_args(meta_));
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_NE(linked.output.find("symbolic link in the way"), std::string::npos) << linked.output;
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
