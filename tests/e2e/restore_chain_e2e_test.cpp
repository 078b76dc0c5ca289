// What a restore of a chain sets against the catalogues of its runs, through the real executable, the
// target service compared object by object: each run's archive against that run's own catalogue, and the
// common address book across the chain, whatever the runs before the last one fetched; a run recorded by
// an earlier build without that check. The clean chain of batched backups ends 0 without a line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "addressbook/common/common_ab.pb.h"
#include "restore_runs.h"

namespace {

using namespace e2e_restore;

constexpr const char* batches = "iterative_backup:yes,iterative_users_count:2";
const std::string deployment_line = "virtual bool TsModuleVkWorkmail::deployment(const bool&): ";
// The first two runs of a chain of generated backups, as the lines name them.
const std::string run_of_the_full =
    "its run 0 (the full backup of the domain \"d.test\" up to 2023-11-14 22:13:20 UTC)";
const std::string run_of_the_first_incremental =
    "its run 1 (the incremental backup of the domain \"d.test\" from 2023-11-14 22:13:20 UTC to 2023-11-14 "
    "22:15:00 UTC)";

class RestoreChainChecks : public RestoreRun {
 protected:
  // A backup in batches of two users: a full one, or an incremental one after `snapshot`.
  e2e::RunResult batched(const std::string& archive, const std::string& snapshot = "") {
    auto args = snapshot.empty() ? backup_args(archive) : incremental_args(archive, snapshot);
    args.insert(args.end(), {"-e", batches});
    auto result = run(args);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    return result;
  }

  // The contacts that an archive in the agent's store holds, over those of expected.
  void overlay_contacts(State& expected, const std::string& archive) {
    for (const auto& name : entries_of(stored(archive) / "contacts")) {
      commonaddressbooksbackup::v1::Contact contact;
      ASSERT_TRUE(contact.ParseFromString(read_file((stored(archive) / "contacts" / name).string()))) << name;
      expected.domains.at(0).contacts[contact.email()] = contact;
    }
  }

  // The record of the restore directory as an earlier build wrote it: its runs without their findings
  // and without the mark of a check of their own archives.
  void drop_findings(const fs::path& directory) {
    const fs::path file = directory / "restore_chain.json";
    boost::json::value record = boost::json::parse(read_file(file.string()));
    for (auto& run : record.as_object().at("runs").as_array()) {
      run.as_object().erase("findings");
      run.as_object().erase("archive_checked");
    }
    std::ofstream(file.string(), std::ios::trunc) << boost::json::serialize(record);
  }

  // The record as the build before the runs' own archives were checked wrote it: each run with its
  // backup's facts, its plan and its findings, nothing else. That build checked a run against the data
  // tree that the earlier runs had left, and left a profile or a book to the deployment, so a run whose
  // archive lacked what an earlier archive held too was recorded without a finding (`unfound`).
  void as_written_before(const fs::path& directory, std::optional<std::size_t> unfound = std::nullopt) {
    const fs::path file = directory / "restore_chain.json";
    boost::json::value record = boost::json::parse(read_file(file.string()));
    auto& runs = record.as_object().at("runs").as_array();
    for (std::size_t n = 0; n < runs.size(); ++n) {
      boost::json::object kept;
      for (const char* key : {"domain", "host", "operation", "start_ts", "end_ts", "plan", "findings"})
        kept[key] = runs[n].as_object().at(key);
      if (unfound && *unfound == n) kept["findings"] = boost::json::array();
      runs[n] = std::move(kept);
    }
    std::ofstream(file.string(), std::ios::trunc) << boost::json::serialize(record);
  }

