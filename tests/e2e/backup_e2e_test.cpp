// Backups through the real executable, as the client daemon starts it, with the stand-in service and the
// stand-in agent: a full backup and the incremental chain after it, e-mail bounds, batches appended to one
// archive, users that fail, refused preparations, and a termination in the middle of a walk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "ts_include/ts_resources.h"
#include "workmail_runs.h"

namespace {

namespace fs = boost::filesystem;
using e2e::contains;
using e2e::defect_warning;
using e2e::first_end;
using e2e::read_file;
using e2e::second_end;
using e2e::snapshot_label;
using e2e::value_after;
using fake_workmail::FaultAction;
using fake_workmail::FaultKnob;

const auto generated = &test_support::generated_domain;
const auto email = &test_support::generated_email;
const auto emails = &test_support::generated_emails;
using test_support::entries_of;
using test_support::users_of;

// The quoted values after a label, in the order of the text.
std::vector<std::string> quoted_after(const std::string& text, const std::string& label) {
  std::vector<std::string> values;
  for (auto at = text.find(label + "\""); at != std::string::npos; at = text.find(label + "\"", at + 1)) {
    const auto begin = at + label.size() + 1;
    values.push_back(text.substr(begin, text.find('"', begin) - begin));
  }
  return values;
}

class BackupRun : public e2e::WorkmailRun {
 protected:
  fs::path tree(std::int64_t end_ts, const std::string& resource = "d.test") const {
    return fs::path(tmp_) / (resource + "_" + std::to_string(end_ts));
  }
  fs::path list_file() const { return fs::path(tmp_) / "arch.tsfd.list"; }

  // Sends SIGTERM to a running backup, which must end with 17 within seconds of the signal, long before
  // the bound of a termination, logging the line of every termination and leaving nothing of its own in
  // the temporary directory and no lock file.
  e2e::RunResult terminate(e2e::Process& process) {
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(kill(process.pid(), SIGTERM), 0);
    const auto result = finish(process);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20)) << "waited for the bound";
    EXPECT_EQ(result.exit_code, 17) << result.out << result.err;
    EXPECT_TRUE(contains(module_log(), "Info: Module was terminated. PID: " + std::to_string(process.pid())))
        << module_log();
    EXPECT_TRUE(entries_of(tmp_).empty());
    EXPECT_TRUE(entries_of(root_ + "/var/voduvuva-modules").empty());
    return result;
  }

  // A file of the meta-information snapshot that a run named, unpacked into a directory of its own.
  std::string snapshot_file(const e2e::RunResult& result, const std::string& name) {
    const std::string snapshot = value_after(result.out, snapshot_label);
    const fs::path directory = fs::path(work_.path()) / fs::unique_path("snapshot-%%%%%%");
    fs::create_directories(directory);
    const auto unpacked = e2e::run_program("/bin/tar", {"-xzf", snapshot, "-C", directory.string()}, {});
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.out << unpacked.err;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
      if (entry.path().filename() == name) return read_file(entry.path().string());
    }
    ADD_FAILURE() << name << " is not in " << snapshot;
    return std::string();
  }
};

