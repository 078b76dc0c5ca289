// The restore directory's edges through the real executable, the target service compared object by
// object: every deployed user is checked against a catalogue whatever catalogue is missing; nothing of
// the directory's own bookkeeping is reached through a link; chosen letters come back from the archive
// that holds them; two restores never share one restore directory at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "restore_runs.h"

namespace {

using namespace e2e_restore;

class RestoreDirectory : public RestoreRun {
 protected:
  // A copy of the snapshot file that a backup named, without one of its entries.
  std::string snapshot_without(const e2e::RunResult& backup, const std::string& entry) {
    const fs::path unpacked = fs::path(work_.path()) / fs::unique_path("unpacked-%%%%%%");
    fs::create_directories(unpacked);
    const auto untar =
        e2e::run_program("/bin/tar", {"-xzf", snapshot_copy(backup), "-C", unpacked.string()}, {});
    EXPECT_EQ(untar.exit_code, 0) << untar.err;
    EXPECT_TRUE(fs::exists(unpacked / entry)) << entry;
    fs::remove_all(unpacked / entry);
    const fs::path snapshot = fs::path(work_.path()) / fs::unique_path("without-%%%%%%.snap");
    const auto tar =
        e2e::run_program("/bin/tar", {"-czf", snapshot.string(), "-C", unpacked.string(), "."}, {});
    EXPECT_EQ(tar.exit_code, 0) << tar.err;
    return snapshot.string();
  }

  // A full backup of a domain of two users with a letter each and the incremental after it, with the
  // source's state then.
  struct TwoBackups {
    e2e::RunResult full;
    e2e::RunResult incremental;
    State from;
  };
  TwoBackups two_backups() {
    auto source = serve(generated(2, 1));
    TwoBackups backups{back_up(*source), {}, {}};
    source->set_server_time(second_end);
    write_config_for(*source);
    backups.incremental = run(incremental_args("arch2", snapshot_copy(backups.full)));
    EXPECT_EQ(backups.incremental.exit_code, 0) << backups.incremental.out << backups.incremental.err;
    backups.from = source->state();
    return backups;
  }

