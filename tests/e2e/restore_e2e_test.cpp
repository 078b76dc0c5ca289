// Restores through the real executable, as the client daemon starts them, with the stand-in agent: a
// backup of one stand-in service pushed into a second one that holds the same users and folders and no
// content, compared object by object; the deployment scenarios with and without a granular recovery
// list; what the agent did not bring back; failures of the service; and a termination in the middle of
// a deployment.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/backup.pb.h"
#include "restore_runs.h"
#include "test_support/child.h"

namespace {

using namespace e2e_restore;

// A full backup pushed into an empty service brings every object back. After an incremental backup,
// the restore of the chain (the full archive, then the incremental one, the last run deploying what
// both fetched) brings the objects that changed as well.
TEST_F(RestoreRun, RoundTripOfAFullBackupAndOfTheChainAfterAnIncremental) {
  auto source = serve(generated(3, 3));
  const auto full = back_up(*source);
  const std::string full_snapshot = snapshot_copy(full);
  auto target = serve(emptied(source->state()));
  const auto restored = run(restore_args("arch", snapshot_copy(full)));
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_EQ(differences(source->state(), target->state()), "");
  EXPECT_TRUE(entries_of(restore_tmp_).empty());
  EXPECT_TRUE(entries_of(root_ + "/var/voduvuva-modules").empty());

  source->modify_state([](State& state) {
    auto& users = state.domains.at(0).users;
    users.at(1).profile = fake_workmail::Profile{"changed profile", first_end + 5};
    users.at(2).book = fake_workmail::Book{"BEGIN:VCARD\nFN:changed\nEND:VCARD\n", first_end + 5};
    fake_workmail::Letter letter;
    letter.uidl = "new-letter";
    letter.content = "Subject: new\r\n\r\nnew";
    letter.folder_id = 5;
    letter.created_at = letter.changed_at = first_end + 5;
    users.at(0).letters[letter.uidl] = letter;
  });
  source->set_server_time(second_end);
  write_config_for(*source);
  const auto incremental = run(incremental_args("arch2", full_snapshot));
  ASSERT_EQ(incremental.exit_code, 0) << incremental.out << incremental.err;

  target->set_state(emptied(source->state()));
  target->clear_request_log();
  write_config_for(*target);
  const auto first = run(restore_args("77", snapshot_copy(full), "", "", false));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_TRUE(target->request_log().empty());
  const auto last = run(restore_args("77", snapshot_copy(incremental)));
  ASSERT_EQ(last.exit_code, 0) << last.out << last.err;
  EXPECT_EQ(differences(source->state(), target->state()), "");
  EXPECT_TRUE(entries_of(restore_tmp_).empty());
}

// A user without calendar data at the full backup gets a calendar with an event: the incremental backup
// of the chain fetches both (the previous catalogue's "not found" was that backup's, not this one's), and
// the restore of the chain brings them into an empty service.
TEST_F(RestoreRun, CalendarsThatAUserGetsAfterTheFullBackupAreInTheChain) {
  auto source = serve(generated(3, 0));
  const auto full = back_up(*source);
  const std::string owner = email(2);  // every third generated user has no calendar data
  ASSERT_FALSE(fs::exists(stored("arch") / "users" / owner / "calendars"));
  source->modify_state([&](State& state) {
    fake_workmail::User& user = user_of(state, owner);
    calendarbackup::DumpUserResponse record;
    record.set_email(owner);
    record.set_meta("calendar user");
    record.set_updated_at(first_end + 5);
    record.add_calendars("cal-a");
    user.calendar_user = record;
    fake_workmail::Calendar calendar;
    calendar.data.set_uid("cal-a");
    calendar.data.set_email(owner);
    calendar.data.set_title("A");
    calendar.data.set_updated_at(first_end + 5);
    calendarbackup::Event event;
    event.set_uid("event-a");
    event.set_email(owner);
    event.set_calendar_uid("cal-a");
    event.set_meta("BEGIN:VEVENT\r\nUID:event-a\r\nEND:VEVENT\r\n");
    event.set_updated_at(first_end + 5);
    calendar.events[event.uid()] = event;
    user.calendars["cal-a"] = calendar;
  });
  source->set_server_time(second_end);
  write_config_for(*source);
  const auto incremental = run(incremental_args("arch2", snapshot_copy(full)));
  ASSERT_EQ(incremental.exit_code, 0) << incremental.out << incremental.err;
  const fs::path calendar = stored("arch2") / "users" / owner / "calendars" / "cal-a";
  EXPECT_TRUE(fs::is_regular_file(calendar / "Calendar.bin"));
  EXPECT_EQ(entries_of(calendar / "events").size(), 1u);

  auto target = serve(emptied(source->state()));
  const auto first = run(restore_args("77", snapshot_copy(full), "", "", false));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const auto last = run(restore_args("77", snapshot_copy(incremental)));
  ASSERT_EQ(last.exit_code, 0) << last.out << last.err;
  EXPECT_EQ(differences(source->state(), target->state()), "");
  EXPECT_EQ(target->state().find_user(owner)->calendars.at("cal-a").events.count("event-a"), 1u);
}

// The deployment scenarios with and without a granular recovery list, from one backup into an empty
// service each: the agent's restore list, the objects that arrive, the line that says what happened
// (printed or logged), and the refusals that end with 7 before the agent runs.
TEST_F(RestoreRun, DeploymentScenarios) {
  auto source = serve(generated(3, 2));
  const auto full = back_up(*source);
  auto target = serve(emptied(source->state()));
  const std::string original =
      "deployments_scenario:mailbox_replacement_original_user," + std::string(mailboxes_only);
  const std::string specified = "deployments_scenario:mailbox_replacement_specified_user," +
                                std::string(mailboxes_only) + ",another_user_email:" + email(2);
  const std::string refused_entry =
      "void {anonymous}::add_users_for_granular_restore("
      "std::__cxx11::list<std::__cxx11::basic_string<char> >&, const ptree&, "
      "const vk_workmail::RestoreParameters&): Refused e-mail \"../x\"";
  struct Case {
    const char* name;
    std::string params;
    std::string granular;  // JSON of the -g file; empty: no -g
    int exit_code;
    Lines list;  // the agent's restore list after its header; empty: the agent never runs
    std::function<void(State& expected)> restored;  // what arrives, into the emptied state
    std::string line;                               // on standard error; empty: none required
    bool deployed = true;
  };
  const State& from = source->state();
  const Case cases[] = {
      {"whole backup without deployment", "without_deployment_restore:yes", "", 0,
       joined({domain_entry, contacts_entry, users_entry}), [](State&) {}, "", false},
      {"mailboxes of every user of the backup", mailboxes_only, "", 0,
       joined({domain_entry, user_entries(email(0), "M"), user_entries(email(1), "M"),
               user_entries(email(2), "M")}),
       [&](State& expected) {
         for (unsigned n : {0u, 1u, 2u}) take(from, expected, email(n), "M");
       },
       ""},
      {"listed users whole, with the common book", "", users_list({email(2), email(0)}), 0,
       joined({domain_entry, user_entries(email(2), "PACM"), user_entries(email(0), "PACM"), contacts_entry}),
       [&](State& expected) {
         take(from, expected, email(0), "PACM");
         take(from, expected, email(2), "PACM");
         take_common_book(from, expected);
       },
       ""},
      {"mailbox into the same user", original, users_list({email(1)}), 0,
       joined({domain_entry, user_entries(email(1), "M")}),
       [&](State& expected) { take(from, expected, email(1), "M"); }, ""},
      {"mailbox into another user", specified, users_list({email(0)}), 0,
       joined({domain_entry, user_entries(email(0), "M")}),
       [&](State& expected) { take(from, expected, email(0), "M", email(2)); }, ""},
      {"a user that the backup does not hold", "", users_list({email(1), "ghost@d.test"}), 100,
       joined({domain_entry, user_entries(email(1), "PACM"), user_entries("ghost@d.test", "PACM"),
               contacts_entry}),
       [&](State& expected) {
         take(from, expected, email(1), "PACM");
         take_common_book(from, expected);
       },
       "virtual bool TsModuleVkWorkmail::deployment(const bool&): The transfer agent did not restore "
       "\"vk_workmail/users/ghost@d.test/UserInfo.bin\", it cannot be deployed"},
      {"a scenario of lists without a list",
       original,
       "",
       7,
       {},
       [](State&) {},
       "cannot be used without a granular recovery list."},
      {"two users into another user",
       specified,
       users_list({email(0), email(1)}),
       7,
       {},
       [](State&) {},
       ", but there was selected more then one user."},
      {"a users list for letters",
       "deployments_scenario:mailbox_extension_specified_folder," + std::string(mailboxes_only) +
           ",another_user_email:" + email(0) + ",catalog_for_letters:Restored",
       users_list({email(1)}),
       7,
       {},
       [](State&) {},
       ". Expected types: \"list_of_mailbox_messages\""},
      {"an e-mail that is no file name", "", users_list({"../x"}), 7, {}, [](State&) {}, refused_entry},
      {"a list that names no user", mailboxes_only, users_list({}), 0, joined({domain_entry}), [](State&) {},
       "void {anonymous}::add_users_for_granular_restore(std::__cxx11::list<std::__cxx11::basic_string<char> "
       ">&, const ptree&, const vk_workmail::RestoreParameters&): "
       "The granular recovery list names no user: no user is restored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target->set_state(emptied(from));
    target->clear_request_log();
    const auto restored =
        restore(restore_args("arch", snapshot_copy(full), c.params, c.granular), !c.list.empty());
    EXPECT_EQ(restored.result.exit_code, c.exit_code) << restored.result.out << restored.result.err;
    if (!c.list.empty()) {
      EXPECT_EQ(restored.list, joined({{"TSFD file list:"}, c.list}));
    }
    State expected = emptied(from);
    c.restored(expected);
    EXPECT_EQ(differences(expected, target->state()), "");
    if (!c.line.empty()) {
      EXPECT_TRUE(contains(restored.result.err + module_log(), c.line)) << restored.result.err;
    }
    EXPECT_EQ(contains(module_log(), "Warning: " + defect_warning), c.exit_code == 100);
    if (c.deployed) {
      EXPECT_TRUE(entries_of(restore_tmp_).empty());
    } else {
      EXPECT_TRUE(target->request_log().empty());
      EXPECT_EQ(entries_of(restore_directory("arch") / "vk_workmail" / "users"), emails({0, 1, 2}));
      fs::remove_all(restore_directory("arch"));
    }
    fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  }
  // A missing list file is refused before anything is fetched.
  auto args = restore_args("arch", snapshot_copy(full), original);
  args.insert(args.end(), {"-g", work_.path() + "/no-such-list.json"});
  const auto missing = restore(args, false);
  EXPECT_EQ(missing.result.exit_code, 7);
  EXPECT_TRUE(contains(missing.result.err, "Can't open entities description file ")) << missing.result.err;
  EXPECT_TRUE(contains(missing.result.err,
                       "Exception occurred while preparing TSFD file list: can't open file with entities"))
      << missing.result.err;
}

// Letters of one user into a folder of another that the restore makes below an existing one: the
// members of the list that name letters, in list order; a letter that the backup does not hold leaves
// the restore incomplete. (The service is paced: a second before each folder and after each letter.)
TEST_F(RestoreRun, LettersIntoANewFolderOfAnotherUser) {
  auto source = serve(generated(2, 0));
  const auto full = back_up(*source);
  auto target = serve(emptied(source->state()));
  const std::string params = "deployments_scenario:mailbox_extension_specified_folder," +
                             std::string(mailboxes_only) + ",another_user_email:" + email(0) +
                             ",catalog_for_letters:Archive/2023/Restored";
  const std::string list = R"({"info": {"type": "list_of_mailbox_messages", "email": ")" + email(1) +
                           R"("}, "uidl000001": {}, "skipped": "plain text", "gone": ""})";
  const auto restored = restore(restore_args("arch", snapshot_copy(full), params, list), true);
  EXPECT_EQ(restored.result.exit_code, 100) << restored.result.out << restored.result.err;
  const std::string letters = "vk_workmail/users/" + email(1) + "/letters/";
  EXPECT_EQ(restored.list,
            (Lines{"TSFD file list:", "vk_workmail/domain", "vk_workmail/users/" + email(1) + "/UserInfo.bin",
                   letters + "uidl000001", letters + "gone"}));
  EXPECT_TRUE(contains(restored.result.err, "did not restore \"" + letters + "gone\""))
      << restored.result.err;
  // A letter that is not there is no wrong file: that line alone names it.
  EXPECT_FALSE(contains(restored.result.err, "Not a letter file")) << restored.result.err;
  EXPECT_FALSE(contains(restored.result.err, "Stored files not restored")) << restored.result.err;
  EXPECT_TRUE(contains(module_log(), "Warning: " + defect_warning));

  // One folder was made below the existing "Archive/2023", and the letter went into it.
  const State before = source->state();
  const State after = target->state();
  const fake_workmail::User& destination = *after.find_user(email(0));
  ASSERT_EQ(destination.folders.size(), before.find_user(email(0))->folders.size() + 1);
  const fake_workmail::Folder& made = destination.folders.rbegin()->second;
  EXPECT_EQ(made.name, "Restored");
  EXPECT_EQ(made.parent, 5);
  ASSERT_EQ(destination.letters.size(), 1u);
  EXPECT_EQ(destination.letters.begin()->second.folder_id, made.id);
  EXPECT_EQ(destination.letters.begin()->second.content,
            before.find_user(email(1))->letters.at("uidl000001").content);
  EXPECT_TRUE(after.find_user(email(1))->letters.empty());
  EXPECT_TRUE(target->request_log("CommonBooks/Restore").empty());
}

