// The calendars handler and the events handler below it: backup, restore and their failures.
#include "vk_workmail/calendars.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "test_support/tls_support.h"
#include "vk_workmail/events.h"

namespace {

namespace fs = boost::filesystem;
using fake_workmail::FaultAction;
using fake_workmail::FaultKnob;

// The one user of the seeded state. It also names the user's directory and is the value the faults
// below are aimed at.
constexpr const char* email = "a@d.test";
// End of the backup window. It lies after every change time in the seeded state (at most 60), and
// a successful backup stores it as the new last_time.
constexpr std::int64_t end_time = 1000;

// Builds a complete event, sent as part 1 of 1. The same arguments give the same content, so a
// test can build an event again and compare its serialized bytes with a stored file.
calendarbackup::Event make_event(const std::string& uid, const std::string& calendar, std::int64_t updated,
                                 calendarbackup::Operation operation = calendarbackup::UPDATE) {
  calendarbackup::Event event;
  event.set_uid(uid);
  event.set_title("event " + uid);
  event.set_email(email);
  event.set_calendar_uid(calendar);
  event.set_meta("BEGIN:VEVENT\r\nUID:" + uid + "\r\nEND:VEVENT\r\n");
  event.set_updated_at(updated);
  event.set_operation(operation);
  event.mutable_part()->set_number(1);
  event.mutable_part()->set_count(1);
  return event;
}

// Builds a calendar whose events are keyed by their own uid, so two events with one uid would
// leave just the later one in the map.
fake_workmail::Calendar make_calendar(const std::string& uid, std::int64_t updated,
                                      const std::vector<calendarbackup::Event>& events) {
  fake_workmail::Calendar calendar;
  calendar.data.set_uid(uid);
  calendar.data.set_title("calendar " + uid);
  calendar.data.set_email(email);
  // The length is given because the text holds a nul: 4 + 1 + 8 = 13 bytes. Without it the string
  // would end after "meta", and the tests would not notice data cut at a nul.
  calendar.data.set_meta(std::string("meta\0with nul", 13));
  calendar.data.set_updated_at(updated);
  calendar.data.set_is_default(uid == "c1");
  auto* share = calendar.data.add_shares();
  share->set_email("b@d.test");
  share->set_meta("read");
  for (const auto& event : events) calendar.events[event.uid()] = event;
  return calendar;
}

// One user with a calendar record changed at 50, calendar c1 (changed at 60) with an old event and a
// deletion at 60, and calendar c2 (changed at 55) without events.
fake_workmail::State seeded_state() {
  fake_workmail::User user;
  user.email = email;
  calendarbackup::DumpUserResponse record;
  record.set_email(email);
  record.set_name("A");
  record.set_meta("user meta");
  // The change times are chosen around a last success at 55: the record (50) and e1 (10) are
  // older, c2 (55) is equal, c1 and e2 (60) are newer. Moving one of them changes which files the
  // backup cases expect.
  record.set_updated_at(50);
  record.add_calendars("c1");
  record.add_calendars("c2");
  user.calendar_user = record;
  user.calendars["c1"] = make_calendar(
      "c1", 60, {make_event("e1", "c1", 10), make_event("e2", "c1", 60, calendarbackup::DELETE)});
  user.calendars["c2"] = make_calendar("c2", 55, {});
  fake_workmail::Domain domain;
  domain.name = "d.test";
  domain.users.push_back(user);
  fake_workmail::State state;
  state.domains.push_back(domain);
  return state;
}

// Connects to the loopback address, so no name is resolved, while the certificate is checked
// against the name "localhost". The trusted authority is passed explicitly, so this channel does
// not depend on the default roots of gRPC.
std::shared_ptr<grpc::Channel> channel_to(const fake_workmail::Server& server) {
  grpc::ChannelArguments arguments;
  arguments.SetSslTargetNameOverride("localhost");
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = test_support::TlsEnvironment::trusted().ca_pem;
  return grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(server.port()),
                                   grpc::SslCredentials(options), arguments);
}

// Every entry below the directory, relative to it, directories with a trailing "/".
std::set<std::string> tree_of(const fs::path& directory) {
  std::set<std::string> entries;
  // A missing directory and an empty one give the same empty set; a test that must tell them apart
  // has to check for existence itself.
  if (!fs::exists(directory)) return entries;
  for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
    const std::string relative = fs::relative(it->path(), directory).generic_string();
    // The slash keeps an empty directory visible and distinct from a file: "c2/" alone means that
    // the directory was made but no Calendar.bin was written. The backup test also uses it to pick
    // out the files to read.
    entries.insert(fs::is_directory(it->path()) ? relative + "/" : relative);
  }
  return entries;
}