TEST_F(BackupRun, FullBackupThenAnIncrementalThatContinuesTheChain) {
  auto server = serve(generated(3, 3));
  const std::string go = root_ + "/go";
  auto process = start(backup_args("arch"), {{"FAKE_TSFD_PAUSE_FILE", go}});
  ASSERT_TRUE(test_support::eventually([&] { return contains(process->out(), "TSFD PID: "); }));
  EXPECT_EQ(read_file(list_file().string()),
            "TSFD file list:\n   " + tree(first_end).string() + " : vk_workmail\n");
  std::ofstream(go) << "go";
  const auto full = finish(*process);
  ASSERT_EQ(full.exit_code, 0) << full.out << full.err;

  const fs::path archive = stored("arch");
  EXPECT_EQ(read_file((archive / "domain" / "Domain.info").string()), "d.test");
  EXPECT_EQ(entries_of(archive / "users"), emails({0, 1, 2}));
  for (unsigned n : {0u, 1u, 2u}) {
    SCOPED_TRACE(email(n));
    const fs::path user = archive / "users" / email(n);
    for (const char* name : {"UserInfo.bin", "Profile.bin", "Book.bin", "letters", "xindex_db"})
      EXPECT_TRUE(fs::exists(user / name)) << name;
    // Every third generated user has no calendar data.
    EXPECT_EQ(fs::exists(user / "calendars"), n != 2);
  }
  EXPECT_EQ(entries_of(archive / "contacts").size(), 3u);
  const std::string users_list = snapshot_file(full, "users.txt");
  for (unsigned n : {0u, 1u, 2u}) EXPECT_TRUE(contains(users_list, email(n))) << users_list;
  EXPECT_TRUE(contains(snapshot_file(full, "info.json"), "\"operation\":1,"));
  EXPECT_FALSE(fs::exists(tree(first_end)));
  EXPECT_FALSE(fs::exists(list_file()));

  server->modify_state([](fake_workmail::State& state) {
    auto& users = state.domains.at(0).users;
    users.at(1).profile->updated_at = first_end + 5;
    fake_workmail::Letter letter;
    letter.uidl = "new-letter";
    letter.content = "Subject: new\r\n\r\nnew";
    letter.folder_id = 1;
    letter.created_at = letter.changed_at = first_end + 5;
    users.at(0).letters[letter.uidl] = letter;
  });
  server->set_server_time(second_end);
  server->clear_request_log();
  const auto incremental = run(incremental_args("arch2", value_after(full.out, snapshot_label)));
  ASSERT_EQ(incremental.exit_code, 0) << incremental.out << incremental.err;
  EXPECT_FALSE(contains(incremental.out, "SET BACKUP TYPE TO FULL"));

  for (const char* list : {"Profiles/List", "PersonalBooks/List"}) {
    SCOPED_TRACE(list);
    ASSERT_EQ(server->request_log(list).size(), 1u);
    EXPECT_EQ(server->request_log(list)[0].fields.at("changed_after"), std::to_string(first_end));
  }
  ASSERT_EQ(server->request_log("BackupCalendarV1/UserList").size(), 1u);
  EXPECT_EQ(server->request_log("BackupCalendarV1/UserList")[0].fields.count("list_params"), 0u);
  EXPECT_EQ(users_of(*server, "Profiles/DumpByUser"), std::vector<std::string>{email(1)});
  EXPECT_TRUE(server->request_log("PersonalBooks/DumpByUser").empty());
  EXPECT_TRUE(server->request_log("BackupMailbox/FullBackup").empty());
  for (const auto& entry : server->request_log("BackupMailbox/IncrementalBackup"))
    EXPECT_EQ(entry.fields.at("start_ts"), std::to_string(first_end));
  EXPECT_EQ(entries_of(stored("arch2") / "users" / email(0) / "letters"),
            std::set<std::string>{"new-letter"});
  // The module fetched only the changes itself: the agent gets no reference snapshot.
  const auto calls = agent_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(std::count(calls[1].begin(), calls[1].end(), "-S"), 0);
  EXPECT_TRUE(contains(snapshot_file(incremental, "info.json"),
                       "\"operation\":3,\"start_ts\":" + std::to_string(first_end)));
}

TEST_F(BackupRun, EmailBoundsAndAChainThatCannotContinue) {
  const std::string bounds = "left_bound_of_emails user0001@d.test\nright_bound_of_emails user0003@d.test\n";
  const std::string bounded = "d.test (user0001@d.test-user0003@d.test)";
  auto server = serve(generated(4, 0), bounds);
  const auto full = run(backup_args("arch", bounded));
  ASSERT_EQ(full.exit_code, 0) << full.out << full.err;
  EXPECT_EQ(entries_of(stored("arch") / "users"), emails({1, 2}));

  struct Refusal {
    std::string config;
    std::string resource;
  };
  for (const auto& refusal : {Refusal{bounds, "d.test"}, Refusal{"", bounded}}) {
    SCOPED_TRACE(refusal.resource);
    write_config_for(*server, refusal.config);
    const auto result = run(backup_args("refused", refusal.resource));
    EXPECT_EQ(result.exit_code, 6);
    EXPECT_TRUE(contains(result.err, "for backup: incorrect bounds")) << result.err;
    EXPECT_TRUE(entries_of(tmp_).count("refused.snap_dir") == 0);
  }

  // Without bounds now, the previous range does not hold the current one: a new chain, in full.
  write_config_for(*server);
  server->set_server_time(second_end);
  server->clear_request_log();
  const auto again = run(incremental_args("arch2", value_after(full.out, snapshot_label)));
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "SET BACKUP TYPE TO FULL\n"));
  EXPECT_EQ(server->request_log("BackupMailbox/FullBackup").size(), 4u);
  EXPECT_TRUE(server->request_log("BackupMailbox/IncrementalBackup").empty());
  EXPECT_EQ(entries_of(stored("arch2") / "users"), emails({0, 1, 2, 3}));
  EXPECT_TRUE(contains(snapshot_file(again, "info.json"), "\"operation\":1,"));
}

