// A run of a restore chain killed at each change it makes to the restore directory while it is recorded
// and its data joins the data tree of the runs before it, through the real executable: whatever the
// moment, the next run finds the runs that the record names and nothing else. Each run after the death,
// the same run again, the run before it repeated and the chain's next run, deploys into an empty service
// exactly what the source held at the backup it restores, or is refused with the runs named; one of them
// after each death, in turn.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <csignal>
#include <string>
#include <vector>

#include "restore_runs.h"

namespace {

using namespace e2e_restore;

class RestoreJoin : public RestoreRun {
 protected:
  // A backup after a change in the source (a letter more for each user, a contact more) at `end`.
  e2e::RunResult incremental(fake_workmail::Server& source, const std::string& archive,
                             const e2e::RunResult& before, std::int64_t end) {
    source.modify_state([&](State& state) {
      fake_workmail::add_letters(state, 1, 64, end - 50);
      commonaddressbooksbackup::v1::Contact added;
      added.set_domain("d.test");
      added.set_email(archive + "@d.test");
      added.set_meta("BEGIN:VCARD\nFN:" + archive + "\nEND:VCARD\n");
      added.set_updated_at(end - 50);
      state.domains.at(0).contacts[added.email()] = added;
    });
    source.set_server_time(end);
    write_config_for(source);
    auto result = run(incremental_args(archive, snapshot_copy(before)));
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    return result;
  }

  // The user whole and the common book, as the source held them at `at`.
  static State whole(const State& at_full, const State& at) {
    State expected = emptied(at_full);
    take(at, expected, email(0), "PACM");
    take_common_book(at, expected);
    return expected;
  }

  // A run of the restore of record R1 that is killed before its n-th change below the restore directory
  // (the reference snapshot's directory, which the run removes at its end, aside).
  e2e::RunResult killed_at(long n, const std::vector<std::string>& args) {
    std::map<std::string, std::string> extra{
        {"LD_PRELOAD", KILL_AT_CHANGE_LIBRARY},
        {"KILL_AT_CHANGE_UNDER", fs::canonical(restore_directory("R1")).string()},
        {"KILL_AT_CHANGE_SKIP", ".snap_dir"},
        {"KILL_AT_CHANGE_N", std::to_string(n)},
    };
    // The library comes before the sanitizers' own in the program's list of libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    extra["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    return run(args, VK_WORKMAIL_MODULE_PATH, extra);
  }

  // The number of runs that the record of the restore directory names.
  std::size_t recorded_runs() const {
    const auto record =
        boost::json::parse(read_file((restore_directory("R1") / "restore_chain.json").string()));
    return record.as_object().at("runs").as_array().size();
  }

  // The restore directory of R1 as `saved` holds it.
  void put_back(const fs::path& saved) {
    fs::remove_all(restore_directory("R1"));
    copy_tree(saved, restore_directory("R1"));
  }
};

TEST_F(RestoreJoin, ARunKilledAtAnyStepOfItsRecordLeavesExactlyTheRunsItsRecordNames) {
  auto source = serve(generated(1, 2));
  const auto full = back_up(*source);
  const State at_full = source->state();
  const auto first = incremental(*source, "inc1", full, e2e::second_end);
  const State at_first = source->state();
  const auto second = incremental(*source, "inc2", first, e2e::second_end + 100);
  const State at_second = source->state();
  const auto third = incremental(*source, "inc3", second, e2e::second_end + 200);
  const State at_third = source->state();
  auto target = serve(emptied(at_full));

  // The full backup and the first incremental restored run by run: the state each death starts from.
  for (const auto* backup : {&full, &first}) {
    const auto result = run(restore_args("R1", snapshot_copy(*backup), "", "", false));
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  }
  const fs::path saved = fs::path(work_.path()) / "saved.rest";
  copy_tree(restore_directory("R1"), saved);

  const std::string refused = "continues only the backup of \"d.test\" that ended at";
  struct After {
    const char* name;
    const e2e::RunResult* backup;
    const State* at;
    std::size_t needs_recorded;  // the runs the record must name for it to go on; 0: any
  };
  const After afters[] = {
      {"the same run again", &second, &at_second, 0},
      {"the run before it repeated", &first, &at_first, 2},
      {"the chain's next run", &third, &at_third, 3},
  };
  long kills = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("killed before its change " + std::to_string(n));
    put_back(saved);
    const auto killed = killed_at(n, restore_args("R1", snapshot_copy(second), "", "", false));
    if (killed.signal != SIGKILL) {
      // Past its last change the run ends as any other.
      EXPECT_EQ(killed.exit_code, 0) << killed.out << killed.err;
      break;
    }
    ++kills;
    ASSERT_LT(n, 500) << "the run never ends";
    const std::size_t named = recorded_runs();
    ASSERT_TRUE(named == 2 || named == 3) << named;
    const After& after = afters[n % 3];
    SCOPED_TRACE(after.name);
    target->modify_state([&](State& state) { state = emptied(at_full); });
    const auto result = run(restore_args("R1", snapshot_copy(*after.backup)));
    if (after.needs_recorded != 0 && after.needs_recorded != named) {
      EXPECT_EQ(result.exit_code, 7) << result.out << result.err;
      EXPECT_TRUE(contains(result.err, refused)) << result.err;
      EXPECT_EQ(differences(emptied(at_full), target->state()), "");
    } else {
      EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
      EXPECT_EQ(differences(whole(at_full, *after.at), target->state()), "");
    }
  }
  // Deaths before the record names the run, and while its data joins.
  EXPECT_GT(kills, 5);
}

}  // namespace