// The restore directory can hold more than a run fetches: what an earlier run of the same record fetched
// without deploying it, or what lies in a directory restored into with -i. Only what the run had the
// agent fetch is pushed: the users it listed, and of a letters list only those letters.
TEST_F(RestoreRun, OnlyWhatTheRunFetchedIsDeployed) {
  const State from_four = generated(4, 2);
  auto source = serve(from_four);
  ASSERT_EQ(run(backup_args("arch4")).exit_code, 0);
  source->modify_state([](State& state) { state.domains.at(0).users.pop_back(); });
  const auto full = back_up(*source);  // "arch": the users 0 to 2
  const State from = source->state();
  auto target = serve(emptied(from));

  // Every user of the record fetched, and kept.
  const auto fetch_everything = [&] {
    const auto kept = run(restore_args("arch", snapshot_copy(full), "without_deployment_restore:yes"));
    ASSERT_EQ(kept.exit_code, 0) << kept.out << kept.err;
    ASSERT_EQ(entries_of(restore_directory("arch") / "vk_workmail" / "users"), emails({0, 1, 2}));
  };

  // One letter of user 0 into a new folder of user 1.
  fetch_everything();
  const auto letters = run(restore_args("arch", snapshot_copy(full),
                                        "deployments_scenario:mailbox_extension_specified_folder," +
                                            std::string(mailboxes_only) + ",another_user_email:" + email(1) +
                                            ",catalog_for_letters:Stale",
                                        letters_list(email(0), {"uidl000001"})));
  EXPECT_EQ(letters.exit_code, 0) << letters.out << letters.err;
  State after = target->state();
  fake_workmail::User& destination = user_of(after, email(1));
  ASSERT_EQ(destination.letters.size(), 1u);
  EXPECT_EQ(destination.letters.begin()->second.content,
            from.find_user(email(0))->letters.at("uidl000001").content);
  ASSERT_EQ(destination.folders.rbegin()->second.name, "Stale");
  destination.letters.clear();
  destination.folders.erase(std::prev(destination.folders.end()));
  EXPECT_EQ(differences(emptied(from), after), "");

  // The mailbox of user 0 into user 2.
  fetch_everything();
  target->set_state(emptied(from));
  const auto mailbox = run(restore_args("arch", snapshot_copy(full),
                                        "deployments_scenario:mailbox_replacement_specified_user," +
                                            std::string(mailboxes_only) + ",another_user_email:" + email(2),
                                        users_list({email(0)})));
  EXPECT_EQ(mailbox.exit_code, 0) << mailbox.out << mailbox.err;
  State expected = emptied(from);
  take(from, expected, email(0), "M", email(2));
  EXPECT_EQ(differences(expected, target->state()), "");

  // With -i into a directory that holds user 3, whom this backup does not know: the whole record, then
  // user 2 listed while the directory holds user 1 as well.
  const fs::path patch = fs::path(restore_tmp_) / "patch.rest" / "vk_workmail" / "users";
  for (const Lines& listed : {Lines{email(0), email(1), email(2)}, Lines{email(2)}}) {
    SCOPED_TRACE(listed.size());
    target->set_state(emptied(from_four));
    copy_tree(stored("arch4") / "users" / email(3), patch / email(3));
    if (listed.size() == 1) copy_tree(stored("arch4") / "users" / email(1), patch / email(1));
    auto args = restore_args("arch", snapshot_copy(full), "", listed.size() == 1 ? users_list(listed) : "");
    args.insert(args.end(), {"-i", "patch"});
    const auto into = run(args);
    EXPECT_EQ(into.exit_code, 0) << into.out << into.err;
    State whole = emptied(from_four);
    for (const auto& address : listed) take(from_four, whole, address, "PACM");
    take_common_book(from_four, whole);
    EXPECT_EQ(differences(whole, target->state()), "");
    EXPECT_FALSE(fs::exists(patch));
  }
}