  // The runs of a chain into the restore directory of `record`, the last one deploying; the last run.
  e2e::RunResult restore_chain(const std::string& record, const std::vector<std::string>& snapshots) {
    for (std::size_t n = 0; n + 1 < snapshots.size(); ++n) {
      const auto fetched = run(restore_args(record, snapshots[n], "", "", false));
      EXPECT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
    }
    return run(restore_args(record, snapshots.back()));
  }
};

// A user's letters and the common book, lost from the archive of a full backup, are found whatever else
// is missing: the full's users list (its run then fetches every user directory), the copy of a run's
// catalogue in the restore directory, or the book's entry in the full's archive when a later run brings
// a "contacts" directory of its own. Each restore ends with 100 and a line that names the loss; the
// rest arrives.
TEST_F(RestoreDirectory, EveryDeployedUserIsCheckedWhateverCatalogueIsMissing) {
  auto source = serve(generated(3, 3));
  const auto full = back_up(*source);
  const State at_full = source->state();
  const std::string gone = email(2);  // removed from the service after the full backup
  source->modify_state([](State& state) { state.domains.at(0).users.pop_back(); });
  source->set_server_time(second_end);
  write_config_for(*source);
  const auto first = run(incremental_args("arch2", snapshot_copy(full)));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  source->set_server_time(second_end + 100);
  write_config_for(*source);
  const auto second = run(incremental_args("arch3", snapshot_copy(first)));
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  ASSERT_TRUE(fs::is_directory(stored("arch2") / "contacts"));

  auto target = serve(emptied(at_full));
  const fs::path archive = stored("arch");
  const fs::path pristine = fs::path(work_.path()) / "pristine";
  copy_tree(archive, pristine);
  const std::string u0 = email(0);
  const std::string lost_letter = at_full.find_user(u0)->letters.begin()->first;
  const std::string gone_letter = at_full.find_user(gone)->letters.begin()->first;
  const auto letter_line = [](const std::string& address, const std::string& letter) {
    return "Error: " + catalogue_line + "the letter \"" + letter + "\" of \"" + address +
           "\" as backed up, but the restored data does not hold \"vk_workmail/users/" + address +
           "/letters/" + letter + "\"";
  };
  struct Case {
    const char* name;
    std::string removed;                           // below the full archive's data tree
    std::function<e2e::RunResult()> restore;       // the runs; the last one's result
    Lines lines;                                   // of the last run
    std::function<void(State& expected)> arrives;  // changes of the full's state
  };
  const Case cases[] = {
      {"the full's users list missing, the chain of three",
       "users/" + u0 + "/letters/" + lost_letter,
       [&] {
         return restore_chain(
             "77", {snapshot_without(full, "users.txt"), snapshot_copy(first), snapshot_copy(second)});
       },
       {letter_line(u0, lost_letter)},
       [&](State& expected) { user_of(expected, u0).letters.erase(lost_letter); }},
      {"the full's users list missing, the full alone",
       "users/" + u0 + "/letters/" + lost_letter,
       [&] { return restore_chain("arch", {snapshot_without(full, "users.txt")}); },
       {letter_line(u0, lost_letter)},
       [&](State& expected) { user_of(expected, u0).letters.erase(lost_letter); }},
      {"the copy of the full's catalogue gone, a letter of a user only the full fetched lost",
       "",
       [&] {
         const auto fetched = run(restore_args("77", snapshot_copy(full), "", "", false));
         EXPECT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
         const fs::path directory = restore_directory("77");
         EXPECT_TRUE(fs::is_directory(directory / "restore_chain" / "0"));
         fs::remove_all(directory / "restore_chain" / "0");
         fs::remove(directory / "vk_workmail" / "users" / gone / "letters" / gone_letter);
         return run(restore_args("77", snapshot_copy(first)));
       },
       {"Error: virtual bool TsModuleVkWorkmail::deployment(const bool&): The restore directory holds no "
        "usable catalogue of its run 0 (the full backup of the domain \"d.test\" up to 2023-11-14 22:13:20 "
        "UTC: "
        "\"" +
            (restore_directory("77") / "restore_chain" / "0").string() +
            "\" is missing): what that run fetched is not checked against it",
        "Warning: virtual bool TsModuleVkWorkmail::deployment(const bool&): The restored data holds the user "
        "\"" +
            gone + "\", whom no catalogue of the restored backups records"},
       [&](State& expected) { user_of(expected, gone).letters.erase(gone_letter); }},
      {"the status record of a user gone from the last run's catalogue, a letter of the user lost",
       "users/" + u0 + "/letters/" + lost_letter,
       [&] {
         return restore_chain("77", {snapshot_copy(full), snapshot_copy(first),
                                     snapshot_without(second, "users/" + u0 + ".txt")});
       },
       {"Warning: virtual bool TsModuleVkWorkmail::deployment(const bool&): The catalogue of its run 2 (the "
        "incremental backup of the domain \"d.test\" from 2023-11-14 22:15:00 UTC to 2023-11-14 22:16:40 "
        "UTC) "
        "names the user \"" +
            u0 + "\" but holds no status record of the user",
        letter_line(u0, lost_letter)},
       [&](State& expected) { user_of(expected, u0).letters.erase(lost_letter); }},
      {"the full's archive without the common book, the chain of two",
       "contacts",
       [&] {
         return restore_chain("77", {snapshot_copy(full), snapshot_copy(first)});
       },
       {"Error: restore_checks::Findings restore_checks::check_recorded_run(const boost::filesystem::path&, "
        "const restore_chain::CatalogueDirectory&, const restore_chain::RecordedRun&): The catalogue of the "
        "full "
        "backup of the domain \"d.test\" up to 2023-11-14 22:13:20 UTC records the common address book as "
        "backed up in that backup, but its archive did not bring \"vk_workmail/contacts\""},
       [&](State& expected) { expected.domains.at(0).contacts.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(archive);
    copy_tree(pristine, archive);
    if (!c.removed.empty()) {
      ASSERT_TRUE(fs::exists(archive / c.removed));
      fs::remove_all(archive / c.removed);
    }
    target->set_state(emptied(at_full));
    const auto restored = c.restore();
    EXPECT_EQ(restored.exit_code, 100) << restored.out << restored.err;
    // Error lines on standard error, Warning lines in the log.
    const std::string lines = restored.err + module_log();
    for (const auto& line : c.lines) EXPECT_TRUE(contains(lines, line)) << line << "\n" << lines;
    State expected = at_full;
    c.arrives(expected);
    EXPECT_EQ(differences(expected, target->state()), "");
    EXPECT_TRUE(entries_of(restore_tmp_).empty());
    fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  }
}

// The record, the catalogue directory and the catalogue files of a restore directory are used only as
// its own regular files and directories: a link in the place of the catalogue directory is removed (the
// catalogue it held is then missing, which the deployment names) and nothing is written through it; a
// record that is a link, or larger than a record can be, is refused with 7 before the agent runs; a
// catalogue file that is a link is not read. Nothing outside the restore directory changes.
TEST_F(RestoreDirectory, NothingOfItsBookkeepingIsReachedThroughALink) {
  auto source = serve(generated(3, 2));
  const auto full = back_up(*source);
  const State at_full = source->state();
  const std::string gone = email(2);  // removed from the service after the full backup: only the full has it
  source->modify_state([](State& state) { state.domains.at(0).users.pop_back(); });
  source->set_server_time(second_end);
  write_config_for(*source);
  const auto incremental = run(incremental_args("arch2", snapshot_copy(full)));
  ASSERT_EQ(incremental.exit_code, 0) << incremental.out << incremental.err;
  auto target = serve(emptied(at_full));
  const fs::path outside = fs::path(work_.path()) / "outside";
  const auto replace_by_link = [&](const fs::path& entry, const std::string& name) {
    fs::rename(entry, outside / name);
    fs::create_symlink(outside / name, entry);
  };
  struct Case {
    const char* name;
    std::string record;  // of the incremental's run, into the full's directory "77.rest" with -i
    std::function<void(const fs::path& directory)> damage;
    int exit_code;
    Lines lines;  // on standard error or in the log
    bool deployed;
  };
  const std::string in_place = "Warning: The restore directory holds a symbolic link in place of ";
  const Case cases[] = {
      {"the catalogue directory a link",
       "R1",
       [&](const fs::path& directory) {
         fs::create_directories(outside / "restore_chain" / "1");
         std::ofstream((outside / "restore_chain" / "1" / "keep").string()) << "keep";
         fs::remove_all(directory / "restore_chain");
         fs::create_directory_symlink(outside / "restore_chain", directory / "restore_chain");
       },
       100,
       {"The restore directory holds no usable catalogue of its run 0 (the full backup of the domain "
        "\"d.test\"",
        in_place + "its directory \"" + (restore_directory("77") / "restore_chain").string() +
            "\": removed, never followed"},
       true},
      {"a run's catalogue a link",
       "R1",
       [&](const fs::path& directory) { replace_by_link(directory / "restore_chain" / "0", "catalogue"); },
       100,
       {in_place + "the catalogue \"" + (restore_directory("77") / "restore_chain" / "0").string() +
            "\": removed, never followed",
        "its run 0 (the full backup of the domain \"d.test\" up to 2023-11-14 22:13:20 UTC: \"" +
            (restore_directory("77") / "restore_chain" / "0").string() + "\" is missing)"},
       true},
      {"the record a FIFO",
       "77",
       [&](const fs::path& directory) {
         fs::remove(directory / "restore_chain.json");
         ASSERT_EQ(::mkfifo((directory / "restore_chain.json").c_str(), 0600), 0);
       },
       7,
       {"restore_chain.json\" is a FIFO, not a regular file of the directory: it is not read"},
       false},
      {"a catalogue file larger than any",
       "77",
       [&](const fs::path& directory) {
         fs::resize_file(directory / "restore_chain" / "0" / "users" / (gone + ".txt"),
                         (std::uintmax_t{1} << 30) + 1);
       },
       100,
       {"The catalogue file \"" +
        (restore_directory("77") / "restore_chain" / "0" / "users" / (gone + ".txt")).string() +
        "\" is larger than 1073741824 bytes: it is not read"},
       true},
      {"the record a link",
       "77",
       [&](const fs::path& directory) { replace_by_link(directory / "restore_chain.json", "record.json"); },
       7,
       {"restore_chain.json\" is a symbolic link, not a regular file of the directory: it is not read"},
       false},
      {"the record larger than a record can be",
       "77",
       [&](const fs::path& directory) {
         fs::resize_file(directory / "restore_chain.json", 256 * 1024 * 1024 + 1);
       },
       7,
       {"restore_chain.json\": larger than 268435456 bytes"},
       false},
      {"a catalogue file a link",
       "77",
       [&](const fs::path& directory) {
         replace_by_link(directory / "restore_chain" / "0" / "users" / (gone + ".txt"), "record.txt");
       },
       100,
       {"/restore_chain/0/users/" + gone + ".txt\" is a symbolic link: it is not read"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outside);
    fs::create_directories(outside);
    target->set_state(emptied(at_full));
    const auto fetched = run(restore_args("77", snapshot_copy(full), "", "", false));
    ASSERT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
    c.damage(restore_directory("77"));
    const auto before = test_support::entries_of(outside);
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(outside))
      if (fs::is_regular_file(entry.path()))
        contents[entry.path().string()] = read_file(entry.path().string());
    auto args = restore_args(c.record, snapshot_copy(incremental));
    args.insert(args.end(), {"-i", "77"});
    const std::size_t calls = agent_calls().size();
    const auto restored = run(args);
    EXPECT_EQ(restored.exit_code, c.exit_code) << restored.out << restored.err;
    const std::string lines = restored.err + module_log();
    for (const auto& line : c.lines) EXPECT_TRUE(contains(lines, line)) << line << "\n" << lines;
    // The lines name the entries by their paths, not by a descriptor the module held.
    EXPECT_FALSE(contains(lines, "/proc/self/fd/")) << lines;
    EXPECT_EQ(agent_calls().size(), calls + (c.deployed ? 1 : 0));
    EXPECT_EQ(differences(c.deployed ? at_full : emptied(at_full), target->state()), "");
    // Outside, everything is as it was.
    EXPECT_EQ(test_support::entries_of(outside), before);
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(outside))
      if (fs::is_regular_file(entry.path())) after[entry.path().string()] = read_file(entry.path().string());
    EXPECT_EQ(after, contents);
    EXPECT_TRUE(entries_of(restore_tmp_).empty());
    fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  }
}

// Chosen letters of an incremental backup come back from its archive alone, into a fresh restore
// directory: a letter that the archive does not hold is named and leaves the restore incomplete. A whole
// or per-user restore of the incremental alone is refused before the agent runs, with a line that says
// to restore the chain from its full backup.
TEST_F(RestoreDirectory, ChosenLettersComeBackFromTheArchiveThatHoldsThem) {
  auto source = serve(generated(2, 1));
  const auto full = back_up(*source);
  const std::string owner = email(1);
  const std::string old_letter = source->state().find_user(owner)->letters.begin()->first;
  source->modify_state([&](State& state) {
    fake_workmail::Letter letter;
    letter.uidl = "new-letter";
    letter.content = "Subject: new\r\n\r\nnew";
    letter.folder_id = 5;
    letter.created_at = letter.changed_at = first_end + 5;
    user_of(state, owner).letters[letter.uidl] = letter;
  });
  source->set_server_time(second_end);
  write_config_for(*source);
  const auto incremental = run(incremental_args("arch2", snapshot_copy(full)));
  ASSERT_EQ(incremental.exit_code, 0) << incremental.out << incremental.err;
  ASSERT_FALSE(fs::exists(stored("arch2") / "users" / owner / "letters" / old_letter));
  const State from = source->state();
  auto target = serve(emptied(from));
  const std::string into_folder = "deployments_scenario:mailbox_extension_specified_folder," +
                                  std::string(mailboxes_only) + ",another_user_email:" + email(0) +
                                  ",catalog_for_letters:Restored";
  const std::string lone =
      "holds no recorded run of a backup chain, and the incremental backup of the domain \"d.test\" from "
      "2023-11-14 22:13:20 UTC to 2023-11-14 22:15:00 UTC holds only what changed after the backup of "
      "\"d.test\" "
      "that ended at 2023-11-14 22:13:20 UTC: it is not restored without the backups before it. Restore the "
      "chain from its full backup, then each later backup into the same restore directory (option -i)";
  struct Case {
    const char* name;
    std::string params;
    std::string granular;
    int exit_code;
    bool arrives;      // the new letter, into the new folder of the other user
    std::string line;  // on standard error
  };
  const Case cases[] = {
      {"a letter of the archive", into_folder, letters_list(owner, {"new-letter"}), 0, true, ""},
      {"a letter of the archive and one it does not hold", into_folder,
       letters_list(owner, {"new-letter", old_letter}), 100, true,
       "The transfer agent did not restore \"vk_workmail/users/" + owner + "/letters/" + old_letter +
           "\", it cannot be deployed"},
      {"the whole incremental", "", "", 7, false, lone},
      {"a user of the incremental", "", users_list({owner}), 7, false, lone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target->set_state(emptied(from));
    const std::size_t calls = agent_calls().size();
    const auto restored = run(restore_args("M1", snapshot_copy(incremental), c.params, c.granular));
    EXPECT_EQ(restored.exit_code, c.exit_code) << restored.out << restored.err;
    EXPECT_EQ(agent_calls().size(), calls + (c.exit_code == 7 ? 0 : 1));
    if (!c.line.empty()) {
      EXPECT_TRUE(contains(restored.err, c.line)) << c.line << "\n" << restored.err;
    }
    State after = target->state();
    if (c.arrives) {
      fake_workmail::User& destination = user_of(after, email(0));
      ASSERT_EQ(destination.letters.size(), 1u);
      EXPECT_EQ(destination.letters.begin()->second.content,
                from.find_user(owner)->letters.at("new-letter").content);
      ASSERT_EQ(destination.folders.rbegin()->second.name, "Restored");
      EXPECT_EQ(destination.letters.begin()->second.folder_id, destination.folders.rbegin()->first);
      destination.letters.clear();
      destination.folders.erase(std::prev(destination.folders.end()));
    }
    EXPECT_EQ(differences(emptied(from), after), "");
    EXPECT_TRUE(entries_of(restore_tmp_).empty());
  }
}

// Every file and directory below root with its size, links not followed.
std::map<std::string, std::uintmax_t> listing(const fs::path& root) {
  std::map<std::string, std::uintmax_t> entries;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    boost::system::error_code ignored;
    entries[it->path().lexically_relative(root).string()] =
        fs::is_regular_file(fs::symlink_status(it->path())) ? fs::file_size(it->path(), ignored) : 0;
  }
  return entries;
}

// While a restore runs in a restore directory, a second restore of another record into the same
// directory with -i ends at once with 2 and an Error line, runs no agent and changes nothing in the
// directory; the first one then finishes as if alone, and no lock file is left.
TEST_F(RestoreDirectory, TwoRestoresNeverShareItAtOnce) {
  const TwoBackups backups = two_backups();
  ASSERT_EQ(backups.incremental.exit_code, 0);
  auto target = serve(emptied(backups.from));

  const std::string go = work_.path() + "/go";
  const std::size_t calls = agent_calls().size();
  auto first = start(restore_args("77", snapshot_copy(backups.full)), {{"FAKE_TSFD_PAUSE_FILE", go}});
  ASSERT_TRUE(test_support::eventually([&] { return agent_calls().size() > calls; })) << first->out();
  const fs::path directory = restore_directory("77");
  const auto before = listing(directory);
  ASSERT_FALSE(before.empty());

  auto args = restore_args("R2", snapshot_copy(backups.incremental));
  args.insert(args.end(), {"-i", "77"});
  const auto second = run(args);
  EXPECT_EQ(second.exit_code, 2) << second.out << second.err;
  EXPECT_TRUE(
      contains(second.err, "Error: restore directory \"" + fs::canonical(directory).string() +
                               "\" is busy by another process! This restore ends without changing it"))
      << second.err;
  EXPECT_EQ(agent_calls().size(), calls + 1);
  EXPECT_EQ(listing(directory), before);
  EXPECT_TRUE(target->request_log().empty());

  std::ofstream(go) << "go";
  const auto finished = finish(*first);
  EXPECT_EQ(finished.exit_code, 0) << finished.out << finished.err;
  EXPECT_EQ(differences(backups.from, target->state()), "");
  EXPECT_TRUE(entries_of(restore_tmp_).empty());
  EXPECT_TRUE(entries_of(root_ + "/var/voduvuva-modules").empty());
}

// The reference snapshot directories that earlier runs left in the restore directory ("<x>.snap_dir": a
// run killed in its agent leaves its own) go when the next run starts, each as an entry (a link itself,
// its target untouched) with a Warning that names it, so that none stays once that run has ended; the
// chain then goes on as if the killed run had never been.
TEST_F(RestoreDirectory, ReferenceSnapshotsThatEarlierRunsLeftGo) {
  const TwoBackups backups = two_backups();
  ASSERT_EQ(backups.incremental.exit_code, 0);
  auto target = serve(emptied(backups.from));
  const fs::path directory = restore_directory("77");
  const auto snapshot_directories = [&] {
    std::vector<std::string> names;
    for (const auto& name : entries_of(directory)) {
      if (fs::path(name).extension() == ".snap_dir") names.push_back(name);
    }
    return names;
  };
  const auto fetched = run(restore_args("77", snapshot_copy(backups.full), "", "", false));
  ASSERT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
  ASSERT_TRUE(snapshot_directories().empty());

  // The incremental's run killed while its agent runs.
  const std::size_t calls = agent_calls().size();
  auto killed = start(restore_args("77", snapshot_copy(backups.incremental), "", "", false),
                      {{"FAKE_TSFD_PAUSE_FILE", work_.path() + "/never"}});
  ASSERT_TRUE(test_support::eventually([&] { return agent_calls().size() > calls; })) << killed->out();
  ASSERT_EQ(::kill(-killed->pid(), SIGKILL), 0);
  finish(*killed);
  const std::vector<std::string> left = snapshot_directories();
  ASSERT_EQ(left.size(), 1u);
  // And a link in the place of one, to a directory outside.
  const fs::path outside = fs::path(work_.path()) / "outside";
  fs::create_directories(outside);
  std::ofstream((outside / "keep").string()) << "keep";
  fs::create_directory_symlink(outside, directory / "linked.snap_dir");

  fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  const auto again = run(restore_args("77", snapshot_copy(backups.incremental), "", "", false));
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(snapshot_directories().empty()) << directory;
  const std::string removed =
      ", the reference snapshot directory of an earlier run that did not end: removed, never followed";
  const std::string warning =
      "Warning: void TsModuleUniversal::remove_stale_snapshot_directories(): The restore directory holds \"";
  EXPECT_TRUE(
      contains(module_log(), warning + (directory / left.front()).string() + "\" (a directory)" + removed))
      << module_log();
  EXPECT_TRUE(contains(module_log(),
                       warning + (directory / "linked.snap_dir").string() + "\" (a symbolic link)" + removed))
      << module_log();
  EXPECT_EQ(test_support::entries_of(outside), (std::set<std::string>{"keep"}));
  EXPECT_EQ(read_file((outside / "keep").string()), "keep");

  const auto last = run(restore_args("77", snapshot_copy(backups.incremental)));
  EXPECT_EQ(last.exit_code, 0) << last.out << last.err;
  EXPECT_EQ(differences(backups.from, target->state()), "");
  EXPECT_TRUE(entries_of(restore_tmp_).empty());
}

// The restore directory itself is used only as a directory of -d's own: a link in its place (to a
// directory outside, or to the restore directory of another chain), a file or a FIFO is removed as an
// entry, never followed, with a Warning, and the run restores into a directory of its own; nothing
// outside -d is read, written or removed. With -i the entry goes the same way and the run ends with 7.
// The -d directory named through a link is used as it is.
TEST_F(RestoreDirectory, ItselfIsUsedOnlyAsADirectory) {
  const TwoBackups backups = two_backups();
  ASSERT_EQ(backups.incremental.exit_code, 0);
  const auto& full = backups.full;
  const auto& incremental = backups.incremental;
  const State& from = backups.from;
  auto target = serve(emptied(from));
  const fs::path outside = fs::path(work_.path()) / "outside";
  const fs::path named = restore_directory("R9");
  const std::string removed = ": removed, never followed";
  // The other chain's runs leave the common book out, which a run of the full through a link would not.
  const std::string no_book = "restore_common_ab:no";
  State without_book = from;
  without_book.domains.at(0).contacts.clear();
  // The entries below root with each file's content, links not followed.
  const auto contents = [](const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
      const auto status = fs::symlink_status(it->path());
      entries[it->path().lexically_relative(root).string()] = fs::is_regular_file(status)
                                                                  ? read_file(it->path().string())
                                                              : fs::is_directory(status) ? "/"
                                                                                         : "->";
    }
    return entries;
  };
  // The first run of another chain into 77.rest, and a link to it in place of R9.rest.
  const auto link_to_other_chain = [&] {
    const auto fetched = run(restore_args("77", snapshot_copy(full), no_book, "", false));
    ASSERT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
    fs::create_directory_symlink(restore_directory("77"), named);
  };
  struct Case {
    const char* name;
    std::function<void()> place;  // what stands in place of R9.rest
    std::string what;             // its type in the Warning line
    bool patch;                   // the run names R9.rest with -i
    int exit_code;
  };
  const Case cases[] = {
      {"a link to a directory outside",
       [&] {
         for (const char* file :
              {"vk_workmail/users/keep/UserInfo.bin", "restore_chain/0/users.txt", "restore_chain.json"}) {
           fs::create_directories((outside / file).parent_path());
           std::ofstream((outside / file).string()) << file;
         }
         fs::create_directory_symlink(outside, named);
       },
       "a symbolic link", false, 0},
      {"a link to the restore directory of another chain", link_to_other_chain, "a symbolic link", false, 0},
      {"the same, named with -i", link_to_other_chain, "a symbolic link", true, 7},
      {"a file", [&] { std::ofstream(named.string()) << "file"; }, "a regular file", false, 0},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(named.c_str(), 0600), 0); }, "a FIFO", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outside);
    fs::create_directories(outside);
    target->set_state(emptied(from));
    c.place();
    const auto before = contents(outside);
    const auto chain_before = fs::exists(restore_directory("77")) ? contents(restore_directory("77"))
                                                                  : std::map<std::string, std::string>();
    auto args =
        c.patch ? restore_args("R2", snapshot_copy(incremental)) : restore_args("R9", snapshot_copy(full));
    if (c.patch) args.insert(args.end(), {"-i", "R9"});
    const std::size_t calls = agent_calls().size();
    const auto restored = run(args);
    EXPECT_EQ(restored.exit_code, c.exit_code) << restored.out << restored.err;
    EXPECT_TRUE(contains(module_log(),
                         "Warning: virtual int TsModuleUniversal::define_restore_directory(): "
                         "The restore directory \"" +
                             named.string() + "\" is " + c.what + ", not a directory" + removed))
        << module_log();
    EXPECT_EQ(agent_calls().size(), calls + (c.exit_code == 0 ? 1 : 0));
    EXPECT_EQ(differences(c.exit_code == 0 ? from : emptied(from), target->state()), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(named)));
    // Nothing outside -d, nor the other chain's directory, has changed.
    EXPECT_EQ(contents(outside), before);
    if (!chain_before.empty()) {
      EXPECT_EQ(contents(restore_directory("77")), chain_before);
      target->set_state(emptied(from));
      const auto continued = run(restore_args("77", snapshot_copy(incremental), no_book));
      EXPECT_EQ(continued.exit_code, 0) << continued.out << continued.err;
      EXPECT_EQ(differences(without_book, target->state()), "");
    }
    EXPECT_TRUE(entries_of(restore_tmp_).empty());
    fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  }

  // -d named through a link: the chain of two runs restores as through the directory itself.
  const fs::path link = fs::path(work_.path()) / "restore-link";
  fs::create_directory_symlink(restore_tmp_, link);
  target->set_state(emptied(from));
  for (const auto* backup : {&full, &incremental}) {
    auto args = restore_args("77", snapshot_copy(*backup), "", "", backup == &incremental);
    *(std::find(args.begin(), args.end(), "-d") + 1) = link.string();
    const auto restored = run(args);
    EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  }
  EXPECT_EQ(differences(from, target->state()), "");
  EXPECT_FALSE(contains(module_log(), "not a directory")) << module_log();
  EXPECT_TRUE(entries_of(restore_tmp_).empty());
}

}  // namespace
