// The domain walk against the stand-in service: the backup of a domain in one walk and in batches, the
// incremental change sets, the failures that end a walk and those that do not, the restore walks, and
// the cancellation of a walk and of the calls in flight.
#include "vk_workmail/domain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "proto/backup.grpc.pb.h"
#include "test_support/child.h"
#include "test_support/handler_support.h"
#include "test_support/walk_support.h"
#include "vk_workmail/call_context.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/struct_archive.h"

namespace {

namespace fs = boost::filesystem;
using fake_workmail::FaultAction;
using fake_workmail::FaultKnob;

// After every generated time, so that a full backup takes every letter.
constexpr std::int64_t first_end = 1800000000;
// Leaves room after first_end for the changes stamped first_end + 10, which must fall between the
// start and the end time of the incremental backup.
constexpr std::int64_t second_end = 1800001000;

fake_workmail::State generated(unsigned users, unsigned contacts = 2) {
  return test_support::generated_domain(users, contacts);
}
const auto email = &test_support::generated_email;
const auto emails = &test_support::generated_emails;
using test_support::entries_of;
using test_support::users_of;

// The quoted values that follow the label in the lines, in line order.
std::vector<std::string> quoted_after(const std::string& label, const std::vector<std::string>& lines) {
  // With the label "Total user count: " (18 characters), a line holding Total user count: "5"
  // gives begin = at + 19, just past the opening quote, and the value 5. Lines without the label
  // and its quote add nothing, and only the first match of a line counts. Without a closing quote
  // the rest of the line is taken.
  std::vector<std::string> values;
  for (const auto& line : lines) {
    const auto at = line.find(label + "\"");
    if (at == std::string::npos) continue;
    const auto begin = at + label.size() + 1;
    values.push_back(line.substr(begin, line.find('"', begin) - begin));
  }
  return values;
}

// A stand-in with a generated domain and a backup context on it; the catalogue in a directory of its own.
class Walk {
 public:
  explicit Walk(fake_workmail::State state) : env(std::move(state)) {
    env.context->set_end_ts(first_end);
    env.context->set_meta_info_directory(meta.path());
    env.context->set_threads_number(2);
  }

  void run(vk_workmail::EOperation operation) {
    env.context->set_operation(operation);
    // Each run makes a new Domain on the same context, so nothing kept in the object itself
    // reaches the next walk. The tests that run several walks rely on what outlives it, such as
    // the finished flag in the context.
    vk_workmail::Domain(env.context).execute();
  }

  // The text of the exception of a walk, empty when there was none.
  std::string failure_of(vk_workmail::EOperation operation) {
    // An empty result is how tests recognise success. Something thrown that is not a
    // std::exception is not caught here and fails the test in GoogleTest.
    try {
      run(operation);
    } catch (const std::exception& e) {
      return e.what();
    }
    return std::string();
  }

  std::set<std::string> user_directories() const { return entries_of(env.tree / "users"); }

  // The e-mails of the catalogue's user list; empty when there is none.
  std::set<std::string> listed_users() const {
    // Lookup of a name in front of :: passes over objects, so email::User resolves although the
    // constant email above has the same name. A list file that cannot be loaded gives an empty
    // result, just like a missing one.
    std::set<email::User> users;
    std::set<std::string> result;
    const fs::path file = meta / "users.txt";
    if (!fs::exists(file) || !modules_common::load_struct(file.string(), users)) return result;
    for (const auto& user : users) result.insert(user.email);
    return result;
  }

  bool finished() const { return env.context->get_iterative_settings().finished; }

  void set_batches(bool enabled, std::int64_t users_count) {
    // A new settings struct is handed over instead of editing the current one, so finished is at
    // its default again. Call this before the first walk, not between batches.
    vk_workmail::IterativeBackupSettings settings;
    settings.enabled = enabled;
    settings.users_count = users_count;
    env.context->set_iterative_settings(settings);
  }