// A restore directory holds one chain. A full backup's run starts from an empty data tree, so that
// nothing an earlier restore left there is pushed; an incremental backup's run continues only the run of
// its predecessor, or repeats itself, and is refused before the agent runs into any other directory.
TEST_F(RestoreRun, ARestoreDirectoryHoldsOneChain) {
  constexpr std::int64_t third_end = second_end + 100;
  auto source = serve(generated(3, 2));
  const auto full = back_up(*source);
  const State at_full = source->state();
  // Before the later backups: a letter and a contact removed, a profile changed.
  source->modify_state([](State& state) {
    auto& domain = state.domains.at(0);
    domain.users.at(0).letters.erase(domain.users.at(0).letters.begin());
    domain.contacts.erase(domain.contacts.begin());
    domain.users.at(1).profile = fake_workmail::Profile{"changed profile", first_end + 5};
  });
  source->set_server_time(second_end);
  write_config_for(*source);
  const auto later = run(backup_args("later"));
  ASSERT_EQ(later.exit_code, 0) << later.out << later.err;
  const State at_later = source->state();
  const auto first = run(incremental_args("inc1", snapshot_copy(full)));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  source->modify_state([](State& state) {
    state.domains.at(0).users.at(2).profile = fake_workmail::Profile{"changed again", second_end + 5};
  });
  source->set_server_time(third_end);
  write_config_for(*source);
  const auto second = run(incremental_args("inc2", snapshot_copy(first)));
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  // The chain gives back what its full backup held and the later ones changed.
  State chain = source->state();
  const auto& removed_letter = *at_full.domains.at(0).users.at(0).letters.begin();
  chain.domains.at(0).users.at(0).letters.insert(removed_letter);
  chain.domains.at(0).contacts.insert(*at_full.domains.at(0).contacts.begin());

  // A full backup of another domain.
  fake_workmail::GenerateSpec spec;
  spec.domain = "e.test";
  spec.users = 2;
  spec.contacts = 2;
  auto other = serve(fake_workmail::generate_state(spec));
  const auto foreign = run(backup_args("foreign", "e.test"));
  ASSERT_EQ(foreign.exit_code, 0) << foreign.out << foreign.err;

  auto target = serve(emptied(at_full));
  const std::string users = users_list({email(0), email(1), email(2)});
  const std::string without_deployment = "without_deployment_restore:yes";
  const std::string into_folder = "deployments_scenario:mailbox_extension_specified_folder," +
                                  std::string(mailboxes_only) + ",another_user_email:" + email(1) +
                                  ",catalog_for_letters:Restored";
  struct Step {
    std::string record;
    const e2e::RunResult* backup;
    std::string params;
    std::string granular;
    std::string patch;  // -i; empty: none
    bool last;
    int exit_code;
  };
  const std::string refused = "Error: The restore directory \"";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::function<State()> expected;
    std::string line;  // on standard error of the last step; empty: none required
  };
  const Case cases[] = {
      {"a later full into the directory of an earlier one",
       {{"R11", &full, without_deployment, "", "", true, 0}, {"R12", &later, "", users, "R11", true, 0}},
       [&] { return at_later; },
       "\" held data of an earlier restore: removed, since the full backup of the domain \"d.test\" up to "},
      {"an incremental into the directory of another domain",
       {{"X", &foreign, without_deployment, "", "", true, 0}, {"77", &first, "", "", "X", true, 7}},
       [&] { return emptied(at_full); },
       "holds the full backup of the domain \"e.test\" up to 2023-11-14 22:13:20 UTC as its last run, but "
       "the "
       "incremental backup of the domain \"d.test\" from 2023-11-14 22:13:20 UTC to 2023-11-14 22:15:00 UTC "
       "continues only the backup of \"d.test\" that ended at 2023-11-14 22:13:20 UTC"},
      {"a chain with a run left out",
       {{"77", &full, "", "", "", false, 0}, {"77", &second, "", "", "", true, 7}},
       [&] { return emptied(at_full); },
       "holds the full backup of the domain \"d.test\" up to 2023-11-14 22:13:20 UTC as its last run"},
      {"a chain in order, its middle run repeated",
       {{"77", &full, "", "", "", false, 0},
        {"77", &first, "", "", "", false, 0},
        {"77", &first, "", "", "", false, 0},
        {"77", &second, "", "", "", true, 0}},
       [&] { return chain; },
       ""},
      {"the whole incremental into a chain begun with chosen letters of the full",
       {{"L", &full, into_folder, letters_list(email(0), {"uidl000001"}), "", false, 0},
        {"77", &first, "", "", "L", true, 7}},
       [&] { return emptied(at_full); },
       "holds a chain whose run 0 restored only chosen letters of the full backup of the domain \"d.test\" "
       "up "
       "to 2023-11-14 22:13:20 UTC, and the incremental backup of the domain \"d.test\" from 2023-11-14 "
       "22:13:20 UTC to 2023-11-14 22:15:00 UTC is restored whole or by users: it is not restored into a "
       "chain "
       "of chosen letters. Restore the chain from its full backup, then each later backup into the same "
       "restore directory (option -i)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target->set_state(emptied(at_full));
    write_config_for(*target);
    e2e::RunResult last;
    for (const auto& step : c.steps) {
      auto args =
          restore_args(step.record, snapshot_copy(*step.backup), step.params, step.granular, step.last);
      if (!step.patch.empty()) args.insert(args.end(), {"-i", step.patch});
      const std::size_t calls = agent_calls().size();
      last = run(args);
      ASSERT_EQ(last.exit_code, step.exit_code) << last.out << last.err;
      EXPECT_EQ(agent_calls().size(), calls + (step.exit_code == 0 ? 1 : 0));
    }
    EXPECT_EQ(differences(c.expected(), target->state()), "");
    if (!c.line.empty()) {
      EXPECT_TRUE(contains(last.err + module_log(), c.line)) << last.err;
    }
    EXPECT_TRUE(entries_of(restore_tmp_).empty());
    fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  }
}