  // A full backup of the source, a change in the service, the incremental after it, and an incremental
  // of nothing more; the source's state at each.
  struct ThreeBackups {
    e2e::RunResult full, first, second;
    State at_full, at_first, at_second;
  };
  ThreeBackups three_backups(fake_workmail::Server& source, const std::function<void(State&)>& change) {
    ThreeBackups backups;
    backups.full = back_up(source);
    backups.at_full = source.state();
    source.modify_state(change);
    source.set_server_time(second_end);
    write_config_for(source);
    backups.first = run(incremental_args("inc1", snapshot_copy(backups.full)));
    EXPECT_EQ(backups.first.exit_code, 0) << backups.first.out << backups.first.err;
    backups.at_first = source.state();
    source.set_server_time(second_end + 100);
    write_config_for(source);
    backups.second = run(incremental_args("inc2", snapshot_copy(backups.first)));
    EXPECT_EQ(backups.second.exit_code, 0) << backups.second.out << backups.second.err;
    backups.at_second = source.state();
    return backups;
  }

  // Both users of a generated domain of two whole, and the common book, as the source held them at `at`.
  static State whole(const State& at_full, const State& at) {
    State expected = emptied(at_full);
    for (unsigned n : {0u, 1u}) take(at, expected, email(n), "PACM");
    take_common_book(at, expected);
    return expected;
  }