TEST_F(BackupRun, BatchesAreAppendedToOneArchive) {
  auto server = serve(generated(5, 2));
  auto args = backup_args("arch");
  args.insert(args.end(), {"-e", "iterative_backup:yes,iterative_users_count:2"});
  const std::string go = root_ + "/go";
  // The agent waits at its second run, the first append: the tree then holds the second batch alone.
  auto process = start(args, {{"FAKE_TSFD_PAUSE_FILE", go}, {"FAKE_TSFD_ON_CALL", "2"}});
  ASSERT_TRUE(test_support::eventually([&] { return agent_calls().size() == 2; }));
  EXPECT_EQ(entries_of(tree(first_end) / "users"), emails({2, 3}));
  EXPECT_FALSE(fs::exists(tree(first_end) / "domain"));
  std::ofstream(go) << "go";
  const auto result = finish(*process);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;

  EXPECT_EQ(quoted_after(result.out, "Total user count: "), (std::vector<std::string>{"5", "3", "1"}));
  const auto calls = agent_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(std::count(calls[0].begin(), calls[0].end(), "--add"), 0);
  for (std::size_t i : {1u, 2u}) {
    const auto at = std::find(calls[i].begin(), calls[i].end(), "--add");
    ASSERT_NE(at, calls[i].end());
    EXPECT_EQ(*(at + 1), list_file().string());
  }
  EXPECT_EQ(entries_of(stored("arch") / "users"), emails({0, 1, 2, 3, 4}));
  EXPECT_TRUE(fs::exists(stored("arch") / "domain" / "Domain.info"));
  EXPECT_EQ(entries_of(stored("arch") / "contacts").size(), 2u);
  const std::string users_list = snapshot_file(result, "users.txt");
  for (unsigned n = 0; n < 5; ++n) EXPECT_TRUE(contains(users_list, email(n))) << users_list;
  EXPECT_FALSE(fs::exists(tree(first_end)));
  EXPECT_FALSE(fs::exists(list_file()));
}

// A batch is only appended to an archive that the agent made: after a failed first run no further batch
// is fetched, and the run ends with the failure. A failed agent run, the first or an append, leaves no
// work file in the temporary directory.
TEST_F(BackupRun, NoBatchFollowsAFailedAgentRun) {
  auto server = serve(generated(3, 0));
  auto args = backup_args("arch");
  args.insert(args.end(), {"-e", "iterative_backup:yes,iterative_users_count:2"});
  const auto result =
      run(args, VK_WORKMAIL_MODULE_PATH, {{"FAKE_TSFD_EXIT", "1"}, {"FAKE_TSFD_ON_CALL", "1"}});
  EXPECT_EQ(result.exit_code, 6) << result.out << result.err;
  EXPECT_EQ(agent_calls().size(), 1u);
  EXPECT_EQ(server->request_log("BackupMailbox/MailboxStructure").size(), 2u);
  EXPECT_TRUE(server->request_log("CommonBooks/Dump").empty());
  EXPECT_FALSE(fs::exists(tree(first_end)));
  EXPECT_FALSE(fs::exists(list_file()));
  EXPECT_TRUE(entries_of(tmp_).empty());

  // The second run's first agent run is the call log's second line, its first append the third.
  auto second = backup_args("arch2");
  second.insert(second.end(), {"-e", "iterative_backup:yes,iterative_users_count:2"});
  const auto append =
      run(second, VK_WORKMAIL_MODULE_PATH, {{"FAKE_TSFD_EXIT", "1"}, {"FAKE_TSFD_ON_CALL", "3"}});
  EXPECT_EQ(append.exit_code, 6) << append.out << append.err;
  EXPECT_EQ(agent_calls().size(), 3u);
  EXPECT_TRUE(entries_of(tmp_).empty());
}