  // Declared before env, so it is built first and destroyed last: the constructor passes its path
  // to the context inside env, and the directory outlasts that environment.
  test_support::TempDir meta;
  test_support::HandlerEnvironment env;
};

// Another process on the same service: a fresh context, as the next backup or a restore makes it.
std::shared_ptr<vk_workmail::Context> next_context(const Walk& walk, vk_workmail::EOperation operation,
                                                   const fs::path& tree, const fs::path& meta) {
  // Start and end time stay at their initial 0; a caller that makes an incremental backup has to
  // set both. The directories behind tree and meta belong to the caller and must last as long as
  // the context is used.
  vk_workmail::ConnectionSettings settings;
  settings.token = test_support::service_token;
  auto context = std::make_shared<vk_workmail::Context>(settings);
  context->set_channel(test_support::loopback_channel(*walk.env.server));
  context->set_operation(operation);
  context->set_domain("d.test");
  context->set_serializing_path(tree);
  context->set_meta_info_directory(meta);
  // The catalogue that the walk wrote becomes the previous one here, while the new context writes
  // its own into meta. That is how an incremental backup gets at the records of the backup before
  // it.
  context->set_previous_meta_info_directory(walk.meta.path());
  context->set_threads_number(2);
  return context;
}

// The capture starts before the test body, so it sees the lines of every walk in it. Tests that
// compare log text per table case mostly create a capture inside the loop, to keep lines of one
// case from satisfying another.
class DomainWalk : public ::testing::Test {
 protected:
  test_support::LogCapture log;
};

TEST_F(DomainWalk, FullBackupWritesTheDomainItsUsersAndTheCatalogue) {
  Walk walk(generated(4));
  walk.run(vk_workmail::full_backup);
  EXPECT_FALSE(walk.env.context->get_user_failed()) << log.text();
  const fs::path tree = walk.env.tree.path();

  EXPECT_EQ(test_support::read_file((tree / "domain" / "Domain.info").string()), "d.test");
  EXPECT_EQ(walk.user_directories(), emails({0, 1, 2, 3}));
  // Every third generated user has no calendar data, and gets no calendar directory.
  for (unsigned n : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(email(n));
    const fs::path user = tree / "users" / email(n);
    for (const char* name : {"UserInfo.bin", "Profile.bin", "Book.bin", "letters", "xindex_db"})
      EXPECT_TRUE(fs::exists(user / name)) << name;
    // Users are numbered from 0, so the third one is number 2, the only one of these four without
    // calendars.
    EXPECT_EQ(fs::exists(user / "calendars"), n != 2);
  }
  EXPECT_EQ(entries_of(tree / "contacts").size(), 2u);
  EXPECT_EQ(walk.listed_users(), emails({0, 1, 2, 3}));
  EXPECT_TRUE(walk.finished());

  const auto& server = *walk.env.server;
  ASSERT_EQ(server.request_log("BackupMailbox/Users").size(), 1u);
  EXPECT_EQ(server.request_log("BackupMailbox/Users")[0].fields.at("domain"), "d.test");
  ASSERT_EQ(server.request_log("BackupCalendarV1/UserList").size(), 1u);
  EXPECT_EQ(server.request_log("BackupCalendarV1/UserList")[0].fields.count("list_params"), 0u);
  // The lists of changed profiles and personal books serve the incremental backup; a full one
  // takes each user whole and must not ask for them.
  EXPECT_TRUE(server.request_log("Profiles/List").empty());
  EXPECT_TRUE(server.request_log("PersonalBooks/List").empty());
  EXPECT_EQ(log.count("Info", "Total user count: \"4\""), 1);
}

// Each walk goes on where the previous one stopped; the module removes the data tree in between.
TEST_F(DomainWalk, BatchesTakeTheNextUsersUntilTheLastWalk) {
  struct Case {
    unsigned users;
    bool enabled;
    std::int64_t users_count;
    std::vector<std::string> totals;  // the "Total user count: " of each walk
  };
  // Each total is the number of users left when the walk starts. Five users in batches of two give
  // 5, then 5 - 2 = 3, then 1. With four users the second walk takes the last two and is already
  // the final one, so no empty walk follows. With batches off, users_count is ignored and one walk
  // takes all three.
  const Case cases[] = {
      {5, true, 2, {"5", "3", "1"}},
      {4, true, 2, {"4", "2"}},
      {3, true, 0, {"3", "2", "1"}},  // 0 takes one user per walk
      {3, false, 1, {"3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.users) + " users, " + std::to_string(c.users_count) + " per batch");
    test_support::LogCapture batch_log;
    Walk walk(generated(c.users));
    walk.set_batches(c.enabled, c.users_count);
    const fs::path tree = walk.env.tree.path();
    std::set<std::string> seen;
    std::size_t walks = 0;
    // The limit on walks keeps the loop from running on if finished is never set; the check of
    // finished after the loop then reports it.
    while (!walk.finished() && walks < c.totals.size()) {
      // The user list may appear in the catalogue only with the last walk, so before each further
      // walk it has to be missing still.
      ASSERT_TRUE(walk.listed_users().empty());
      walk.run(vk_workmail::full_backup);
      ++walks;
      const auto batch = walk.user_directories();
      // The batch size is at least 1 and at most what is left. For five users in batches of two
      // the third walk expects min(2, 5 - 4) = 1; a users_count of 0 becomes 1.
      const std::size_t expected =
          c.enabled ? std::min<std::size_t>(std::max<std::int64_t>(c.users_count, 1), c.users - seen.size())
                    : c.users;
      EXPECT_EQ(batch.size(), expected);
      // insert reports false for an e-mail that is already in the set, which is how a user taken
      // by two batches shows up.
      for (const auto& user : batch) EXPECT_TRUE(seen.insert(user).second) << user << " in two batches";
      // The tree is removed after each walk, so what exists here was written by this one: the
      // domain record comes with the first batch, the common contacts with the last.
      EXPECT_EQ(fs::exists(tree / "domain" / "Domain.info"), walks == 1);
      EXPECT_EQ(fs::exists(tree / "contacts"), walk.finished());
      fs::remove_all(tree);
    }
    EXPECT_TRUE(walk.finished());
    EXPECT_EQ(walks, c.totals.size());
    EXPECT_EQ(seen.size(), c.users);
    // The list written at the end names the users of all batches, not just those of the final
    // walk.
    EXPECT_EQ(walk.listed_users().size(), c.users);
    EXPECT_EQ(quoted_after("Total user count: ", batch_log.raw_lines()), c.totals);
    // One request of each kind for the whole series: later batches must go on from the lists
    // obtained in the first walk, or a changed answer could skip or repeat users.
    EXPECT_EQ(walk.env.server->request_log("BackupMailbox/Users").size(), 1u);
    EXPECT_EQ(walk.env.server->request_log("BackupCalendarV1/UserList").size(), 1u);
    EXPECT_FALSE(walk.env.context->get_user_failed()) << batch_log.text();
  }
}

TEST_F(DomainWalk, IncrementalBackupFetchesWhatChangedSinceTheStartTime) {
  Walk walk(generated(3, 0));
  walk.run(vk_workmail::full_backup);
  ASSERT_FALSE(walk.env.context->get_user_failed()) << log.text();
  // User 1 gets a newer profile and user 2 a newer personal book, while user 0 stays as it was, so
  // each change set has exactly one expected member.
  walk.env.server->modify_state([](fake_workmail::State& state) {
    auto& users = state.domains.at(0).users;
    users.at(1).profile->updated_at = first_end + 10;
    users.at(2).book->updated_at = first_end + 10;
  });
  // Drops the requests of the full backup, so that the positions and counts below concern the
  // incremental one alone.
  walk.env.server->clear_request_log();

  test_support::TempDir tree;
  test_support::TempDir meta;
  auto context = next_context(walk, vk_workmail::incremental_backup, tree.path(), meta.path());
  // The new backup starts where the full one ended. This value travels to the service as
  // changed_after in the profile and book lists and as start_ts in the mailbox requests.
  context->set_start_ts(first_end);
  context->set_end_ts(second_end);
  vk_workmail::Domain(context).execute();
  EXPECT_FALSE(context->get_user_failed()) << log.text();

  const auto& server = *walk.env.server;
  // The three change lists come before the user list, in a fixed order, so they are known by the
  // time users are handled. The size is asserted first because the checks index the first four
  // entries.
  const auto requests = server.request_log();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "Profiles/List");
  EXPECT_EQ(requests[0].fields.at("changed_after"), std::to_string(first_end));
  EXPECT_EQ(requests[1].method, "BackupCalendarV1/UserList");
  EXPECT_EQ(requests[1].fields.count("list_params"), 0u);
  EXPECT_EQ(requests[2].method, "PersonalBooks/List");
  EXPECT_EQ(requests[2].fields.at("changed_after"), std::to_string(first_end));
  EXPECT_EQ(requests[3].method, "BackupMailbox/Users");

  EXPECT_EQ(users_of(server, "Profiles/DumpByUser"), std::vector<std::string>{email(1)});
  EXPECT_EQ(users_of(server, "PersonalBooks/DumpByUser"), std::vector<std::string>{email(2)});
  // Letters have no change list of their own, so all three users are asked about, each with the
  // start time. The loop alone would pass on an empty log; the count after it rules that out.
  for (const auto& entry : server.request_log("BackupMailbox/IncrementalBackup"))
    EXPECT_EQ(entry.fields.at("start_ts"), std::to_string(first_end));
  EXPECT_EQ(server.request_log("BackupMailbox/IncrementalBackup").size(), 3u);
  // Only user 1 is in the set of changed profiles, so user 0 gets no Profile.bin even though its
  // mailbox was visited.
  EXPECT_TRUE(fs::exists(fs::path(tree.path()) / "users" / email(1) / "Profile.bin"));
  EXPECT_FALSE(fs::exists(fs::path(tree.path()) / "users" / email(0) / "Profile.bin"));
}

TEST_F(DomainWalk, ChangeSetReplies) {
  using Request = std::function<std::unordered_set<std::string>(vk_workmail::Domain&)>;
  // Wrapping the methods as functions lets one table drive both requests; each is called directly
  // on a Domain, without a whole walk around it.
  const Request profiles = [](vk_workmail::Domain& domain) { return domain.request_changed_profiles(); };
  const Request calendars = [](vk_workmail::Domain& domain) { return domain.request_changed_calendars(); };
  // The error lines contain the method's full signature, so renaming the method or changing its
  // return type changes the expected text. The std::__cxx11 part is how libstdc++ names its
  // string.
  const std::string profiles_signature =
      "std::unordered_set<std::__cxx11::basic_string<char> > vk_workmail::Domain::request_changed_profiles()";
  struct Case {
    const char* name;
    Request request;
    std::int64_t start_ts;
    std::pair<std::string, std::string> bounds;
    std::vector<FaultKnob> knobs;
    std::set<std::string> result;
    std::string exception;  // empty: none
    std::string line;       // a log line the reply leaves
  };
  // Code 5 is gRPC's NOT_FOUND, and the number after status_after is how many replies go out
  // first. With email(1) as lower bound, one reply brings only email(0), which is out of range, so
  // the log counts 0 users; a second reply brings email(1) and the count becomes 1.
  const FaultKnob not_found_after_one{"Profiles/List", "", FaultAction::status_after, 1, 1, 0, 5, "gone"};
  const FaultKnob not_found_after_two{"Profiles/List", "", FaultAction::status_after, 2, 1, 0, 5, "gone"};
  // With start_ts at first_end, later than every generated time, no profile qualifies: the result
  // is an empty set and an info line, not an exception. A list that breaks off throws and yields
  // no partial set. The calendar cases expect users 0 and 1 because the third generated user has
  // no calendar data.
  const Case cases[] = {
      {"changed profiles in range", profiles, 0, {email(1), ""}, {}, emails({1, 2}), "", ""},
      {"nothing changed", profiles, first_end, {}, {}, {}, "", "Info: Profile updated not found\n"},
      {"not found after a reply",
       profiles,
       0,
       {},
       {not_found_after_one},
       {},
       "Profiles::List streams failed",
       "Error: " + profiles_signature +
           ": Profiles::List stream return code NOT_FOUND but there are 1 users before this"},
      // The reply before NOT_FOUND was out of range: the list still broke off. The line counts the
      // e-mails of the set, not the replies.
      {"not found after a reply out of range",
       profiles,
       0,
       {email(1), ""},
       {not_found_after_one},
       {},
       "Profiles::List streams failed",
       "NOT_FOUND but there are 0 users before this"},
      {"not found after a reply out of range and one in range",
       profiles,
       0,
       {email(1), ""},
       {not_found_after_two},
       {},
       "Profiles::List streams failed",
       "NOT_FOUND but there are 1 users before this"},
      {"stream failure",
       profiles,
       0,
       {},
       {{"Profiles/List", "", FaultAction::fail}},
       {},
       "Profiles::List streams failed",
       "Error: " + profiles_signature +
           ": Profiles::List stream reading failed with code: 14, message: injected fault"},
      {"calendar users with their total",
       calendars,
       0,
       {},
       {},
       emails({0, 1}),
       "",
       "Info: Total calendar count: 2\n"},
      {"unknown calendar reply",
       calendars,
       0,
       {},
       {{"BackupCalendarV1/UserList", "", FaultAction::empty_response, 1}},
       {},
       "unknown response is received from UserList stream",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture case_log;
    Walk walk(generated(3));
    for (const auto& knob : c.knobs) walk.env.server->add_fault(knob);
    walk.env.context->set_start_ts(c.start_ts);
    walk.env.context->set_bounds(c.bounds);
    vk_workmail::Domain domain(walk.env.context);
    std::set<std::string> result;
    std::string exception;
    try {
      // The unordered set is copied into an ordered one for comparison. A throwing request fails
      // before the first insert, which is why the failing cases expect an empty result even where
      // replies had arrived.
      for (const auto& e : c.request(domain)) result.insert(e);
    } catch (const std::exception& e) {
      exception = e.what();
    }
    EXPECT_EQ(exception, c.exception);
    EXPECT_EQ(result, c.result);
    // Cases with an empty line expect no particular log text, so the search is skipped for them.
    EXPECT_TRUE(c.line.empty() || case_log.contains(c.line)) << case_log.text();
  }
}

TEST_F(DomainWalk, RequestsWithoutTokenOrDomainAreNotSent) {
  auto state = generated(1);
  test_support::HandlerEnvironment env(state, "");
  vk_workmail::Domain domain(env.context);
  // The change requests throw std::invalid_argument, the user list below a std::runtime_error. The
  // two types share only std::exception as a base, so a caller that wants both must catch that.
  EXPECT_THROW(domain.request_changed_profiles(), std::invalid_argument);
  EXPECT_THROW(domain.request_changed_calendars(), std::invalid_argument);
  EXPECT_THROW(domain.request_changed_personal_ab(), std::invalid_argument);
  try {
    domain.request_all_users();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "context doesn't contain either domain and/or token");
  }
  // The empty request log shows that the check comes before the call, not that the service turned
  // the call down.
  EXPECT_TRUE(env.server->request_log().empty());
}

// A user list that fails ends the walk before anything is written; the next walk asks again.
TEST_F(DomainWalk, FailedUserListIsAskedForAgain) {
  Walk walk(generated(2));
  // The fault hits one request only, so the second walk succeeds against the same server without
  // any reset. Code 14 in the expected message is gRPC's UNAVAILABLE.
  walk.env.server->add_fault({"BackupMailbox/Users", "", FaultAction::fail, 0, 1, 1});
  EXPECT_EQ(walk.failure_of(vk_workmail::full_backup), "Users streams failed");
  EXPECT_EQ(log.count("Error",
                      "std::__cxx11::list<backupserver::User> vk_workmail::Domain::request_all_users(): "
                      "Users stream reading failed with code: 14, message: injected fault"),
            1)
      << log.text();
  EXPECT_EQ(log.count("Error",
                      "virtual void vk_workmail::Domain::full_backup(): Failed to backup domain due to: "
                      "Users streams failed"),
            1);
  EXPECT_TRUE(entries_of(walk.env.tree.path()).empty());
  walk.run(vk_workmail::full_backup);
  EXPECT_EQ(walk.user_directories(), emails({0, 1}));
  // A failed list is not kept, unlike a received one, which the batches reuse: the second walk
  // sends a second request.
  EXPECT_EQ(walk.env.server->request_log("BackupMailbox/Users").size(), 2u);
}

TEST_F(DomainWalk, OnlyUsersInTheRangeAreWalked) {
  Walk walk(generated(5, 0));
  // The lower bound belongs to the range and the upper one does not: of users 0 to 4 the bounds 1
  // and 3 select 1 and 2. Adjoining ranges that share a bound therefore neither overlap nor leave
  // a user out.
  walk.env.context->set_bounds({email(1), email(3)});
  walk.run(vk_workmail::full_backup);
  EXPECT_EQ(walk.user_directories(), emails({1, 2}));
  EXPECT_EQ(walk.listed_users(), emails({1, 2}));
}

// A failed user is flagged and the walk goes on, in a full and in an incremental backup (with no earlier
// record of the mailbox, an incremental one takes every letter too).
TEST_F(DomainWalk, FailedUserDoesNotStopTheWalk) {
  for (const auto operation : {vk_workmail::full_backup, vk_workmail::incremental_backup}) {
    SCOPED_TRACE(operation);
    Walk walk(generated(3, 0));
    // The stream breaks after one reply, and only for user 1; the other two users get their
    // letters from the same method undisturbed.
    walk.env.server->add_fault({"BackupMailbox/FullBackup", email(1), FaultAction::status_after, 1});
    // This directory is still empty, as no walk has run on it, so the incremental case finds no
    // earlier record.
    walk.env.context->set_previous_meta_info_directory(walk.meta.path());
    walk.run(operation);
    EXPECT_TRUE(walk.env.context->get_user_failed()) << log.text();
    // The failed user stays in the catalogue's list; the flag in the context is what tells that
    // something went wrong.
    EXPECT_EQ(walk.listed_users(), emails({0, 1, 2}));
    for (unsigned n : {0u, 2u})
      EXPECT_FALSE(entries_of(fs::path(walk.env.tree.path()) / "users" / email(n) / "letters").empty());
  }
}

// The domain record is tried once per process, also when that attempt failed.
TEST_F(DomainWalk, DomainRecordIsTriedOnce) {
  Walk walk(generated(1, 0));
  const fs::path record_directory = walk.env.tree / "domain";
  // A directory that is already there makes the record step fail, because it refuses to write into
  // an existing one.
  fs::create_directories(record_directory);
  EXPECT_EQ(walk.failure_of(vk_workmail::full_backup),
            "path " + record_directory.string() + " already exists");
  // Nothing stands in the way of the record any more, so its absence after the second walk can
  // only mean that it was not tried again.
  fs::remove_all(record_directory);
  walk.run(vk_workmail::full_backup);
  EXPECT_FALSE(fs::exists(record_directory));
  EXPECT_EQ(walk.user_directories(), emails({0}));
}

TEST_F(DomainWalk, ThreadCountBelowOneIsRefusedBeforeAnyWork) {
  for (int threads : {0, -3}) {
    SCOPED_TRACE(threads);
    Walk walk(generated(1, 0));
    walk.env.context->set_threads_number(threads);
    EXPECT_EQ(walk.failure_of(vk_workmail::full_backup),
              "wrong number of threads: \"" + std::to_string(threads) + "\"");
    // The log is shared by both rounds, but the line ends with the thread count, so each round
    // still finds exactly one line of its own.
    EXPECT_EQ(log.count("Error",
                        "virtual void vk_workmail::Domain::full_backup(): the number of threads must be at "
                        "least 1, not " +
                            std::to_string(threads)),
              1)
        << log.text();
    // The refusal comes before the first write: not even the domain record is in the tree.
    EXPECT_TRUE(entries_of(walk.env.tree.path()).empty());
  }
}

TEST_F(DomainWalk, FullRestoreBringsTheDomainBack) {
  Walk walk(generated(3));
  walk.run(vk_workmail::full_backup);
  ASSERT_FALSE(walk.env.context->get_user_failed()) << log.text();
  const auto& server = *walk.env.server;
  // The service's content is kept as JSON and compared after the restore. It is cleared in
  // between, so the texts can match only if the restore brought everything back.
  const std::string before = fake_workmail::state_to_json(server.state(), fake_workmail::DumpMode::content);
  walk.env.server->modify_state([](fake_workmail::State& state) { fake_workmail::clear_content(state); });
  walk.env.server->clear_request_log();
  // Only directories of the users directory are users.
  test_support::write_file(walk.env.tree / "users/stray.txt", "not a user");

  test_support::TempDir meta;
  auto context = next_context(walk, vk_workmail::full_restore, walk.env.tree.path(), meta.path());
  // With no domain name in the context, the restore has to take it from the domain record in the
  // tree; the check of get_domain below confirms this.
  context->set_domain("");
  vk_workmail::Domain(context).execute();
  EXPECT_FALSE(context->get_user_failed()) << log.text();
  EXPECT_EQ(context->get_domain(), "d.test");
  EXPECT_EQ(fake_workmail::state_to_json(server.state(), fake_workmail::DumpMode::content), before);
  EXPECT_EQ(server.request_log("CommonBooks/Restore").size(), 1u);
}

TEST_F(DomainWalk, RestoreWithoutDomainRecordRestoresNothing) {
  const std::string signature = "virtual void vk_workmail::Domain::deserialize(): ";
  struct Case {
    bool directory;
    const char* exception;
    std::string line;
  };
  // The first case lacks the domain directory, the second has the directory but no Domain.info in
  // it. Each has its own exception text, and full_restore logs that text once before passing the
  // exception on.
  for (const Case& c :
       {Case{false, "domain is not found", " either doesn't exist or is not directory"},
        Case{true, "domain info is not found", signature + "Domain info file is not found"}}) {
    SCOPED_TRACE(c.exception);
    test_support::LogCapture case_log;
    Walk walk(generated(1, 0));
    // A user directory is present, so the empty request log at the end shows that users are not
    // touched when the domain record is missing.
    fs::create_directories(fs::path(walk.env.tree.path()) / "users" / email(0));
    if (c.directory) fs::create_directories(walk.env.tree / "domain");
    EXPECT_EQ(walk.failure_of(vk_workmail::full_restore), c.exception);
    EXPECT_TRUE(case_log.contains(c.line)) << case_log.text();
    EXPECT_EQ(case_log.count("Error",
                             std::string("virtual void vk_workmail::Domain::full_restore(): Restoration of "
                                         "domain failed due to: ") +
                                 c.exception),
              1);
    EXPECT_TRUE(walk.env.server->request_log().empty());
  }
}

// Into a specified folder the users go one after another, without the domain record or the common book.
TEST_F(DomainWalk, GranularRestoreIntoAFolderWalksTheUserDirectoriesInTurn) {
  Walk walk(generated(2, 0));
  const fs::path users = walk.env.tree / "users";
  // The user directories are left empty: the test is about which of them are visited, not about
  // what would be restored from them.
  for (unsigned n : {0u, 1u}) fs::create_directories(users / email(n));
  test_support::write_file((users / "stray.txt").string(), "not a user");
  vk_workmail::RestoreParameters parameters;
  parameters.scenario = vk_workmail::mailbox_extension_specified_folder;
  parameters.another_user_email = email(0);
  parameters.catalog_for_letters = "Restored";
  walk.env.context->set_restore_parameters(parameters);
  EXPECT_EQ(walk.failure_of(vk_workmail::granular_restore), "");
  // The line break after the e-mail makes the match exact. Together with the total of 2 it shows
  // that each directory was taken once and stray.txt not at all.
  for (unsigned n : {0u, 1u})
    EXPECT_EQ(log.count("Info", "granular restore for user: " + email(n) + "\n"), 1);
  EXPECT_EQ(log.count("Info", "granular restore for user: "), 2);
  // The tree holds no domain record, so the name is still the one the context started with.
  EXPECT_EQ(walk.env.context->get_domain(), "d.test");
  EXPECT_TRUE(walk.env.server->request_log("CommonBooks/Restore").empty());
}

TEST_F(DomainWalk, GranularRestoreOfAnotherScenarioIsAFullRestore) {
  Walk walk(generated(1, 0));
  vk_workmail::RestoreParameters parameters;
  // Only the scenario with a specified folder walks user by user; this one is passed on to
  // full_restore. The tree has no domain directory, so the same failure is logged twice, first by
  // full_restore and then by granular_restore.
  parameters.scenario = vk_workmail::mailbox_replacement_original_user;
  walk.env.context->set_restore_parameters(parameters);
  EXPECT_EQ(walk.failure_of(vk_workmail::granular_restore), "domain is not found");
  EXPECT_EQ(log.count("Error",
                      "virtual void vk_workmail::Domain::full_restore(): Restoration of domain failed due "
                      "to: domain is not found"),
            1);
  EXPECT_EQ(log.count("Error",
                      "virtual void vk_workmail::Domain::granular_restore(): Granular restoration of "
                      "domain failed due to: domain is not found"),
            1);
}

// No symbolic link of a restored tree is followed, wherever it points: a user directory that is or holds
// one fails that user, a common book that holds one is not restored, and one at the top of the tree
// fails the walk before anything is sent.
TEST_F(DomainWalk, RestoreFollowsNoSymbolicLink) {
  // Moves the entry out of the tree and puts a link to it in its place.
  const auto link_out = [](const fs::path& entry, const fs::path& outside) {
    // The target keeps the entry's name and content, so a restore that followed the link would
    // find valid data. The cases therefore fail because of the link alone. The rename needs both
    // directories on one file system.
    const fs::path target = outside / entry.filename();
    fs::rename(entry, target);
    fs::create_symlink(target, entry);
  };
  const auto first_entry = [](const fs::path& directory) {
    // The order of a directory iterator is unspecified, so this is an arbitrary entry; the
    // directory must not be empty.
    return fs::directory_iterator(directory)->path();
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree, const fs::path& outside)> arrange;
    std::string failure;  // of the walk; empty: none
    std::vector<std::string> restored;
    bool common_book;
  };
  const Case cases[] = {
      {"a letter",
       [&](const fs::path& tree, const fs::path& outside) {
         link_out(first_entry(tree / "users" / email(0) / "letters"), outside);
       },
       "",
       {email(1), email(2)},
       true},
      {"an event, deep in a user's calendars",
       [&](const fs::path& tree, const fs::path& outside) {
         // The search stops right after the link is made, as the iterator should not go on over a
         // changed tree. User 0 is chosen because it has calendars. Finding no event counts as a
         // failure, or the case would run without any link.
         for (fs::recursive_directory_iterator entry(tree / "users" / email(0) / "calendars"), end;
              entry != end; ++entry) {
           if (entry->path().filename() != "Event.bin") continue;
           link_out(entry->path(), outside);
           return;
         }
         ADD_FAILURE() << "no event to link out";
       },
       "",
       {email(1), email(2)},
       true},
      {"a user directory",
       [&](const fs::path& tree, const fs::path& outside) { link_out(tree / "users" / email(1), outside); },
       "",
       {email(0), email(2)},
       true},
      {"a contact",
       [&](const fs::path& tree, const fs::path& outside) {
         link_out(first_entry(tree / "contacts"), outside);
       },
       "",
       {email(0), email(1), email(2)},
       false},
      {"the users directory",
       [&](const fs::path& tree, const fs::path& outside) { link_out(tree / "users", outside); },
       "the restored data tree holds a symbolic link",
       {},
       false},
      {"the domain record",
       [&](const fs::path& tree, const fs::path& outside) {
         link_out(tree / "domain" / "Domain.info", outside);
       },
       "the restored domain record holds a symbolic link",
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture case_log;
    Walk walk(generated(3));
    // Each case makes its own backup, because arrange changes the tree.
    walk.run(vk_workmail::full_backup);
    ASSERT_FALSE(walk.env.context->get_user_failed()) << case_log.text();
    test_support::TempDir outside;
    c.arrange(walk.env.tree.path(), outside.path());
    walk.env.server->modify_state([](fake_workmail::State& state) { fake_workmail::clear_content(state); });
    walk.env.server->clear_request_log();

    test_support::TempDir meta;
    auto context = next_context(walk, vk_workmail::full_restore, walk.env.tree.path(), meta.path());
    std::string failure;
    try {
      vk_workmail::Domain(context).execute();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, c.failure);
    // The flag is raised exactly when the walk itself succeeds. That includes the contact case,
    // where all users are restored and only the common book is not. A walk that fails as a whole
    // reports it by exception and leaves the flag unset.
    EXPECT_EQ(context->get_user_failed(), c.failure.empty());
    // Two threads restore users in no fixed order, so the e-mails are sorted before the
    // comparison.
    auto restored = users_of(*walk.env.server, "Profiles/RestoreByUser");
    std::sort(restored.begin(), restored.end());
    EXPECT_EQ(restored, c.restored);
    EXPECT_EQ(walk.env.server->request_log("CommonBooks/Restore").size(), c.common_book ? 1u : 0u);
    EXPECT_TRUE(case_log.contains(" holds the symbolic link ")) << case_log.text();
  }
}

TEST_F(DomainWalk, CancelledCallsEndInFlightAndLaterOnesAtOnce) {
  Walk walk(generated(1, 0));
  FaultKnob hold{"BackupMailbox/FullBackup", "", FaultAction::delay_after, 1};
  // The stream sends one reply and then waits 600000 ms, ten minutes, so within a normal run only
  // the cancellation can end the second Read.
  hold.delay_ms = 600000;
  walk.env.server->add_fault(hold);
  auto& context = *walk.env.context;
  auto stub = backupserver::BackupMailbox::NewStub(context.get_channel());
  backupserver::FullBackupRequest request;
  request.set_token(test_support::service_token);
  request.set_email(email(0));
  vk_workmail::CallContext in_flight(context);
  auto reader = stub->FullBackup(&in_flight, request);
  backupserver::BackupResponse response;
  // The first reply proves that the call is under way; cancelling before that would test a call
  // that had not really begun.
  ASSERT_TRUE(reader->Read(&response));
  context.cancel_calls();
  EXPECT_TRUE(context.are_calls_cancelled());
  // Read only says that the stream is over; the reason comes from Finish, which is called once
  // Read has returned false.
  EXPECT_FALSE(reader->Read(&response));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  // The cancellation sticks to the context: a call context made afterwards ends its call with
  // CANCELLED as well.
  vk_workmail::CallContext later(context);
  backupserver::VersionResponse version;
  EXPECT_EQ(stub->GetVersion(&later, backupserver::Empty(), &version).error_code(),
            grpc::StatusCode::CANCELLED);
}

// A walk whose context is cancelled while a user's letters are on the way: the user's calls end, the
// users still queued do nothing, and the walk fails without a user list or the common book.
TEST_F(DomainWalk, CancelledWalkStopsAfterTheUsersAtWork) {
  Walk walk(generated(3));
  // With a single thread user 0 is at work while users 1 and 2 wait in the queue; with two threads
  // the sets expected below would not be certain.
  walk.env.context->set_threads_number(1);
  FaultKnob hold{"BackupMailbox/FullBackup", "", FaultAction::delay_after, 1};
  hold.delay_ms = 600000;
  walk.env.server->add_fault(hold);
  std::string failure;
  std::thread walker([&] { failure = walk.failure_of(vk_workmail::full_backup); });
  // The first MailboxStructure request shows that the walk has reached a user's mailbox, so the
  // cancellation meets a user at work and not a walk that has yet to start.
  const bool in_flight = test_support::eventually(
      [&] { return !walk.env.server->request_log("BackupMailbox/MailboxStructure").empty(); });
  walk.env.context->cancel_calls();
  // The join comes before the assertion on in_flight, since leaving the test with a joinable
  // thread would end the process. It also makes the walker's write to failure visible here.
  walker.join();
  ASSERT_TRUE(in_flight);
  EXPECT_EQ(failure, "the walk was cancelled");
  // The directory of the interrupted user stays in the tree, and none was made for the two queued
  // users.
  EXPECT_EQ(walk.user_directories(), emails({0}));
  EXPECT_EQ(users_of(*walk.env.server, "BackupMailbox/MailboxStructure"), std::vector<std::string>{email(0)});
  EXPECT_TRUE(walk.env.server->request_log("CommonBooks/Dump").empty());
  EXPECT_TRUE(walk.listed_users().empty());
}

}  // namespace