// A user removed from the service between the full backup and the incremental one is in the chain: the
// full backup's run fetched it, and the restore of the chain gives it back whole, checked against that
// run's catalogue (no false alarm), with every kind and with mailboxes only.
TEST_F(RestoreRun, AChainDeploysEveryUserItsRunsFetched) {
  auto source = serve(generated(3, 2));
  const auto full = back_up(*source);
  const State at_full = source->state();
  source->modify_state([](State& state) { state.domains.at(0).users.pop_back(); });
  source->set_server_time(second_end);
  write_config_for(*source);
  const auto incremental = run(incremental_args("arch2", snapshot_copy(full)));
  ASSERT_EQ(incremental.exit_code, 0) << incremental.out << incremental.err;
  auto target = serve(emptied(at_full));
  for (const std::string& params : {std::string(), std::string(mailboxes_only)}) {
    SCOPED_TRACE(params);
    target->set_state(emptied(at_full));
    const auto first = run(restore_args("77", snapshot_copy(full), params, "", false));
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    const auto last = run(restore_args("77", snapshot_copy(incremental), params));
    EXPECT_EQ(last.exit_code, 0) << last.out << last.err;
    State expected = emptied(at_full);
    for (unsigned n : {0u, 1u, 2u}) take(at_full, expected, email(n), params.empty() ? "PACM" : "M");
    if (params.empty()) take_common_book(at_full, expected);
    EXPECT_EQ(differences(expected, target->state()), "");
  }
}