  // Whether one Error or Warning line holds every piece.
  static bool line_with(const std::string& text, const Lines& pieces) {
    for (const auto& line : lines_of(text)) {
      if (!contains(line, "Error: ") && !contains(line, "Warning: ")) continue;
      if (std::all_of(pieces.begin(), pieces.end(),
                      [&](const std::string& piece) { return contains(line, piece); }))
        return true;
    }
    return false;
  }
};

TEST_F(RestoreChainChecks, EachRunsArchiveAndTheCommonBookAcrossTheChain) {
  auto source = serve(generated(3, 2));
  const auto full = batched("arch");
  const State at_full = source->state();
  const std::string u0 = email(0);
  const std::string calendar = "cal0000-0";
  // Before the first incremental: a contact changed, one added, an event added to a calendar of u0.
  source->modify_state([&](State& state) {
    auto& contacts = state.domains.at(0).contacts;
    contacts.begin()->second.set_meta("BEGIN:VCARD\nFN:Changed\nEND:VCARD\n");
    contacts.begin()->second.set_updated_at(first_end + 5);
    commonaddressbooksbackup::v1::Contact added;
    added.set_domain("d.test");
    added.set_email("new1@d.test");
    added.set_meta("BEGIN:VCARD\nFN:New 1\nEND:VCARD\n");
    added.set_updated_at(first_end + 5);
    contacts[added.email()] = added;
    auto& calendars = user_of(state, u0).calendars.at(calendar);
    calendarbackup::Event event;
    event.set_uid("evt-new");
    event.set_email(u0);
    event.set_calendar_uid(calendar);
    event.set_meta("BEGIN:VEVENT\nUID:evt-new\nEND:VEVENT\n");
    event.set_updated_at(first_end + 5);
    calendars.events[event.uid()] = event;
  });
  source->set_server_time(second_end);
  write_config_for(*source);
  const auto first = batched("inc1", snapshot_copy(full));
  const State at_first = source->state();
  ASSERT_TRUE(fs::exists(stored("inc1") / "users" / u0 / "calendars" / calendar / "events" / "evt-new"));
  ASSERT_EQ(entries_of(stored("inc1") / "contacts").size(), 2u);
  // Before the second: one more contact.
  source->modify_state([&](State& state) {
    commonaddressbooksbackup::v1::Contact added;
    added.set_domain("d.test");
    added.set_email("new2@d.test");
    added.set_meta("BEGIN:VCARD\nFN:New 2\nEND:VCARD\n");
    added.set_updated_at(second_end + 5);
    state.domains.at(0).contacts[added.email()] = added;
  });
  source->set_server_time(second_end + 100);
  write_config_for(*source);
  const auto second = batched("inc2", snapshot_copy(first));
  const State at_second = source->state();

  auto target = serve(emptied(at_full));
  // Every user whole as the chain's last backup holds them; the common book as the archives give it.
  const auto users_of = [&](const State& at) {
    State expected = emptied(at_full);
    for (unsigned n : {0u, 1u, 2u}) take(at, expected, email(n), "PACM");
    return expected;
  };
  const std::string no_book = "restore_common_ab:no";
  const std::string full_run =
      "its run 0 (the full backup of the domain \"d.test\" up to 2023-11-14 22:13:20 UTC)";
  const std::string first_run =
      "its run 1 (the incremental backup of the domain \"d.test\" from 2023-11-14 22:13:20 UTC to 2023-11-14 "
      "22:15:00 UTC)";
  const std::string not_fetched =
      " did not fetch the common address book, which the catalogue of that backup records as backed up";
  // What the module knows of a run that left the book out: not whether its archive held any contact.
  const std::string may_be_incomplete =
      "records as backed up: the deployed book may be incomplete, since that run did not fetch it. Restore "
      "every run of the chain with the common address book to deploy it whole";
  // A contact of the full that the incremental does not bring again, and its file in the restore
  // directory's data tree.
  const std::string kept_contact = "contact001@d.test";
  const std::string kept_contact_file = "vk_workmail/contacts/contact_" + kept_contact + ".bin";
  const auto in_place_of_contact = [&](const std::function<void(const fs::path& file)>& place) {
    return [&, place](const fs::path& directory) {
      const fs::path file = directory / kept_contact_file;
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
      fs::remove(file);
      place(file);
    };
  };
  const auto contact_line = [&](const std::string& what) {
    return deployment_line + "The archive of " + full_run + " brought the contact \"" + kept_contact_file +
           "\" of the common address book, but the restored data holds " + what +
           " in its place: it is not deployed";
  };
  const std::string recorded_check =
      "The catalogue of the incremental backup of the domain \"d.test\" from 2023-11-14 22:13:20 UTC to "
      "2023-11-14 22:15:00 UTC records ";
  struct Step {
    const e2e::RunResult* backup;
    std::string params;
    std::function<void(const fs::path& directory)> before;  // of the run; may be empty
  };
  struct Case {
    const char* name;
    std::string stripped_archive;  // whose entries below are taken out of the store for this case
    Lines stripped;
    std::vector<Step> steps;
    int exit_code;
    Lines lines;  // on standard error and in the log of the last run
    std::function<State()> expected;
  };
  const fs::path pristine = fs::path(work_.path()) / "pristine";
  const Case cases[] = {
      {"the clean chain",
       "",
       {},
       {{&full, "", {}}, {&first, "", {}}, {&second, "", {}}},
       0,
       {},
       [&] {
         State expected = users_of(at_second);
         take_common_book(at_second, expected);
         return expected;
       }},
      {"the full without the common book, then the incremental whole",
       "",
       {},
       {{&full, no_book, {}}, {&first, "", {}}},
       100,
       {deployment_line + "In the restore directory, " + full_run + not_fetched, may_be_incomplete},
       [&] {
         State expected = users_of(at_first);
         overlay_contacts(expected, "inc1");
         return expected;
       }},
      {"the middle run without the common book",
       "",
       {},
       {{&full, "", {}}, {&first, no_book, {}}, {&second, "", {}}},
       100,
       {deployment_line + "In the restore directory, " + first_run + not_fetched, may_be_incomplete},
       [&] {
         State expected = users_of(at_second);
         overlay_contacts(expected, "arch");
         overlay_contacts(expected, "inc2");
         return expected;
       }},
      {"the full's contacts taken out of the restore directory",
       "",
       {},
       {{&full, "", {}},
        {&first, "",
         [](const fs::path& directory) { fs::remove_all(directory / "vk_workmail" / "contacts"); }}},
       100,
       {deployment_line + "The archive of " + full_run +
        " brought the contact \"vk_workmail/contacts/contact_contact001@d.test.bin\" of the common address "
        "book, but the restored data does not hold it"},
       [&] {
         State expected = users_of(at_first);
         overlay_contacts(expected, "inc1");
         return expected;
       }},
      // The deployment pushes the regular files of the book's directory: anything else in a contact's place
      // is named with what stands there.
      {"a contact of the full a directory in the restore directory",
       "",
       {},
       {{&full, "", {}},
        {&first, "", in_place_of_contact([](const fs::path& file) { fs::create_directory(file); })}},
       100,
       {contact_line("a directory")},
       [&] {
         State expected = users_of(at_first);
         take_common_book(at_first, expected);
         expected.domains.at(0).contacts.erase(kept_contact);
         return expected;
       }},
      {"a contact of the full a FIFO in the restore directory",
       "",
       {},
       {{&full, "", {}}, {&first, "", in_place_of_contact([](const fs::path& file) {
                            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                          })}},
       100,
       {contact_line("a FIFO")},
       [&] {
         State expected = users_of(at_first);
         take_common_book(at_first, expected);
         expected.domains.at(0).contacts.erase(kept_contact);
         return expected;
       }},
      // A link in the book's directory fails the whole book.
      {"a contact of the full a symbolic link in the restore directory",
       "",
       {},
       {{&full, "", {}}, {&first, "", in_place_of_contact([&](const fs::path& file) {
                            const fs::path outside = fs::path(work_.path()) / "outside-contact.bin";
                            std::ofstream(outside.string()) << "outside";
                            fs::create_symlink(outside, file);
                          })}},
       100,
       {contact_line("a symbolic link")},
       [&] { return users_of(at_first); }},
      {"the incremental's archive without a user's calendars and the common book",
       "inc1",
       {"users/" + u0 + "/calendars", "contacts"},
       {{&full, "", {}}, {&first, "", {}}},
       100,
       {recorded_check + "the calendars of \"" + u0 +
            "\" as backed up in that backup, but its archive did not "
            "bring \"vk_workmail/users/" +
            u0 + "/calendars\"",
        recorded_check + "the common address book as backed up in that backup, but its archive did not bring "
                         "\"vk_workmail/contacts\""},
       [&] {
         State expected = users_of(at_first);
         take(at_full, expected, u0, "C");
         take_common_book(at_full, expected);
         return expected;
       }},
      {"a run recorded by an earlier build, its archive without the common book",
       "arch",
       {"contacts"},
       {{&full, "", {}},
        {&first, "", [&](const fs::path& directory) { drop_findings(directory); }},
        {&second, "",
         [&](const fs::path& directory) {
           // Rewritten by this build, the run read without findings is still not checked.
           const auto record = boost::json::parse(read_file((directory / "restore_chain.json").string()));
           const auto& runs = record.as_object().at("runs").as_array();
           ASSERT_EQ(runs.size(), 2u);
           EXPECT_EQ(runs.at(0).as_object().if_contains("archive_checked"), nullptr);
           EXPECT_NE(runs.at(1).as_object().if_contains("archive_checked"), nullptr);
         }}},
       100,
       {"Warning: " + deployment_line + "The record of the restore directory holds " + full_run +
        " without a check of that run's archive against its catalogue"},
       [&] {
         State expected = users_of(at_second);
         overlay_contacts(expected, "inc1");
         overlay_contacts(expected, "inc2");
         return expected;
       }},
  };
  fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.stripped_archive.empty()) {
      fs::remove_all(pristine);
      copy_tree(stored(c.stripped_archive), pristine);
      for (const auto& entry : c.stripped) {
        ASSERT_TRUE(fs::exists(stored(c.stripped_archive) / entry)) << entry;
        fs::remove_all(stored(c.stripped_archive) / entry);
      }
    }
    target->set_state(emptied(at_full));
    e2e::RunResult last;
    for (std::size_t n = 0; n < c.steps.size(); ++n) {
      const Step& step = c.steps[n];
      if (step.before) step.before(restore_directory("77"));
      const bool is_last = n + 1 == c.steps.size();
      last = run(restore_args("77", snapshot_copy(*step.backup), step.params, "", is_last));
      if (!is_last) {
        ASSERT_EQ(last.exit_code, 0) << last.out << last.err;
      }
    }
    EXPECT_EQ(last.exit_code, c.exit_code) << last.out << last.err;
    const std::string lines = last.err + module_log();
    for (const auto& line : c.lines) EXPECT_TRUE(contains(lines, line)) << line << "\n" << lines;
    if (c.exit_code == 0) {
      EXPECT_FALSE(contains(lines, "Error: ")) << lines;
      EXPECT_FALSE(contains(lines, "Warning: ")) << lines;
    }
    EXPECT_EQ(differences(c.expected(), target->state()), "");
    EXPECT_TRUE(entries_of(restore_tmp_).empty());
    if (!c.stripped_archive.empty()) {
      fs::remove_all(stored(c.stripped_archive));
      copy_tree(pristine, stored(c.stripped_archive));
    }
    fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  }
}