fake_workmail::Knobs knobs_of(const std::vector<FaultKnob>& faults) {
  fake_workmail::Knobs knobs;
  knobs.faults = faults;
  return knobs;
}

// Keeps the order of the log and its repetitions, so the result can be compared with an exact
// sequence of calls.
std::vector<std::string> methods_of(const std::vector<fake_workmail::RequestLogEntry>& log) {
  std::vector<std::string> methods;
  for (const auto& entry : log) methods.push_back(entry.method);
  return methods;
}

class CalendarsHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets debug lines through: one test counts a line of level Debug.
    ts_log_state::set_log_level_mask(TsLogLvl::Debug1Mask);
    server = test_support::start_service(seeded_state());
    // Just the path is formed here. The directory itself is not created, and the tests that loop
    // over cases remove it between them.
    user_directory = fs::path(root.path()) / "users" / email;
  }

  // Runs one calendars handler on the status record in the given operation.
  void run(vk_workmail::EOperation operation, const std::string& token = "test-token",
           const std::string& user_email = email, const vk_workmail::RestoreParameters& parameters = {}) {
    vk_workmail::ConnectionSettings settings;
    settings.token = token;
    // A new context per run, kept in the fixture so that the test can ask afterwards whether the
    // user failed.
    context = std::make_shared<vk_workmail::Context>(settings);
    context->set_channel(channel_to(*server));
    context->set_operation(operation);
    context->set_end_ts(end_time);
    context->set_serializing_path(root.path());
    context->set_restore_parameters(parameters);
    backupserver::User user;
    user.set_email(user_email);
    auto user_context = std::make_shared<vk_workmail::UserContext>(context, user);
    // The directory stays that of the seeded user even when user_email differs, so the case with
    // an empty e-mail fails on the e-mail and not on the path.
    user_context->set_user_directory(user_directory);
    // The handler works on the fixture's status through the pointer: what the test put there is
    // its input, and what it leaves there is what the test checks.
    vk_workmail::Calendars handler(std::make_shared<vk_workmail::CalendarsContext>(user_context), &status);
    handler.execute();
  }

  std::vector<fake_workmail::RequestLogEntry> calls(const std::string& method) {
    return server->request_log("BackupCalendarV1/" + method);
  }

  // The restore calls the service received, in order.
  std::vector<std::string> restore_calls() {
    // Reduces a logged name such as "BackupCalendarV1/RestoreUser" to "RestoreUser" and passes
    // over the Dump calls, so a backup made earlier does not disturb the comparison. Restore calls
    // of an earlier run would, hence the clearing of the request log before a restore.
    std::vector<std::string> methods;
    for (const auto& method : methods_of(server->request_log()))
      if (method.find("/Restore") != std::string::npos)
        methods.push_back(method.substr(method.find('/') + 1));
    return methods;
  }

  test_support::LogCapture log;
  test_support::TempDir root;
  // Members are destroyed in reverse order: the context, which was given the channel, is let go
  // before the server, and the log capture goes last.
  std::unique_ptr<fake_workmail::Server> server;
  std::shared_ptr<vk_workmail::Context> context;
  fs::path user_directory;
  vk_workmail::entities::Calendars status;
};