// A batch whose users all failed before making their directories still hands the agent a tree.
TEST_F(BackupRun, BatchWithoutUserDirectoriesIsAppendedEmpty) {
  auto state = generated(5, 0);
  for (unsigned n : {2u, 3u}) state.domains[0].users[n].email = "bad/" + email(n);
  auto server = serve(state);
  auto args = backup_args("arch");
  args.insert(args.end(), {"-e", "iterative_backup:yes,iterative_users_count:2"});
  const auto result = run(args);
  EXPECT_EQ(result.exit_code, 100) << result.out << result.err;
  EXPECT_TRUE(contains(module_log(), "Warning: " + defect_warning)) << module_log();
  EXPECT_EQ(agent_calls().size(), 3u);
  EXPECT_EQ(entries_of(stored("arch") / "users"), emails({0, 1, 4}));
}

TEST_F(BackupRun, UserWhoseMailboxFailsEndsWithADefect) {
  auto server = serve(generated(3, 0));
  server->add_fault({"BackupMailbox/FullBackup", email(1), FaultAction::status_after, 1});
  const auto full = run(backup_args("arch"));
  EXPECT_EQ(full.exit_code, 100) << full.out << full.err;
  EXPECT_TRUE(contains(module_log(), "Warning: " + defect_warning)) << module_log();
  for (unsigned n : {0u, 2u})
    EXPECT_EQ(entries_of(stored("arch") / "users" / email(n) / "letters").size(), 2u);

  server->clear_faults();
  server->add_fault({"BackupMailbox/IncrementalBackup", email(0), FaultAction::status_after, 1});
  server->set_server_time(second_end);
  const auto incremental = run(incremental_args("arch2", value_after(full.out, snapshot_label)));
  EXPECT_EQ(incremental.exit_code, 100) << incremental.out << incremental.err;
  EXPECT_EQ(entries_of(stored("arch2") / "users"), emails({0, 1, 2}));
  // The user that failed before has no earlier mailbox: all its letters come now.
  EXPECT_EQ(entries_of(stored("arch2") / "users" / email(1) / "letters").size(), 2u);
}