// A termination while the deployment's check against the catalogues is still at the letters of a user
// whose catalogue lists a great many of them: the check gives up, so that the restore ends with 17 as
// soon as the pushes are cancelled and the restore directory is removed, not once the whole check is
// done; none of the check's findings is logged, for a check given up is no clean check.
TEST_F(RestoreChainChecks, ATerminationGivesTheCheckBesideTheDeploymentUp) {
  auto source = serve(generated(2, 1));
  const auto full = back_up(*source);
  const State at_full = source->state();
  const std::string u0 = email(0);
  // The full's snapshot, its letter list of u0 naming a million letters more than its archive holds.
  const fs::path unpacked = fs::path(work_.path()) / "unpacked";
  fs::create_directories(unpacked);
  const auto untar = e2e::run_program("/bin/tar", {"-xzf", snapshot_copy(full), "-C", unpacked.string()}, {});
  ASSERT_EQ(untar.exit_code, 0) << untar.err;
  const fs::path letter_list = unpacked / "messages" / (u0 + ".txt");
  ASSERT_TRUE(fs::is_regular_file(letter_list));
  add_listed_letters(letter_list, "listed-", 1000000);
  const std::string snapshot = (fs::path(work_.path()) / "listed.snap").string();
  const auto tar = e2e::run_program("/bin/tar", {"-czf", snapshot, "-C", unpacked.string(), "."}, {});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;

  auto target = serve(emptied(at_full));
  // The common book's push, queued after the users', is held: the deployment is at work until the
  // termination cancels it.
  FaultKnob hold{"CommonBooks/Restore", "", FaultAction::delay};
  hold.delay_ms = 600000;
  target->add_fault(hold);
  auto process = start(restore_args("77", snapshot));
  // The check started before the pushes did; once both users' mailboxes (the last of their data) are
  // pushed and the book's call is held, it is still at the letters of u0.
  ASSERT_TRUE(test_support::eventually([&] {
    return target->delayed_calls() > 0 && target->request_log("BackupMailbox/RestoreMailbox").size() == 2;
  })) << process->out();
  ASSERT_EQ(kill(process->pid(), SIGTERM), 0);
  const auto result = finish(*process);
  EXPECT_EQ(result.exit_code, 17) << result.out << result.err;
  const std::string lines = result.out + result.err + module_log();
  EXPECT_TRUE(contains(lines, "Module was terminated. PID: ")) << lines;
  EXPECT_TRUE(contains(lines, "Info: " + deployment_line +
                                  "the check of the restored data against the catalogues is given up"))
      << lines;
  // None of what the whole check would have found: the letters one by one, and the count of the rest.
  EXPECT_FALSE(contains(lines, catalogue_line + "the letter \"listed-")) << lines;
  EXPECT_FALSE(contains(lines, "more letters of \"" + u0 + "\"")) << lines;
  // The users arrived whole; the book's held call was cancelled.
  State expected = at_full;
  expected.domains.at(0).contacts.clear();
  EXPECT_EQ(differences(expected, target->state()), "");
  EXPECT_TRUE(entries_of(restore_tmp_).empty());
  EXPECT_TRUE(entries_of(root_ + "/var/voduvuva-modules").empty());
}