// A user without a profile and a personal book stores empty files for them: there is nothing to give
// back, which is no failure.
TEST_F(RestoreRun, UserWithoutProfileOrBook) {
  State state = generated(2, 1);
  user_of(state, email(1)).profile.reset();
  user_of(state, email(1)).book.reset();
  auto source = serve(state);
  const auto full = back_up(*source);
  EXPECT_EQ(fs::file_size(stored("arch") / "users" / email(1) / "Profile.bin"), 0u);
  EXPECT_EQ(fs::file_size(stored("arch") / "users" / email(1) / "Book.bin"), 0u);
  auto target = serve(emptied(source->state()));
  const auto restored = run(restore_args("arch", snapshot_copy(full)));
  EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_EQ(differences(source->state(), target->state()), "");
  EXPECT_EQ(test_support::users_of(*target, "Profiles/RestoreByUser"), Lines{email(0)});
  EXPECT_EQ(test_support::users_of(*target, "PersonalBooks/RestoreByUser"), Lines{email(0)});
}

// A letter that the backup received whole, in a message of exactly the largest size the module
// receives, goes back inside a restore request that carries the token and the e-mail besides.
TEST_F(RestoreRun, ALetterOfTheLargestMessageSizeGoesBack) {
  constexpr std::size_t limit = 64 * 1024;
  State state = generated(1, 0);
  fake_workmail::Letter letter;
  letter.uidl = "largest";
  letter.folder_id = 1;
  letter.created_at = letter.changed_at = first_end - 10;
  // The stream's message that carries the letter is exactly of the limit.
  backupserver::BackupResponse response;
  response.mutable_letter()->set_uidl(letter.uidl);
  response.mutable_letter()->set_fldid(letter.folder_id);
  response.mutable_letter()->set_content(std::string(limit, 'x'));
  while (response.ByteSizeLong() > limit) {
    const std::size_t over = response.ByteSizeLong() - limit;
    std::string& content = *response.mutable_letter()->mutable_content();
    content.resize(content.size() - over);
  }
  ASSERT_EQ(response.ByteSizeLong(), limit);
  letter.content = response.letter().content();
  user_of(state, email(0)).letters[letter.uidl] = letter;

  auto source = serve(state);
  const auto configure = [&](const fake_workmail::Server& server) {
    write_config("url " + test_support::target_of(server) + "\ntoken " + e2e::token + "\nmax_message_size " +
                 std::to_string(limit) + "\nthreads_number 2\n");
  };
  configure(*source);
  const auto full = run(backup_args("arch"));
  ASSERT_EQ(full.exit_code, 0) << full.out << full.err;
  ASSERT_TRUE(fs::exists(stored("arch") / "users" / email(0) / "letters" / letter.uidl));
  auto target = serve(emptied(source->state()));
  configure(*target);
  const auto restored = run(restore_args("arch", snapshot_copy(full)));
  EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_EQ(differences(source->state(), target->state()), "");
}