// Runs three backups of the same state and compares the tree, the bytes, the status and the
// requests. With last_time 55, e1 (10) is left out and e2 (60) is written; with 0, both are.
TEST_F(CalendarsHandler, BackupWritesWhatChangedAfterTheLastSuccess) {
  struct Case {
    const char* name;
    vk_workmail::EOperation operation;
    std::int64_t last_time;
    std::set<std::string> tree;
  };
  const Case cases[] = {
      {"full",
       vk_workmail::full_backup,
       0,
       {"CalendarsUser.bin", "c1/", "c1/Calendar.bin", "c1/events/", "c1/events/e1/",
        "c1/events/e1/Event.bin", "c1/events/e2/", "c1/events/e2/Event.bin", "c2/", "c2/Calendar.bin"}},
      // A full backup writes every record whatever the status holds; the events follow last_time.
      {"full after a success",
       vk_workmail::full_backup,
       55,
       {"CalendarsUser.bin", "c1/", "c1/Calendar.bin", "c1/events/", "c1/events/e2/",
        "c1/events/e2/Event.bin", "c2/", "c2/Calendar.bin"}},
      // The record (50) and c2 (55, equal) are unchanged; the deletion of e2 is kept as it came.
      {"incremental",
       vk_workmail::incremental_backup,
       55,
       {"c1/", "c1/Calendar.bin", "c1/events/", "c1/events/e2/", "c1/events/e2/Event.bin", "c2/"}},
  };
  const auto state = seeded_state();
  const auto& user = state.domains[0].users[0];
  // The expected content of each file, keyed by its path below the calendars directory, for
  // example "c1/events/e1/Event.bin". It covers the largest tree; the cases with fewer files look
  // up just their own.
  std::map<std::string, std::string> expected_bytes = {
      {"CalendarsUser.bin", user.calendar_user->SerializeAsString()}};
  for (const auto& [uid, calendar] : user.calendars) {
    expected_bytes[uid + "/Calendar.bin"] = calendar.data.SerializeAsString();
    for (const auto& [event_uid, event] : calendar.events)
      expected_bytes[uid + "/events/" + event_uid + "/Event.bin"] = event.SerializeAsString();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory. Files left by the full backup would otherwise show up in the
    // tree of the incremental one.
    fs::remove_all(user_directory);
    // The number of DumpEvents requests is checked per case, so those of the case before have to
    // go.
    server->clear_request_log();
    status = {};
    status.state = vk_workmail::entities::success;
    status.last_time = c.last_time;
    run(c.operation);
    const fs::path calendars = user_directory / "calendars";
    EXPECT_EQ(tree_of(calendars), c.tree);
    for (const auto& entry : c.tree)
      if (entry.back() != '/') {
        // at() throws when a case names a file for which there are no expected bytes, so a mistake
        // in the table cannot pass as an empty file.
        EXPECT_EQ(test_support::read_file((calendars / entry).string()), expected_bytes.at(entry)) << entry;
      }
    EXPECT_EQ(status.state, vk_workmail::entities::success);
    // Success moves last_time from the value of the case to the end of this window, 1000, which is
    // where a following incremental backup would start.
    EXPECT_EQ(status.last_time, end_time);
    EXPECT_EQ(status.start_time, end_time);
    EXPECT_EQ(status.error_message, "");
    EXPECT_FALSE(context->get_user_failed());
    const auto dumps = calls("DumpEvents");
    // One request for each of the two calendars, even for c2, which has no events. This is an
    // assertion that stops the test because dumps[1] is read below.
    ASSERT_EQ(dumps.size(), 2u);
    for (const auto& dump : dumps) {
      // Without an earlier success the request carries no list parameters at all. Otherwise the
      // last success goes out as the lower bound, "55" here, with limit "0".
      if (c.last_time == 0) {
        EXPECT_EQ(dump.fields.count("list_params"), 0u);
      } else {
        EXPECT_EQ(dump.fields.at("changed_after"), std::to_string(c.last_time));
        EXPECT_EQ(dump.fields.at("limit"), "0");
      }
    }
    EXPECT_EQ(dumps[1].fields.at("calendar_uid"), "c2");
  }
  // The capture spans all the cases, so one of them is enough to produce each line. A total of 2
  // for c1 fits the first case, in which both e1 and e2 are written.
  EXPECT_TRUE(log.contains("In email \"a@d.test\" there are no events in the calendar"));
  EXPECT_TRUE(log.contains("Total events to backup for calendar \"c1\" of user \"a@d.test\" is 2"));
}

// A status of not_found ends even a full backup before the first request and before a directory is
// made. The other fields start with values of their own, so that any overwriting of the status
// would show.
TEST_F(CalendarsHandler, UserWithoutCalendarsIsNotAsked) {
  status.state = vk_workmail::entities::not_found;
  status.last_time = 7;
  status.start_time = 8;
  status.error_message = "old";
  run(vk_workmail::full_backup);
  EXPECT_TRUE(server->request_log().empty());
  EXPECT_FALSE(fs::exists(user_directory / "calendars"));
  EXPECT_EQ(status.state, vk_workmail::entities::not_found);
  EXPECT_EQ(status.last_time, 7);
  EXPECT_EQ(status.start_time, 8);
  EXPECT_EQ(status.error_message, "old");
  EXPECT_EQ(log.count("Debug", "Calendar not found for user: 'a@d.test'"), 1);
}