// A kind of a user's data that a run of the chain left out (restored without it) while that run's backup
// fetched it: each incremental archive holds only what changed since the backup before, so the chain
// lacks what that backup held of the kind, and what an earlier run brought stands in its place. The
// restore ends with 100 and a line that names the run and the kind, as for the common address book; the
// rest arrives.
TEST_F(RestoreChainChecks, AUserKindThatARunOfTheChainLeftOut) {
  auto source = serve(generated(2, 1));
  const std::string u0 = email(0);
  // Before the first incremental: a profile and a book changed, an event added, and the calendar records
  // of both users changed, so that its archive holds them.
  const ThreeBackups b = three_backups(*source, [&](State& state) {
    user_of(state, u0).profile = fake_workmail::Profile{"changed profile", first_end + 5};
    user_of(state, u0).book = fake_workmail::Book{"BEGIN:VCARD\nFN:changed\nEND:VCARD\n", first_end + 5};
    for (unsigned n : {0u, 1u}) {
      auto& user = user_of(state, email(n));
      user.calendar_user->set_updated_at(first_end + 5);
      for (auto& [uid, calendar] : user.calendars) calendar.data.set_updated_at(first_end + 5);
    }
    auto& calendar = user_of(state, u0).calendars.begin()->second;
    calendarbackup::Event event;
    event.set_uid("evt-new");
    event.set_email(u0);
    event.set_calendar_uid(calendar.data.uid());
    event.set_meta("BEGIN:VEVENT\nUID:evt-new\nEND:VEVENT\n");
    event.set_updated_at(first_end + 5);
    calendar.events[event.uid()] = event;
  });
  const State& at_full = b.at_full;
  struct Step {
    const e2e::RunResult* backup;
    std::string params;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Lines line;  // the pieces of one line of the last run
    std::function<State()> expected;
  };
  const Case cases[] = {
      {"the full without calendars, then the incremental whole",
       {{&b.full, "restore_calendars:no"}, {&b.first, ""}},
       {run_of_the_full, "calendars"},
       [&] {
         // The events of the full backup are missing.
         State expected = whole(at_full, b.at_first);
         for (unsigned n : {0u, 1u}) {
           for (auto& [uid, calendar] : user_of(expected, email(n)).calendars) {
             for (const auto& [event, data] : at_full.find_user(email(n))->calendars.at(uid).events)
               calendar.events.erase(event);
           }
         }
         return expected;
       }},
      {"the first incremental without profiles",
       {{&b.full, ""}, {&b.first, "restore_profiles:no"}, {&b.second, ""}},
       {run_of_the_first_incremental, "profile"},
       [&] {
         State expected = whole(at_full, b.at_second);
         take(at_full, expected, u0, "P");
         return expected;
       }},
      {"the first incremental without personal books",
       {{&b.full, ""}, {&b.first, "restore_personal_ab:no"}, {&b.second, ""}},
       {run_of_the_first_incremental, "personal address book"},
       [&] {
         State expected = whole(at_full, b.at_second);
         take(at_full, expected, u0, "A");
         return expected;
       }},
      {"the first incremental without calendars",
       {{&b.full, ""}, {&b.first, "restore_calendars:no"}, {&b.second, ""}},
       {run_of_the_first_incremental, "calendars"},
       [&] {
         State expected = whole(at_full, b.at_second);
         for (unsigned n : {0u, 1u}) take(at_full, expected, email(n), "C");
         return expected;
       }},
  };
  auto target = serve(emptied(at_full));
  fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target->set_state(emptied(at_full));
    e2e::RunResult last;
    for (std::size_t n = 0; n < c.steps.size(); ++n) {
      const bool is_last = n + 1 == c.steps.size();
      last = run(restore_args("77", snapshot_copy(*c.steps[n].backup), c.steps[n].params, "", is_last));
      if (!is_last) {
        ASSERT_EQ(last.exit_code, 0) << last.out << last.err;
      }
    }
    EXPECT_EQ(last.exit_code, 100) << last.out << last.err;
    const std::string lines = last.err + module_log();
    EXPECT_TRUE(line_with(lines, c.line)) << c.line.front() << " / " << c.line.back() << "\n" << lines;
    EXPECT_EQ(differences(c.expected(), target->state()), "");
    EXPECT_TRUE(entries_of(restore_tmp_).empty());
    fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  }
}