TEST_F(BackupRun, RefusedPreparationsLeaveNothingBehind) {
  auto server = serve(generated(1, 0));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string resource;
    std::vector<std::string> lines;  // on standard error
    std::set<std::string> left;      // what the case itself put into -d
  };
  const std::string prepare =
      "virtual bool TsModuleVkWorkmail::prepare_resource_before_backup(const bool&): "
      "Exception occurred while preparing the resource ";
  const Case cases[] = {
      {"users list fails",
       [&] {
         server->add_fault({"BackupMailbox/Users", "", FaultAction::fail});
       },
       "d.test",
       {"Users stream reading failed with code: 14, message: injected fault",
        prepare + "\"d.test\" for backup: Users streams failed"},
       {}},
      {"no server time",
       [&] {
         fake_workmail::Knobs knobs;
         knobs.omit_server_time = true;
         server->set_knobs(knobs);
       },
       "d.test",
       {"void TsModuleVkWorkmail::fill_backup_context(): Can't start backup without timestamp",
        prepare + "\"d.test\" for backup: timestamp not found"},
       {}},
      {"data tree cannot be made",
       [&] { std::ofstream(tree(first_end).string()) << "in the way"; },
       "d.test",
       {"void TsModuleVkWorkmail::fill_backup_context(): Can't start backup without serializing path"},
       {tree(first_end).filename().string()}},
      {"resource that is no file name", [] {}, "d.test/sub", {"cannot name a data tree"}, {}},
      // The walk is done, but without the list file the agent cannot be run: its tree goes.
      {"list file cannot be written",
       [&] { fs::create_directories(list_file()); },
       "d.test",
       {"bool TsModuleUniversal::add_to_tsfd_list_file(const string&, const "
        "std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> >&, bool): "
        "can't create tsfd list file"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto result = run(backup_args("arch", c.resource));
    EXPECT_EQ(result.exit_code, 6) << result.out << result.err;
    for (const auto& line : c.lines) EXPECT_TRUE(contains(result.err, line)) << result.err;
    EXPECT_EQ(entries_of(tmp_), c.left);
    EXPECT_TRUE(agent_calls().empty());
    server->set_knobs({});
    fs::remove(tree(first_end));
  }
}

// An incremental backup without a reference snapshot cannot be completed: it is refused before the
// service is asked anything and before anything is made in the temporary directory.
TEST_F(BackupRun, IncrementalWithoutAReferenceSnapshotIsRefusedFirst) {
  auto server = serve(generated(1, 0));
  const auto result = run(backup_args("arch", "d.test", "-2"));
  EXPECT_EQ(result.exit_code, 6) << result.out << result.err;
  EXPECT_TRUE(contains(result.err,
                       "bool TsModuleUniversal::make_backup_cmd_common(std::__cxx11::string&): you must "
                       "define reference snapshot name (-s option)"))
      << result.err;
  EXPECT_TRUE(server->request_log().empty());
  EXPECT_TRUE(entries_of(tmp_).empty());
  EXPECT_TRUE(agent_calls().empty());
}

// The client daemon names the temporary directory by its full path; a relative one is taken from the
// working directory of the start, as the agent runs from the file system's root.
TEST_F(BackupRun, RelativeTemporaryDirectoryIsTakenFromTheWorkingDirectory) {
  auto server = serve(generated(1, 0));
  auto args = backup_args("arch");
  *std::find(args.begin(), args.end(), tmp_) = fs::path(tmp_).filename().string();
  const auto result = run_from(fs::path(tmp_).parent_path().string(), args);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(entries_of(stored("arch") / "users"), emails({0}));
  EXPECT_EQ(value_after(result.out, snapshot_label), tmp_ + "/arch.snap");
  EXPECT_TRUE(fs::is_regular_file(tmp_ + "/arch.snap"));
}

// SIGTERM while two users' letters are on the way: the module ends with 17 at once, leaves nothing in the
// temporary directory and no lock file, and never starts the agent.
TEST_F(BackupRun, TerminationDuringAWalk) {
  auto server = serve(generated(4, 1));
  FaultKnob hold{"BackupMailbox/FullBackup", "", FaultAction::delay_after, 1};
  hold.delay_ms = 600000;
  server->add_fault(hold);
  auto process = start(backup_args("arch"));
  ASSERT_TRUE(test_support::eventually(
      [&] { return server->request_log("BackupMailbox/MailboxStructure").size() == 2; }));
  ASSERT_EQ(kill(process->pid(), SIGTERM), 0);
  const auto result = finish(*process);
  EXPECT_EQ(result.exit_code, 17) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "Module was terminated. PID: ")) << result.out;
  EXPECT_TRUE(entries_of(tmp_).empty());
  EXPECT_TRUE(entries_of(root_ + "/var/voduvuva-modules").empty());
  EXPECT_TRUE(agent_calls().empty());
  EXPECT_TRUE(server->request_log("CommonBooks/Dump").empty());
}

// The state letter of a process in the process table ('T' while stopped), 0 when it is gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