TEST_F(CalendarsHandler, FailedBackupIsRecordedAndLeavesNoCalendarData) {
  // The members from token on have defaults, but the cases are filled by position: one that sets
  // change or event_dumps has to spell out the token and the e-mail before it.
  struct Case {
    const char* name;
    std::vector<FaultKnob> knobs;
    std::int64_t last_time;
    std::string error;
    std::string log_piece;
    std::string token = "test-token";
    std::string user_email = email;
    std::function<void(fake_workmail::State&)> change = nullptr;
    std::size_t event_dumps = 0;
  };
  // Returns a change of the state that moves calendar c1 to another uid, in the map key as well as
  // in the data. The uid is captured by copy because the change runs long after this call has
  // returned. The copy is made before c1 is erased.
  auto rename_calendar = [](const std::string& uid) {
    return [uid](fake_workmail::State& state) {
      auto& calendars = state.domains[0].users[0].calendars;
      calendars[uid] = calendars["c1"];
      calendars[uid].data.set_uid(uid);
      calendars.erase("c1");
    };
  };
  // The same for event e1 of calendar c1; e2 stays as it is. From c1/events, "../../../../x" would
  // lead to users/x, the same place that the calendar uid "../../x" leads to from the calendars
  // directory.
  auto rename_event = [](const std::string& uid) {
    return [uid](fake_workmail::State& state) {
      auto& events = state.domains[0].users[0].calendars["c1"].events;
      events[uid] = events["e1"];
      events[uid].set_uid(uid);
      events.erase("e1");
    };
  };
  // The error message for a refused calendar uid holds the full path, so the expected text has to
  // be built from the temporary root.
  const auto calendars = (fs::path(root.path()) / "users" / email / "calendars").string();
  // The event_dumps column shows how far the backup got. A failure of DumpUser or DumpCalendars,
  // or a refused calendar uid, comes before any DumpEvents request (0); a failure in the events of
  // the first calendar ends the backup before the second is asked for (1). Code 14 in the log
  // pieces is UNAVAILABLE in gRPC, and code 5 is NOT_FOUND.
  const Case cases[] = {
      {"DumpUser fails",
       {{"BackupCalendarV1/DumpUser", email}},
       0,
       "DumpUser rpc failed",
       "Calendars::request_calendars_user(): for user \"a@d.test\" DumpUser rpc reading failed with code: "
       "14, "
       "message: injected fault"},
      {"DumpCalendars fails after a success",
       {{"BackupCalendarV1/DumpCalendars", email}},
       40,
       "DumpCalendars rpc failed",
       "DumpCalendars rpc reading failed with code: 14"},
      {"DumpEvents fails",
       {{"BackupCalendarV1/DumpEvents", email}},
       0,
       "DumpEvents stream failed",
       "DumpEvents stream reading failed with code: 14",
       "test-token",
       email,
       nullptr,
       1},
      {"DumpEvents NOT_FOUND after events",
       {{"BackupCalendarV1/DumpEvents", email, FaultAction::status_after, 10, 1, 0, 5, "gone"}},
       0,
       "DumpEvents streams failed",
       "DumpEvents stream return code NOT_FOUND but there are 2 events before this",
       "test-token",
       email,
       nullptr,
       1},
      {"DumpEvents response without member",
       {{"BackupCalendarV1/DumpEvents", email, FaultAction::empty_response, 1}},
       0,
       "unknown response received from DumpEvents stream",
       "Failed to backup event due to: unknown response",
       "test-token",
       email,
       nullptr,
       1},
      {"empty token", {}, 0, "token is empty", "Failed to backup calendar due to: token is empty", ""},
      {"empty e-mail",
       {},
       0,
       "email is empty",
       "Failed to backup calendar due to: email is empty",
       "test-token",
       ""},
      {"calendar uid ..",
       {},
       0,
       "cannot create directory: " + calendars + "/..",
       "",
       "test-token",
       email,
       rename_calendar("..")},
      {"calendar uid leaving the tree",
       {},
       0,
       "cannot create directory: " + calendars + "/../../x",
       "",
       "test-token",
       email,
       rename_calendar("../../x")},
      {"calendar uid with a slash",
       {},
       0,
       "cannot create directory: " + calendars + "/a/b",
       "",
       "test-token",
       email,
       rename_calendar("a/b")},
      {"calendar uid with a line feed",
       {},
       0,
       "cannot create directory: " + calendars + "/a\nb",
       "",
       "test-token",
       email,
       rename_calendar("a\nb")},
      {"event uid leaving the tree",
       {},
       0,
       "cannot create event directory",
       "",
       "test-token",
       email,
       rename_event("../../../../x"),
       1},
      {"empty event uid",
       {},
       0,
       "cannot create event directory",
       "",
       "test-token",
       email,
       rename_event(""),
       1},
      {"event uid .", {}, 0, "cannot create event directory", "", "test-token", email, rename_event("."), 1},
  };
  const auto state = seeded_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "users");
    // The user's directory exists and is empty before the run, so the tree of the whole root can
    // be compared with exactly these two directories. A file written outside the calendars, such
    // as users/x, would show up as well.
    fs::create_directories(user_directory);
    // The state is put back before the change of the case is applied, since each change expects
    // the original c1 and e1 to be there.
    server->set_state(state);
    if (c.change) server->modify_state(c.change);
    // Set in every case, also with an empty list, so that a fault of the case before does not go
    // on.
    server->set_knobs(knobs_of(c.knobs));
    server->clear_request_log();
    status = {};
    status.last_time = c.last_time;
    const std::string warning = "Calendars::common_backup(): Failed to backup calendar due to: " + c.error;
    // The log is not emptied between cases, and several of them fail with the same text, such as
    // "cannot create event directory". The count taken before the run lets the test require
    // exactly one new warning.
    const int warnings = log.count("Warning", warning);
    run(vk_workmail::full_backup, c.token, c.user_email);
    // The earlier success decides the kind of failure: with last_time 40 the state is failure,
    // with 0 it is first_failure.
    EXPECT_EQ(status.state,
              c.last_time != 0 ? vk_workmail::entities::failure : vk_workmail::entities::first_failure);
    // A failed backup keeps last_time, so changes since the last success are still asked for next
    // time. Just start_time moves on to the window that was tried.
    EXPECT_EQ(status.last_time, c.last_time);
    EXPECT_EQ(status.start_time, end_time);
    EXPECT_EQ(status.error_message, c.error);
    EXPECT_TRUE(context->get_user_failed());
    // Nothing of the calendars stays, and nothing was written beside them.
    EXPECT_EQ(tree_of(root.path()), (std::set<std::string>{"users/", "users/a@d.test/"}));
    EXPECT_EQ(calls("DumpEvents").size(), c.event_dumps);
    EXPECT_EQ(log.count("Warning", warning), warnings + 1);
    // An empty piece means that the case has no further log line to check beyond the warning.
    if (!c.log_piece.empty()) {
      EXPECT_TRUE(log.contains(c.log_piece)) << c.log_piece;
    }
  }
}