// A chain whose earlier runs the build before recorded, with their findings: that build set a run's
// archive against the data tree the earlier runs had left, kept no list of the contacts each archive
// brought and left a profile to the deployment, so what a run's archive lacked may not be among its
// findings. Continued by this build, such a chain that lost data ends with 100 and a line that names the
// run, never 0; the rest arrives.
TEST_F(RestoreChainChecks, ARunThatTheBuildBeforeRecorded) {
  auto source = serve(generated(2, 1));
  const std::string u0 = email(0);
  const ThreeBackups b = three_backups(*source, [&](State& state) {
    user_of(state, u0).profile = fake_workmail::Profile{"changed profile", first_end + 5};
    commonaddressbooksbackup::v1::Contact added;
    added.set_domain("d.test");
    added.set_email("new1@d.test");
    added.set_meta("BEGIN:VCARD\nFN:New 1\nEND:VCARD\n");
    added.set_updated_at(first_end + 5);
    state.domains.at(0).contacts[added.email()] = added;
  });
  const State& at_full = b.at_full;
  struct Case {
    const char* name;
    std::string stripped;  // taken out of the first incremental's archive for this case; empty: none
    std::vector<const e2e::RunResult*> backups;
    std::function<void(const fs::path& directory)> before_last;
    std::string run;  // named by a line of the last run
    std::function<State()> expected;
  };
  const Case cases[] = {
      {"the full's contacts taken out of the restore directory",
       "",
       {&b.full, &b.first},
       [&](const fs::path& directory) {
         as_written_before(directory);
         fs::remove_all(directory / "vk_workmail" / "contacts");
       },
       run_of_the_full,
       [&] {
         State expected = whole(at_full, b.at_first);
         expected.domains.at(0).contacts.clear();
         overlay_contacts(expected, "inc1");
         return expected;
       }},
      {"the full's contact list taken out of a record that marks it checked",
       "",
       {&b.full, &b.first},
       [&](const fs::path& directory) {
         const fs::path file = directory / "restore_chain.json";
         boost::json::value record = boost::json::parse(read_file(file.string()));
         auto& run = record.as_object().at("runs").as_array().at(0).as_object();
         ASSERT_TRUE(run.contains("contacts") && run.contains("archive_checked"));
         run.erase("contacts");
         std::ofstream(file.string(), std::ios::trunc) << boost::json::serialize(record);
       },
       run_of_the_full,
       [&] { return whole(at_full, b.at_first); }},
      {"the incremental's archive without the common book",
       "contacts",
       {&b.full, &b.first, &b.second},
       [&](const fs::path& directory) { as_written_before(directory, 1); },
       run_of_the_first_incremental,
       [&] {
         State expected = whole(at_full, b.at_second);
         expected.domains.at(0).contacts = at_full.domains.at(0).contacts;
         return expected;
       }},
      {"the incremental's archive without the changed profile",
       "users/" + u0 + "/Profile.bin",
       {&b.full, &b.first, &b.second},
       [&](const fs::path& directory) { as_written_before(directory, 1); },
       run_of_the_first_incremental,
       [&] {
         State expected = whole(at_full, b.at_second);
         take(at_full, expected, u0, "P");
         return expected;
       }},
  };
  auto target = serve(emptied(at_full));
  const fs::path pristine = fs::path(work_.path()) / "pristine";
  fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.stripped.empty()) {
      fs::remove_all(pristine);
      copy_tree(stored("inc1"), pristine);
      ASSERT_TRUE(fs::exists(stored("inc1") / c.stripped)) << c.stripped;
      fs::remove_all(stored("inc1") / c.stripped);
    }
    target->set_state(emptied(at_full));
    for (std::size_t n = 0; n + 1 < c.backups.size(); ++n) {
      const auto fetched = run(restore_args("77", snapshot_copy(*c.backups[n]), "", "", false));
      ASSERT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
    }
    c.before_last(restore_directory("77"));
    const auto last = run(restore_args("77", snapshot_copy(*c.backups.back())));
    EXPECT_EQ(last.exit_code, 100) << last.out << last.err;
    const std::string lines = last.err + module_log();
    EXPECT_TRUE(line_with(lines, {c.run})) << c.run << "\n" << lines;
    EXPECT_EQ(differences(c.expected(), target->state()), "");
    EXPECT_TRUE(entries_of(restore_tmp_).empty());
    if (!c.stripped.empty()) {
      fs::remove_all(stored("inc1"));
      copy_tree(pristine, stored("inc1"));
    }
    fs::remove(root_ + "/log/vu_zoreri_ro_zorazede.log");
  }
}

}  // namespace