// A letter that a backup with a larger max_message_size stored, in a file within the bound of the
// largest request of the restore (max_message_size and 64 KiB), while the request that carries it with
// the token and the e-mail is over that bound: the letter is refused with an Error line that names it,
// every other letter and object goes back, and the restore ends with 100.
TEST_F(RestoreRun, ALetterWhoseRequestIsLargerThanTheServiceTakesIsRefusedAndTheRestGoBack) {
  constexpr std::size_t max_message_size = 64 * 1024;
  constexpr std::size_t limit = max_message_size + 64 * 1024;
  State state = generated(2, 1);
  const std::string owner = email(0);
  fake_workmail::Letter letter;
  letter.uidl = "a-large";
  letter.folder_id = user_of(state, owner).folders.begin()->first;
  letter.created_at = letter.changed_at = first_end - 10;
  // The restore request that carries the letter is one byte over the limit.
  backupserver::RestoreMailboxRequest request;
  request.set_token(e2e::token);
  request.set_email(owner);
  request.mutable_letter()->set_uidl(letter.uidl);
  request.mutable_letter()->set_fldid(letter.folder_id);
  request.mutable_letter()->set_content(std::string(limit, 'x'));
  while (request.ByteSizeLong() > limit + 1) {
    const std::size_t over = request.ByteSizeLong() - (limit + 1);
    std::string& content = *request.mutable_letter()->mutable_content();
    content.resize(content.size() - over);
  }
  ASSERT_EQ(request.ByteSizeLong(), limit + 1);
  letter.content = request.letter().content();
  user_of(state, owner).letters[letter.uidl] = letter;

  auto source = serve(state);
  const auto full = back_up(*source);
  const fs::path file = stored("arch") / "users" / owner / "letters" / letter.uidl;
  ASSERT_TRUE(fs::exists(file));
  ASSERT_LE(fs::file_size(file), limit);  // the file alone passes the bound
  auto target = serve(emptied(source->state()));
  write_config("url " + test_support::target_of(*target) + "\ntoken " + e2e::token + "\nmax_message_size " +
               std::to_string(max_message_size) + "\nthreads_number 2\n");
  const auto restored = run(restore_args("arch", snapshot_copy(full)));
  EXPECT_EQ(restored.exit_code, 100) << restored.out << restored.err;
  const std::string lines = restored.err + module_log();
  const std::string refusal =
      "Error: void vk_workmail::Letters::restore_all_letters(const string&): The letter \"";
  const std::string letter_words =
      "/users/" + owner + "/letters/" + letter.uidl + "\" is larger than the service takes: its request is " +
      std::to_string(limit + 1) + " bytes, the largest request sent is " + std::to_string(limit) + " bytes";
  const Lines printed = lines_of(lines);
  EXPECT_TRUE(std::any_of(printed.begin(), printed.end(),
                          [&](const std::string& printed_line) {
                            return contains(printed_line, refusal) && contains(printed_line, letter_words);
                          }))
      << letter_words << "\n"
      << lines;
  EXPECT_FALSE(contains(lines, "larger than max")) << lines;
  State expected = source->state();
  user_of(expected, owner).letters.erase(letter.uidl);
  EXPECT_EQ(differences(expected, target->state()), "");
}