// SIGTERM while the agent runs: the agent ends at once, also when a stop of the whole process group had
// stopped it and its shell, when it has a child of its own and works on, or when a process that is no
// child of the module (here the test) holds the agent's output open. The module cleans up and ends with
// 17 within seconds, long before the bound of a termination.
TEST_F(BackupRun, TerminationWhileTheAgentRuns) {
  struct Case {
    const char* name;
    bool stopped_first;
    bool output_held;
    std::map<std::string, std::string> knobs;
  };
  const std::string never = root_ + "/never";
  for (const Case& c :
       {Case{"stopped", true, false, {{"FAKE_TSFD_PAUSE_FILE", never}}},
        Case{"with a child", false, false, {{"FAKE_TSFD_PAUSE_FILE", never}, {"FAKE_TSFD_CHILD", "1"}}},
        Case{"output held outside", false, true, {{"FAKE_TSFD_PAUSE_FILE", never}}}}) {
    SCOPED_TRACE(c.name);
    auto server = serve(generated(2, 1));
    auto process = start(backup_args("arch"), c.knobs);
    ASSERT_TRUE(test_support::eventually([&] { return contains(process->out(), "TSFD PID: "); }));
    const pid_t agent = std::stoi(value_after(process->out(), "TSFD PID: "));
    // The pipe to the module, opened anew through the agent's descriptor.
    const ts_resources::UniqueFd held(
        c.output_held ? ::open(("/proc/" + std::to_string(agent) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC)
                      : -1);
    ASSERT_EQ(held.valid(), c.output_held);
    if (c.stopped_first) {
      ASSERT_EQ(kill(-process->pid(), SIGTSTP), 0);
      ASSERT_TRUE(test_support::eventually(
          [&] { return process_state(agent) == 'T' && contains(module_log(), " put on pause"); }));
    }
    terminate(*process);
  }
}

// SIGTERM while a later run of the agent waits, the listing of the archive after the backup or the append
// of a batch, whose output a process that is no child of the module (here the test) holds open: the
// module stops reading once its children are ended, as it does for the agent's backup run, and ends
// with 17 within seconds, long before the bound of a termination, leaving nothing of the run in -d.
TEST_F(BackupRun, TerminationWhileTheListingOrAnAppendRuns) {
  struct Case {
    const char* name;
    std::string parameters;
  };
  const std::string never = root_ + "/never";
  const std::string pid_file = root_ + "/agent.pid";
  for (const Case& c :
       {Case{"listing", "file_list:true"}, Case{"append", "iterative_backup:yes,iterative_users_count:1"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    auto server = serve(generated(2, 1));
    auto args = backup_args("arch-" + std::string(c.name));
    args.insert(args.end(), {"-e", c.parameters});
    auto process = start(args, {{"FAKE_TSFD_PAUSE_FILE", never},
                                {"FAKE_TSFD_PID_FILE", pid_file},
                                {"FAKE_TSFD_ON_CALL", std::to_string(agent_calls().size() + 2)}});
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(pid_file); }));
    const std::string agent = std::to_string(std::stoi(read_file(pid_file)));
    const ts_resources::UniqueFd held(::open(("/proc/" + agent + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    // The listing comes after the snapshot file was packed and named: a stopped backup keeps none.
    terminate(*process);
  }
}

// SIGTERM as the append of a batch is about to start: the walk of the second batch has fetched the last
// kind of data of its user. From the moment the termination begins no child starts and the release
// hook goes no further; an append that had started already is ended with the other children. Either way
// the run ends with 17 within seconds, although the stand-in's append would never end on its own, and
// leaves nothing behind.
TEST_F(BackupRun, TerminationAsTheAppendOfABatchIsAboutToStart) {
  auto server = serve(generated(3, 1));
  auto args = backup_args("arch");
  args.insert(args.end(), {"-e", "iterative_backup:yes,iterative_users_count:1"});
  auto process = start(args, {{"FAKE_TSFD_PAUSE_FILE", root_ + "/never"}, {"FAKE_TSFD_ON_CALL", "2"}});
  ASSERT_TRUE(
      test_support::eventually([&] { return users_of(*server, "PersonalBooks/DumpByUser").size() == 2; }));
  terminate(*process);
  EXPECT_LE(agent_calls().size(), 2u);
}

// The children of a process that have ended and wait to be reaped.
std::size_t zombie_children(pid_t parent) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file((entry.path() / "stat").string());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 4 >= stat.size() || stat[name_end + 2] != 'Z') continue;
    if (std::atol(stat.c_str() + name_end + 4) == parent) ++count;
  }
  return count;
}

// An agent that leaves orphans, which the module adopts as a child subreaper: each run's orphans are
// reaped once they have ended, so that a batched backup collects no zombies, and the module's own
// children keep their exit status all the same (every run succeeds).
TEST_F(BackupRun, OrphansOfTheAgentAreReapedBatchAfterBatch) {
  auto server = serve(generated(3, 1));
  auto args = backup_args("arch");
  args.insert(args.end(), {"-e", "iterative_backup:yes,iterative_users_count:1"});
  const std::string go = root_ + "/go";
  // The third run, the second append, waits: the runs before it have left four orphans by then.
  auto process =
      start(args, {{"FAKE_TSFD_ORPHANS", "2"}, {"FAKE_TSFD_PAUSE_FILE", go}, {"FAKE_TSFD_ON_CALL", "3"}});
  ASSERT_TRUE(test_support::eventually([&] { return agent_calls().size() == 3; }));
  EXPECT_EQ(zombie_children(process->pid()), 0u);
  std::ofstream(go) << "go";
  const auto result = finish(*process);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(entries_of(stored("arch") / "users"), emails({0, 1, 2}));
}

}  // namespace