// Round trip: back up, empty the service, restore, and compare the content as JSON with that of
// the start, once for a full and once for a granular restore to the same user.
TEST_F(CalendarsHandler, RestorePushesTheBackupBack) {
  const std::string before = fake_workmail::state_to_json(server->state(), fake_workmail::DumpMode::content);
  for (const auto operation : {vk_workmail::full_restore, vk_workmail::granular_restore}) {
    SCOPED_TRACE(operation);
    fs::remove_all(user_directory);
    server->set_state(seeded_state());
    status = {};
    run(vk_workmail::full_backup);
    // Without this the comparison below would hold even if the restore sent nothing.
    server->modify_state(fake_workmail::clear_content);
    server->clear_request_log();
    run(operation);
    EXPECT_FALSE(context->get_user_failed());
    EXPECT_EQ(fake_workmail::state_to_json(server->state(), fake_workmail::DumpMode::content), before);
    // One call each, although there are two calendars: both go through one RestoreCalendar call,
    // and c2 has no events that would need a RestoreEvent call.
    EXPECT_EQ(restore_calls(), (std::vector<std::string>{"RestoreUser", "RestoreCalendar", "RestoreEvent"}));
    EXPECT_EQ(calls("RestoreUser").at(0).fields.at("mode"), "SOFT");
    EXPECT_EQ(calls("RestoreEvent").at(0).fields.at("limits"), "2,1");
  }
}