// A whole restore sets what the agent brought back against what the backups recorded: an object that
// the catalogue holds and the restored data lacks leaves the restore incomplete, with an Error line
// naming it. So in a restore of the full archive alone and in one of the chain of two incrementals after
// it, where each incremental brings a letters directory of its own.
TEST_F(RestoreRun, ArchiveThatLacksWhatTheBackupRecorded) {
  auto source = serve(generated(3, 2));
  const auto full = back_up(*source);
  source->set_server_time(second_end);
  const auto first = run(incremental_args("arch2", snapshot_copy(full)));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  source->set_server_time(second_end + 100);
  const auto second = run(incremental_args("arch3", snapshot_copy(first)));
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  const State from = source->state();
  auto target = serve(emptied(from));
  const fs::path archive = stored("arch");
  const fs::path pristine = fs::path(work_.path()) / "pristine";
  copy_tree(archive, pristine);
  // The Error line for an entry or a letter of a user that the catalogue records as backed up.
  const auto not_held = [](const std::string& what, const std::string& address, const std::string& entry) {
    return "Error: " + catalogue_line + what + " of \"" + address +
           "\" as backed up, but the restored data does not hold \"vk_workmail/users/" + address + "/" +
           entry + "\"";
  };
  const auto letter_not_held = [&](const std::string& address, const std::string& letter) {
    return not_held("the letter \"" + letter + "\"", address, "letters/" + letter);
  };
  const auto whole = [&](State& expected, const Lines& addresses) {
    for (const auto& address : addresses) take(from, expected, address, "PACM");
    take_common_book(from, expected);
  };
  const std::string u0 = email(0);
  struct Case {
    const char* name;
    bool chain;           // the full archive, then the two incrementals; else the full archive alone
    std::string removed;  // below the full archive's data tree
    Lines lines;          // on standard error
    std::function<void(State& expected)> arrives;  // into the emptied state
  };
  const Case cases[] = {
      {"a user directory",
       false,
       "users/" + email(1),
       {"virtual bool TsModuleVkWorkmail::deployment(const bool&): The transfer agent did not restore "
        "\"vk_workmail/users/" +
        email(1) + "/UserInfo.bin\", it cannot be deployed"},
       [&](State& expected) {
         whole(expected, {email(0), email(2)});
       }},
      {"the letters of a user",
       false,
       "users/" + u0 + "/letters",
       {not_held("the mailbox", u0, "letters")},
       [&](State& expected) {
         whole(expected, {email(1), email(2)});
         take(from, expected, u0, "PAC");
       }},
      {"one letter of a user",
       false,
       "users/" + u0 + "/letters/uidl000001",
       {letter_not_held(u0, "uidl000001")},
       [&](State& expected) {
         whole(expected, {u0, email(1), email(2)});
         user_of(expected, u0).letters.erase("uidl000001");
       }},
      {"the calendars of a user",
       false,
       "users/" + email(1) + "/calendars",
       {not_held("the calendars", email(1), "calendars")},
       [&](State& expected) {
         whole(expected, {u0, email(2)});
         take(from, expected, email(1), "PAM");
       }},
      {"the common address book",
       false,
       "contacts",
       {"Error: " + book_line +
        "the common address book as backed up, but the restored data does not hold \"vk_workmail/contacts\""},
       [&](State& expected) {
         for (unsigned n : {0u, 1u, 2u}) take(from, expected, email(n), "PACM");
       }},
      {"the letters of a user in a chain",
       true,
       "users/" + u0 + "/letters",
       {letter_not_held(u0, "uidl000000"), letter_not_held(u0, "uidl000001")},
       [&](State& expected) {
         whole(expected, {email(1), email(2)});
         take(from, expected, u0, "PAC");
         user_of(expected, u0).xindex_dbs = from.find_user(u0)->xindex_dbs;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(archive);
    copy_tree(pristine, archive);
    ASSERT_TRUE(fs::exists(archive / c.removed));
    fs::remove_all(archive / c.removed);
    target->set_state(emptied(from));
    e2e::RunResult restored;
    if (c.chain) {
      for (const auto* backup : {&full, &first}) {
        const auto fetched = run(restore_args("77", snapshot_copy(*backup), "", "", false));
        ASSERT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
      }
      restored = run(restore_args("77", snapshot_copy(second)));
    } else {
      restored = run(restore_args("arch", snapshot_copy(full)));
    }
    EXPECT_EQ(restored.exit_code, 100) << restored.out << restored.err;
    for (const auto& line : c.lines)
      EXPECT_TRUE(contains(restored.err, line)) << line << "\n" << restored.err;
    State expected = emptied(from);
    c.arrives(expected);
    EXPECT_EQ(differences(expected, target->state()), "");
    EXPECT_TRUE(entries_of(restore_tmp_).empty());
  }
}

// A chain whose incremental failed a user's mailbox: the restore of the chain up to that incremental
// gives back the letters of the earlier archive and says that the mailbox's changes since may be
// missing; once the next incremental has backed the mailbox up again, the chain restores whole without
// a finding.
TEST_F(RestoreRun, ChainWhoseIncrementalFailedAMailbox) {
  auto source = serve(generated(2, 1));
  const auto full = back_up(*source);
  source->add_fault({"BackupMailbox/IncrementalBackup", email(1), FaultAction::fail});
  source->set_server_time(second_end);
  const auto first = run(incremental_args("arch2", snapshot_copy(full)));
  ASSERT_EQ(first.exit_code, 100) << first.out << first.err;
  source->clear_faults();
  source->set_server_time(second_end + 100);
  const auto second = run(incremental_args("arch3", snapshot_copy(first)));
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  auto target = serve(emptied(source->state()));
  const std::string log_file = root_ + "/log/vu_zoreri_ro_zorazede.log";
  const auto restore_chain = [&](const std::vector<const e2e::RunResult*>& backups) {
    fs::remove(log_file);
    target->set_state(emptied(source->state()));
    for (std::size_t n = 0; n + 1 < backups.size(); ++n) {
      const auto fetched = run(restore_args("77", snapshot_copy(*backups[n]), "", "", false));
      EXPECT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
    }
    return run(restore_args("77", snapshot_copy(*backups.back())));
  };

  const auto failed = restore_chain({&full, &first});
  EXPECT_EQ(failed.exit_code, 100) << failed.out << failed.err;
  const std::string log = module_log();
  const std::string warning =
      "Warning: " + catalogue_line + "the backup of the mailbox of \"" + email(1) + "\" as failed (";
  const auto at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_TRUE(contains(line, "): its changes since the previous backup may be missing")) << line;
  EXPECT_FALSE(contains(log, "cannot be restored")) << log;
  EXPECT_EQ(differences(source->state(), target->state()), "");

  const auto whole = restore_chain({&full, &first, &second});
  EXPECT_EQ(whole.exit_code, 0) << whole.out << whole.err;
  EXPECT_FALSE(contains(module_log(), "The catalogue of the backup")) << module_log();
  EXPECT_EQ(differences(source->state(), target->state()), "");
}

// The archive of a backup that ended with a defect: what failed in the backup, a user's kind or the
// common address book, is named and leaves the restore incomplete, whole or by kind; a user of the users
// list whose e-mail the backup could not store is left out with an Error line, and the other users are
// restored.
TEST_F(RestoreRun, ArchiveOfABackupThatEndedWithADefect) {
  State state = generated(3, 2);
  fake_workmail::User odd;
  odd.email = "bad/evil@d.test";
  state.domains.at(0).users.push_back(odd);
  auto source = serve(state);
  source->add_fault({"BackupMailbox/FullBackup", email(1), FaultAction::fail});
  source->add_fault({"Profiles/DumpByUser", email(2), FaultAction::fail});
  source->add_fault({"CommonBooks/Dump", "", FaultAction::fail});
  write_config_for(*source);
  const auto backup = run(backup_args("arch"));
  ASSERT_EQ(backup.exit_code, 100) << backup.out << backup.err;
  const State from = source->state();
  auto target = serve(emptied(from));
  const std::string failed = "Warning: " + catalogue_line + "the backup of the ";
  const std::string refused = "Refused e-mail of the users list \"bad/evil@d.test\": ";
  struct Case {
    const char* name;
    std::string params;
    std::vector<std::pair<std::string, std::string>> arrives;  // user and kinds
    Lines warnings;
  };
  const Case cases[] = {
      {"whole",
       "",
       {{email(0), "PACM"}, {email(1), "PAC"}, {email(2), "ACM"}},
       {failed + "mailbox of \"" + email(1) + "\" as failed (",
        failed + "profile of \"" + email(2) + "\" as failed (",
        "Warning: " + book_line + "the backup of the common address book as failed ("}},
      {"mailboxes only",
       mailboxes_only,
       {{email(0), "M"}, {email(2), "M"}},
       {failed + "mailbox of \"" + email(1) + "\" as failed ("}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target->set_state(emptied(from));
    const auto restored = run(restore_args("arch", snapshot_copy(backup), c.params));
    EXPECT_EQ(restored.exit_code, 100) << restored.out << restored.err;
    EXPECT_TRUE(contains(restored.err, refused)) << restored.err;
    const std::string log = module_log();
    for (const auto& warning : c.warnings) EXPECT_TRUE(contains(log, warning)) << warning << "\n" << log;
    State expected = emptied(from);
    for (const auto& [address, kinds] : c.arrives) take(from, expected, address, kinds);
    EXPECT_EQ(differences(expected, target->state()), "");
    fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  }
}

// What the service refuses of a user fails alone: everything else arrives, and the run ends with 100. A
// service that cannot be reached fails the restore with 7.
TEST_F(RestoreRun, FailuresOfTheService) {
  auto source = serve(generated(3, 2));
  const auto full = back_up(*source);
  auto target = serve(emptied(source->state()));
  target->add_fault({"Profiles/RestoreByUser", email(1), FaultAction::fail});
  const auto refused = run(restore_args("arch", snapshot_copy(full)));
  EXPECT_EQ(refused.exit_code, 100) << refused.out << refused.err;
  EXPECT_TRUE(contains(module_log(), "Warning: " + defect_warning)) << module_log();
  State expected = source->state();
  user_of(expected, email(1)).profile.reset();
  EXPECT_EQ(differences(expected, target->state()), "");

  target->stop();
  const auto down = run(restore_args("arch", snapshot_copy(full)));
  EXPECT_EQ(down.exit_code, 7) << down.out << down.err;
  EXPECT_TRUE(contains(down.err,
                       "virtual bool TsModuleVkWorkmail::deployment(const bool&): Exception occurred "
                       "while deploying the domain: version requesting failed"))
      << down.err;
  EXPECT_TRUE(entries_of(restore_tmp_).empty());
}

// SIGTERM while a slow service holds the deployment's calls: the calls are cancelled, the module ends
// with 17 at once, and neither a child, the restore directory nor a lock file is left.
TEST_F(RestoreRun, TerminationDuringADeployment) {
  auto source = serve(generated(2, 1));
  const auto full = back_up(*source);
  auto target = serve(emptied(source->state()));
  // The first user's profile is held; the second user's shows that the deployment is at work.
  FaultKnob hold{"Profiles/RestoreByUser", email(0), FaultAction::delay};
  hold.delay_ms = 600000;
  target->add_fault(hold);
  auto process = start(restore_args("arch", snapshot_copy(full)));
  ASSERT_TRUE(test_support::eventually([&] {
    const auto users = test_support::users_of(*target, "Profiles/RestoreByUser");
    return std::find(users.begin(), users.end(), email(1)) != users.end();
  }));
  const pid_t group = process->pid();
  ASSERT_EQ(kill(group, SIGTERM), 0);
  const auto result = finish(*process);
  EXPECT_EQ(result.exit_code, 17) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "Module was terminated. PID: ")) << result.out;
  EXPECT_FALSE(contains(result.out, "Transmission all the data to VK WorkMail took: ")) << result.out;
  // The held call was cancelled (code 1), not left to the service.
  EXPECT_TRUE(
      contains(result.err, "RestoreByUser rpc reading failed for user \"" + email(0) + "\", error code: 1,"))
      << result.err;
  errno = 0;
  EXPECT_EQ(kill(-group, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(entries_of(restore_tmp_).empty());
  EXPECT_TRUE(entries_of(root_ + "/var/voduvuva-modules").empty());
}

}  // namespace