// Restores from a backup that was altered on disk, or to a service that fails. Each case states
// which calls were still made and whether the user counts as failed.
TEST_F(CalendarsHandler, RestoreOfAChangedTreeOrAFailingService) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // on the calendars directory
    std::vector<FaultKnob> knobs;
    // The restore calls expected, in order, up to and including the one that fails. It is empty
    // when the restore ends before it sends anything.
    std::vector<std::string> sent;
    bool failed;
    std::string log_piece;
    vk_workmail::EOperation operation = vk_workmail::full_restore;
    std::string another_user = {};
  };
  // Builds a change that removes one entry of the backup. An empty name removes the calendars
  // directory itself.
  auto remove = [](const std::string& relative) {
    return [relative](const fs::path& calendars) { fs::remove_all(calendars / relative); };
  };
  const std::vector<std::string> all = {"RestoreUser", "RestoreCalendar", "RestoreEvent"};
  // Missing data is treated by kind: a calendar or an event without its file is logged and passed
  // over without failing the user, while a missing CalendarsUser.bin fails the restore before the
  // first call.
  const Case cases[] = {
      {"no calendars", remove(""), {}, {}, false, "User \"a@d.test\" has no any calendar"},
      {"no calendar record",
       remove("CalendarsUser.bin"),
       {},
       {},
       true,
       "Failed to restore calendars for user \"a@d.test\" due to: calendars user data is not found"},
      {"a calendar without its file",
       remove("c2/Calendar.bin"),
       {},
       all,
       false,
       "Calendar data is not found: "},
      {"no calendar file at all",
       [](const fs::path& calendars) {
         // With both files gone no calendar is left to restore, and then not even RestoreUser is
         // sent; with c2's file alone missing, all three calls are made.
         fs::remove(calendars / "c1/Calendar.bin");
         fs::remove(calendars / "c2/Calendar.bin");
       },
       {},
       {},
       false,
       "Calendar data is not found: "},
      {"an event without its file",
       remove("c1/events/e1/Event.bin"),
       {},
       all,
       false,
       "Event data not found in: "},
      {"stored calendar uid leaving the tree",
       [](const fs::path& calendars) {
         // Just the uid inside the file is changed; the directory is still called c1. The restore
         // has to judge the stored uid and not the directory it was read from.
         auto calendar = make_calendar("../../../x", 1, {}).data;
         // The stream is a temporary: it is closed at the end of this statement, so the file is
         // complete before the restore reads it.
         std::ofstream(calendars.string() + "/c1/Calendar.bin", std::ios::binary)
             << calendar.SerializeAsString();
       },
       {},
       {},
       true,
       "stored calendar uid is not one path component: \"../../../x\""},
      {"RestoreUser fails",
       nullptr,
       {{"BackupCalendarV1/RestoreUser", email}},
       {"RestoreUser"},
       true,
       "RestoreUser rpc failed for user \"a@d.test\", error code: 14, message:  injected fault"},
      {"RestoreCalendar fails",
       nullptr,
       {{"BackupCalendarV1/RestoreCalendar", email}},
       {"RestoreUser", "RestoreCalendar"},
       true,
       "RestoreCalendar rpc failed for user \"a@d.test\", error code: 14"},
      {"RestoreEvent fails",
       nullptr,
       {{"BackupCalendarV1/RestoreEvent", email}},
       all,
       true,
       "RestoreEvents stream writing failed for user \"a@d.test\", error code: 14"},
      {"RestoreEvent refuses writes",
       nullptr,
       {{"BackupCalendarV1/RestoreEvent", email, FaultAction::refuse_writes_after, 1, 1, 0, 9, "full"}},
       all,
       true,
       "RestoreEvents stream writing failed for user \"a@d.test\", error code: 9, message: full"},
      {"events to another user without a new calendar uid",
       nullptr,
       {},
       {"RestoreUser", "RestoreCalendar"},
       true,
       "Can't find new calendar uid \"c1\"",
       vk_workmail::granular_restore,
       "b@d.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user_directory);
    server->set_state(seeded_state());
    // Faults of the case before are dropped ahead of the backup, and those of this case are set
    // after it, so that the backup being restored is a good one.
    server->clear_faults();
    status = {};
    run(vk_workmail::full_backup);
    // A case without a change restores the tree just as the backup wrote it.
    if (c.change) c.change(user_directory / "calendars");
    server->set_knobs(knobs_of(c.knobs));
    server->clear_request_log();
    vk_workmail::RestoreParameters parameters;
    // Empty in all cases but the last, which sends the data to another user.
    parameters.another_user_email = c.another_user;
    run(c.operation, "test-token", email, parameters);
    EXPECT_EQ(restore_calls(), c.sent);
    EXPECT_EQ(context->get_user_failed(), c.failed);
    EXPECT_TRUE(log.contains(c.log_piece)) << c.log_piece;
  }
  // The events handler's own line comes before the one of the granular restore.
  const std::string text = log.text();
  const auto granular = text.find(
      "Failed to make granular restore of events for user \"a@d.test\" due to: broken "
      "calendar uid");
  // Has to stop the test: npos is the largest position, so the comparison below would also hold if
  // this line were missing from the log.
  ASSERT_NE(granular, std::string::npos);
  EXPECT_LT(text.find("Events::restore_all_events_for(): Can't find new calendar uid"), granular);
}

// The context of calendar c1's events of the user below the given Context.
std::shared_ptr<vk_workmail::EventsContext> events_context_of(std::shared_ptr<vk_workmail::Context> context,
                                                              const fs::path& directory) {
  // Builds the chain of contexts that an events handler needs, without a calendars handler above
  // it. The events directory is given directly, so no user directory is set.
  backupserver::User user;
  user.set_email(email);
  auto user_context = std::make_shared<vk_workmail::UserContext>(std::move(context), user);
  return std::make_shared<vk_workmail::EventsContext>(
      std::make_shared<vk_workmail::CalendarsContext>(user_context), directory, "c1");
}

// The message of what the call throws, or "" when it returns.
template <class Call>
std::string failure_of(Call call) {
  // Lets a test compare the message of a failure. Something thrown that is not a std::exception
  // passes through and fails the test on its own.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(EventsHandler, TwoEventsWithOneUidFailAfterTheFirst) {
  test_support::LogCapture log;
  test_support::TempDir root;
  // A context without a channel is enough here, because the test just writes events to disk.
  auto events_context = events_context_of(
      std::make_shared<vk_workmail::Context>(vk_workmail::ConnectionSettings{}), root / "events");
  // The two events differ in their change time, 1 and 2, so the bytes on disk tell which one was
  // written.
  events_context->add_event(make_event("e", "c1", 1));
  events_context->add_event(make_event("e", "c1", 2));
  vk_workmail::entities::Calendars status;
  vk_workmail::Events events(events_context, &status);
  EXPECT_EQ(failure_of([&] { events.serialize(); }), "cannot create event directory");
  // The second event is refused because its directory is already there, and the file of the first
  // stays untouched.
  EXPECT_EQ(test_support::read_file(root / "events/e/Event.bin"),
            make_event("e", "c1", 1).SerializeAsString());
}

// The service ends the event stream with OK before it took every event: the events not taken are
// not restored, so the restore must not count as done.
TEST(EventsHandler, StreamEndedEarlyByTheServiceFailsTheRestore) {
  test_support::LogCapture log;
  test_support::TempDir root;
  auto server = test_support::start_service(seeded_state());
  // The service takes no event and then ends the stream with code 0, which is OK. The status alone
  // therefore does not show that events are missing.
  server->add_fault(
      {"BackupCalendarV1/RestoreEvent", email, FaultAction::refuse_writes_after, 0, 1, 0, 0, ""});
  vk_workmail::ConnectionSettings settings;
  settings.token = "test-token";
  auto context = std::make_shared<vk_workmail::Context>(settings);
  context->set_channel(channel_to(*server));
  context->set_operation(vk_workmail::full_restore);
  auto events_context = events_context_of(context, root.path());
  // More than the transport takes ahead of a reader that stopped reading.
  constexpr int count = 64;
  // 64 events of 512 KiB make 32 MiB. With a few small events all the writes could succeed into
  // buffers before the end of the stream is noticed, and the test would not reach the case it is
  // for.
  for (int i = 0; i < count; ++i) {
    auto event = make_event("e" + std::to_string(i), "c1", 1);
    event.set_meta(std::string(512 * 1024, 'x'));
    events_context->add_event(event);
  }
  vk_workmail::entities::Calendars status;
  vk_workmail::Events events(events_context, &status);
  // The failure has to come out as an exception, since the handler is called directly here and no
  // calendars handler is there to catch it.
  EXPECT_EQ(failure_of([&] { events.restore_all_events(); }), "RestoreEvents stream failed");
  EXPECT_TRUE(log.contains("RestoreEvents stream for user \"a@d.test\" took ")) << log.text();
}

}  // namespace
