// The JSON form and the generator of the state, and a backup-and-restore round trip through the
// services that must bring the content back unchanged.
#include <algorithm>
#include <stdexcept>

#include "addressbook/common/common_ab.grpc.pb.h"
#include "addressbook/personal/personal_ab.grpc.pb.h"
#include "calendar/v1/calendarBackupV1.grpc.pb.h"
#include "fixture.h"
#include "profile/profile.grpc.pb.h"
#include "proto/backup.grpc.pb.h"

namespace fake_workmail_test {
namespace {

using fake_workmail::DumpMode;
using fake_workmail::generate_state;
using fake_workmail::GenerateSpec;
using fake_workmail::state_from_json;
using fake_workmail::state_to_json;

// The hand-written seed and a small generated state: the cases of the tests that hold for any state.
std::vector<fake_workmail::State> sample_states() {
  // The generator leaves every third user without calendars, so four users cover both kinds.
  // Fields not set here keep the defaults of the spec.
  GenerateSpec spec;
  spec.users = 4;
  spec.letters = 12;
  spec.letter_size = 500;
  return {state_from_json(seed_json), generate_state(spec)};
}

TEST(StateJson, DumpReadsBackToTheSameState) {
  for (const auto& state : sample_states()) {
    const std::string dump = state_to_json(state);
    // The states are compared by their text: dump, read back, dump again. A field that both the
    // writer and the reader forgot would go unnoticed here, so the checks below look at single
    // values of the seed.
    EXPECT_EQ(state_to_json(state_from_json(dump)), dump);
  }
  const auto state = state_from_json(seed_json);
  const auto* user = state.find_user("a@d.test");
  ASSERT_NE(user, nullptr);
  // The content begins with a zero byte, so the length of 4 is needed; without it the expected
  // string would be empty.
  EXPECT_EQ(user->letters.at("u3").content, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(user->folders.at(2).parent, -1);
  EXPECT_TRUE(user->calendars.at("c1").events.at("e1").has_meta());
  // A missing meta must stay missing and not turn into an empty one, so one event with it and one
  // without are checked.
  EXPECT_FALSE(user->calendars.at("c1").events.at("e2").has_meta());
  EXPECT_EQ(user->calendars.at("c1").events.at("e2").operation(), calendarbackup::CONTINUE);
  EXPECT_EQ(state.find_domain("d.test")->contacts.at("x@d.test").domain(), "d.test");
}

TEST(StateJson, ContentDumpLeavesOutWhatARestoreCannotCarry) {
  auto state = state_from_json(seed_json);
  const std::string content = state_to_json(state, DumpMode::content);
  EXPECT_EQ(content.find("\"gone\""), std::string::npos);  // the deleted letter
  EXPECT_EQ(content.find("changed_at"), std::string::npos);
  // This is a reference into state, so the changes below show in the next dump.
  auto& letter = state.find_user("a@d.test")->letters.at("u1");
  // Times are no part of the content dump, because a restored object gets new ones. Changing them
  // must leave the text as it was.
  letter.changed_at = letter.created_at = 999;
  state.find_user("a@d.test")->profile->updated_at = 1;
  EXPECT_EQ(state_to_json(state, DumpMode::content), content);
  // The counter-check: the folder of a letter is content, so moving the letter must change the
  // dump. Without it, a dump that ignored letters altogether would pass.
  letter.folder_id = 2;
  EXPECT_NE(state_to_json(state, DumpMode::content), content);
}

TEST(StateJson, MalformedInputIsRefused) {
  // Each input breaks one rule: a root that is no object, a domain without a name, a user without
  // an address, invalid base64, an operation outside the enum, a number where text belongs, and
  // broken JSON.
  const char* const inputs[] = {
      "[]",
      "{\"domains\": [{\"users\": []}]}",
      "{\"domains\": [{\"name\": \"d\", \"users\": [{\"RealName\": \"no e-mail\"}]}]}",
      "{\"domains\": [{\"name\": \"d\", \"users\": [{\"Email\": \"a@d\", \"letters\": [{\"uidl\": \"u\", "
      "\"content_b64\": \"*\"}]}]}]}",
      "{\"domains\": [{\"name\": \"d\", \"users\": [{\"Email\": \"a@d\", \"calendars\": [{\"uid\": \"c\", "
      "\"operation\": 7}]}]}]}",
      "{\"domains\": [{\"name\": \"d\", \"users\": [{\"Email\": 5}]}]}",
      "{not json",
  };
  // Whichever layer finds the problem, callers must see a runtime_error. The input is printed to
  // name the failing case.
  for (const char* input : inputs) EXPECT_THROW(state_from_json(input), std::runtime_error) << input;
}

TEST(StateGenerator, SameSpecSameStateWithTheAskedSizes) {
  GenerateSpec spec;
  spec.domain = "gen.test";
  spec.users = 5;
  spec.letters = 7;
  spec.letter_size = 2000;
  spec.contacts = 4;
  spec.seed = 9;
  const auto state = generate_state(spec);
  // The same spec must give the same text on every run; the program test relies on this when it
  // generates its expected domain anew.
  EXPECT_EQ(state_to_json(generate_state(spec)), state_to_json(state));
  GenerateSpec other = spec;
  other.seed = 10;
  // The seed must really reach the generated data, otherwise the equality above would prove
  // little.
  EXPECT_NE(state_to_json(generate_state(other)), state_to_json(state));

  ASSERT_EQ(state.domains.size(), 1u);
  const auto& domain = state.domains[0];
  EXPECT_EQ(domain.name, "gen.test");
  ASSERT_EQ(domain.users.size(), 5u);
  EXPECT_EQ(domain.contacts.size(), 4u);
  unsigned with_calendars = 0;
  for (const auto& user : domain.users) {
    EXPECT_EQ(user.letters.size(), 7u);
    for (const auto& [uidl, letter] : user.letters) {
      // letter_size is the exact size of the content, not an upper limit or an average.
      EXPECT_EQ(letter.content.size(), 2000u);
      // Every letter must lie in a folder that its user has.
      EXPECT_EQ(user.folders.count(letter.folder_id), 1u);
      EXPECT_LT(letter.changed_at, spec.base_time);
      // Together with the line above this gives created_at <= changed_at < base_time.
      EXPECT_GE(letter.changed_at, letter.created_at);
    }
    EXPECT_TRUE(user.profile && user.book);
    // Only users with a calendar record are expected to have the calendars and events the spec
    // asks for. The others are left out of the count.
    if (user.calendar_user) {
      ++with_calendars;
      EXPECT_EQ(user.calendars.size(), spec.calendars);
      for (const auto& [uid, calendar] : user.calendars) EXPECT_EQ(calendar.events.size(), spec.events);
    }
  }
  EXPECT_EQ(with_calendars, 4u);  // every third user has none
}

TEST(StateObjects, EveryObjectUnderItsNameWithItsOwnFields) {
  const auto state = state_from_json(seed_json);
  const auto objects = fake_workmail::state_objects(state, DumpMode::content);
  const std::string a = R"(domain "d.test" user "a@d.test")";
  // The names are listed in the order of the map, which is sorted by text. That is why the
  // calendars and their events come before calendar_user: a space sorts before an underscore.
  const std::vector<std::string> names = {
      R"(domain "d.test")",
      R"(domain "d.test" contact "x@d.test")",
      R"(domain "d.test" contact "y@d.test")",
      a,
      a + " book",
      a + R"( calendar "c1")",
      a + R"( calendar "c1" event "e1")",
      a + R"( calendar "c1" event "e2")",
      a + R"( calendar "c2")",
      a + " calendar_user",
      a + " folder 1",
      a + " folder 2",
      a + " folder 3",
      a + R"( letter "u1")",
      a + R"( letter "u2")",
      a + R"( letter "u3")",
      a + R"( letter "u5")",  // u4 is deleted
      a + " profile",
      a + " xindex_db 0",
      a + " xindex_db 1",
      R"(domain "d.test" user "b@d.test")",
      R"(domain "e.test")",
      R"(domain "e.test" user "c@e.test")",
      R"(domain "e.test" user "c@e.test" profile)",
  };
  std::vector<std::string> listed;
  for (const auto& [name, fields] : objects) listed.push_back(name);
  EXPECT_EQ(listed, names);
  // The bytes of u3 are not valid text, so the field is content_b64; a readable letter such as u1
  // has content instead.
  EXPECT_EQ(objects.at(a + R"( letter "u3")"),
            R"({"uidl":"u3","content_b64":"AAEC/w==","error":"","folder_id":1})");
  // Without a meta the object has no such field at all, in line with the check on has_meta()
  // above.
  EXPECT_EQ(objects.at(a + R"( calendar "c1" event "e2")"),
            R"({"uid":"e2","title":"two","shares":[],"updated_at":300,"operation":2})");
  EXPECT_EQ(objects.at(a + " xindex_db 1"), R"({"db_b64":"/wD+"})");

  const std::string lines = fake_workmail::state_to_object_lines(state, DumpMode::content);
  // A line is the name, a tab and the object's JSON. The domain shows only its own name; its users
  // and contacts have lines of their own.
  EXPECT_EQ(
      lines.rfind("domain \"d.test\"\t{\"name\":\"d.test\"}\ndomain \"d.test\" contact \"x@d.test\"\t{", 0),
      0u)
      << lines;
  // One line break for each object also proves that line breaks inside values are escaped.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), static_cast<long>(names.size()));
  // The full mode keeps the deleted letter that the content mode leaves out.
  EXPECT_EQ(fake_workmail::state_objects(state, DumpMode::full).count(a + R"( letter "u4")"), 1u);
}

// Two services that hold the same objects dump them alike, however each stored them.
TEST(StateObjects, StorageOrderDoesNotMatter) {
  const auto expected = state_from_json(seed_json);
  auto actual = expected;
  // This reference is used up before the domains are reversed, since domains[0] is another domain
  // after that.
  auto& users = actual.domains[0].users;
  std::reverse(users.begin(), users.end());
  auto& dbs = actual.find_user("a@d.test")->xindex_dbs;
  std::reverse(dbs.begin(), dbs.end());
  std::reverse(actual.domains.begin(), actual.domains.end());
  // Index databases have no name but a number, so the content mode cannot number them by storage
  // position, or the reversed list would compare as different.
  EXPECT_EQ(fake_workmail::state_objects(actual, DumpMode::content),
            fake_workmail::state_objects(expected, DumpMode::content));
  EXPECT_TRUE(fake_workmail::object_differences(expected, actual).empty());
  // The full dump keeps the order in which the index databases were stored.
  const auto full = fake_workmail::object_differences(expected, actual, DumpMode::full);
  // Swapping two databases changes what stands under number 0 and under number 1, hence two
  // differences.
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].rfind(R"(differs: domain "d.test" user "a@d.test" xindex_db 0)", 0), 0u) << full[0];
}

TEST(StateObjects, DifferencesNameTheObjects) {
  const auto expected = state_from_json(seed_json);
  auto actual = expected;
  auto* a = actual.find_user("a@d.test");
  a->letters.at("u1").content = "changed";
  a->calendars.at("c1").events.erase("e1");
  // The fourth edit touches only the deleted letter, so it must not show up among the differences.
  a->letters.at("u4").content = "a deleted letter is no content";
  actual.domains[0].contacts["z@d.test"].set_email("z@d.test");
  const auto differences = fake_workmail::object_differences(expected, actual);
  // Four edits give three differences. Missing and changed objects come first in the order of
  // their names, and unexpected ones follow, although "contact" would sort before "user".
  ASSERT_EQ(differences.size(), 3u);
  EXPECT_EQ(differences[0], R"(missing: domain "d.test" user "a@d.test" calendar "c1" event "e1")");
  EXPECT_EQ(differences[1],
            "differs: domain \"d.test\" user \"a@d.test\" letter \"u1\"\n"
            "  expected: {\"uidl\":\"u1\",\"content\":\"letter one\",\"error\":\"\",\"folder_id\":1}\n"
            "  actual:   {\"uidl\":\"u1\",\"content\":\"changed\",\"error\":\"\",\"folder_id\":1}");
  EXPECT_EQ(differences[2], R"(unexpected: domain "d.test" contact "z@d.test")");
}

// ---------------------------------------------------------------------------------------------------

namespace profiles = userprofilebackup::v1;
namespace personal = personaladdressbooksbackup::v1;
namespace common = commonaddressbooksbackup::v1;

// Everything one full backup through the services collects.
struct Collected {
  struct Mailbox {
    std::vector<backupserver::Letter> letters;
    std::vector<std::string> dbs;
  };
  // Keyed by address, because the restore has to set the address on each mailbox request.
  // Profiles, books, calendars and events are sent back as received, with nothing but the token
  // added, so they must name their owners themselves.
  std::map<std::string, Mailbox> mailboxes;
  std::vector<profiles::Profile> profiles;
  std::vector<personal::Book> books;
  std::vector<calendarbackup::DumpUserResponse> calendar_users;
  std::vector<calendarbackup::Calendar> calendars;
  std::vector<calendarbackup::Event> events;
  std::vector<common::Contact> contacts;
};

// Service, Request and Response cannot be deduced from the arguments, so callers name all three.
template <class Service, class Request, class Response>
Response dump_by_user(const std::shared_ptr<grpc::Channel>& channel, const std::string& email) {
  Request request;
  request.set_token(token);
  request.set_email(email);
  Response response;
  grpc::ClientContext context;
  // A user without a profile or book must still be answered with OK. The response is then empty,
  // which the callers test with has_profile() or has_book().
  EXPECT_TRUE(Service::NewStub(channel)->DumpByUser(&context, request, &response).ok());
  return response;
}

// Response stands before Request so that callers name only the first two and the compiler deduces
// the request. The request is not const because the token is filled in here.
template <class Service, class Response, class Request>
void restore_by_user(const std::shared_ptr<grpc::Channel>& channel, Request& request) {
  request.set_token(token);
  Response response;
  grpc::ClientContext context;
  EXPECT_TRUE(Service::NewStub(channel)->RestoreByUser(&context, request, &response).ok());
}

// The state only tells which domains and users exist and who has a calendar record. All content is
// fetched through the services, since the round trip is meant to test them.
Collected back_up(const std::shared_ptr<grpc::Channel>& channel, const fake_workmail::State& state) {
  Collected collected;
  auto mailbox = backupserver::BackupMailbox::NewStub(channel);
  auto calendar = calendarbackup::BackupCalendarV1::NewStub(channel);
  for (const auto& domain : state.domains) {
    for (const auto& user : domain.users) {
      backupserver::FullBackupRequest request;
      request.set_token(token);
      request.set_email(user.email);
      // The end time is set far ahead so that it does not cut off any letter of the samples.
      request.set_end_ts(4000000000);
      // Deleted letters are left out here because the content dump, by which the result is judged,
      // leaves them out too.
      request.set_skipdeleted(true);
      grpc::ClientContext context;
      std::vector<backupserver::BackupResponse> responses;
      EXPECT_TRUE(read_all(mailbox->FullBackup(&context, request), responses).ok());
      // This creates an entry even for a user with nothing to back up; restore() passes over such
      // entries.
      auto& box = collected.mailboxes[user.email];
      for (const auto& response : responses) {
        if (response.has_letter()) box.letters.push_back(response.letter());
        if (response.has_xindex_db()) box.dbs.push_back(response.xindex_db().db());
      }
      const auto profile = dump_by_user<profiles::Profiles, profiles::DumpRequest, profiles::DumpResponse>(
          channel, user.email);
      if (profile.has_profile()) collected.profiles.push_back(profile.profile());
      const auto book = dump_by_user<personal::PersonalBooks, personal::DumpRequest, personal::DumpResponse>(
          channel, user.email);
      if (book.has_book()) collected.books.push_back(book.book());
      // Only the calendar calls depend on this record, so the check stands after the mailbox, the
      // profile and the book.
      if (!user.calendar_user) continue;
      calendarbackup::DumpUserRequest user_request;
      user_request.set_token(token);
      user_request.set_email(user.email);
      grpc::ClientContext user_context;
      // The call fills a new element at the end of the list directly, so the answer needs no copy.
      EXPECT_TRUE(
          calendar->DumpUser(&user_context, user_request, &collected.calendar_users.emplace_back()).ok());
      calendarbackup::DumpCalendarRequest calendars_request;
      calendars_request.set_token(token);
      calendars_request.set_email(user.email);
      calendarbackup::DumpCalendarsResponse calendars;
      grpc::ClientContext calendars_context;
      EXPECT_TRUE(calendar->DumpCalendars(&calendars_context, calendars_request, &calendars).ok());
      for (const auto& item : calendars.calendars()) {
        collected.calendars.push_back(item);
        // Events can be asked for only by calendar, so there is one call for each uid just
        // received.
        calendarbackup::EventListRequest events_request;
        events_request.set_token(token);
        events_request.set_email(user.email);
        events_request.set_calendar_uid(item.uid());
        grpc::ClientContext events_context;
        std::vector<calendarbackup::DumpEventResponse> events;
        const auto status = read_all(calendar->DumpEvents(&events_context, events_request), events);
        // A calendar without events, like c2 of the seed, may be answered with NOT_FOUND, so that
        // status is no failure here.
        EXPECT_TRUE(status.ok() || status.error_code() == grpc::StatusCode::NOT_FOUND);
        for (const auto& event : events)
          if (event.has_event()) collected.events.push_back(event.event());
      }
    }
    common::ListRequest contacts_request;
    contacts_request.set_token(token);
    contacts_request.set_domain(domain.name);
    grpc::ClientContext contacts_context;
    std::vector<common::DumpResponse> contacts;
    // The status is not looked at: a domain without contacts, such as e.test, simply adds nothing.
    read_all(common::CommonBooks::NewStub(channel)->Dump(&contacts_context, contacts_request), contacts);
    for (const auto& contact : contacts) collected.contacts.push_back(contact.contact());
  }
  return collected;
}

void restore(const std::shared_ptr<grpc::Channel>& channel, const Collected& collected) {
  auto mailbox = backupserver::BackupMailbox::NewStub(channel);
  for (const auto& [email, box] : collected.mailboxes) {
    // No stream is opened for a user who has neither letters nor databases.
    if (box.letters.empty() && box.dbs.empty()) continue;
    grpc::ClientContext context;
    auto stream = mailbox->RestoreMailbox(&context);
    // One request serves the whole stream: token and address stay, and only the payload changes
    // between writes.
    backupserver::RestoreMailboxRequest request;
    request.set_token(token);
    request.set_email(email);
    for (const auto& db : box.dbs) {
      request.set_xindex_db(db);
      stream->Write(request);
    }
    // Without this the letters that follow would not start from a request free of the last
    // database.
    request.clear_xindex_db();
    for (const auto& letter : box.letters) {
      *request.mutable_letter() = letter;
      stream->Write(request);
    }
    stream->WritesDone();
    backupserver::RestoreResponse response;
    // The answers are not needed, but they must be read until Read() returns false before Finish()
    // can give the final status.
    while (stream->Read(&response)) {
    }
    EXPECT_TRUE(stream->Finish().ok());
  }
  for (const auto& profile : collected.profiles) {
    profiles::RestoreRequest request;
    *request.mutable_profile() = profile;
    restore_by_user<profiles::Profiles, profiles::RestoreResponse>(channel, request);
  }
  for (const auto& book : collected.books) {
    personal::RestoreRequest request;
    *request.mutable_book() = book;
    restore_by_user<personal::PersonalBooks, personal::RestoreResponse>(channel, request);
  }
  auto calendar = calendarbackup::BackupCalendarV1::NewStub(channel);
  calendarbackup::RestoreResponse response;
  // Calendar data goes from the outside in: user records, then calendars, then events, so that an
  // owner is in place before its parts arrive.
  for (const auto& record : collected.calendar_users) {
    calendarbackup::RestoreUserRequest request;
    request.set_token(token);
    request.set_email(record.email());
    request.set_meta(record.meta());
    *request.mutable_calendars() = record.calendars();
    request.set_mode(calendarbackup::SOFT);
    grpc::ClientContext context;
    EXPECT_TRUE(calendar->RestoreUser(&context, request, &response).ok());
  }
  if (!collected.calendars.empty()) {
    // The calendars of all users travel in one request that has no address of its own.
    calendarbackup::RestoreCalendarRequest request;
    request.set_token(token);
    for (const auto& item : collected.calendars) *request.add_calendars() = item;
    grpc::ClientContext context;
    EXPECT_TRUE(calendar->RestoreCalendar(&context, request, &response).ok());
  }
  if (!collected.events.empty()) {
    grpc::ClientContext context;
    // The single response is written into this variable when the stream finishes, so it has to
    // outlive the writer.
    auto writer = calendar->RestoreEvent(&context, &response);
    // The limit counts the events still to come, the current one included: three events are sent
    // with 3, 2 and 1.
    std::uint64_t left = collected.events.size();
    for (const auto& event : collected.events) {
      calendarbackup::RestoreEventRequest request;
      request.set_token(token);
      request.set_limit(left--);
      *request.mutable_event() = event;
      writer->Write(request);
    }
    writer->WritesDone();
    EXPECT_TRUE(writer->Finish().ok());
  }
  if (!collected.contacts.empty()) {
    grpc::ClientContext context;
    auto stream = common::CommonBooks::NewStub(channel)->Restore(&context);
    for (const auto& contact : collected.contacts) {
      common::RestoreRequest request;
      request.set_token(token);
      *request.mutable_contact() = contact;
      stream->Write(request);
    }
    // As with the mailbox stream, writing is closed first and the answers are drained before the
    // status is taken.
    stream->WritesDone();
    common::RestoreResponse ignored;
    while (stream->Read(&ignored)) {
    }
    EXPECT_TRUE(stream->Finish().ok());
  }
}

TEST(StateRoundTrip, RestoreAfterClearingBringsTheContentBack) {
  for (const auto& initial : sample_states()) {
    fake_workmail::Settings settings;
    settings.token = token;
    // Each sample needs a server that starts from its own state, so the test creates one here and
    // does not use the shared fixture.
    fake_workmail::Server server(initial, settings);
    server.start(certificates().server_key_pem, certificates().server_cert_pem);
    const auto channel = channel_to(server.port(), certificates().ca_pem);
    // Only content is compared, because times and deleted letters do not survive a restore.
    const std::string before = state_to_json(server.state(), DumpMode::content);

    const Collected collected = back_up(channel, server.state());
    server.modify_state(fake_workmail::clear_content);
    // This proves that clearing removed something. Otherwise the last comparison would hold even
    // if restore() did nothing.
    ASSERT_NE(state_to_json(server.state(), DumpMode::content), before);
    restore(channel, collected);
    EXPECT_EQ(state_to_json(server.state(), DumpMode::content), before);
  }
}

}  // namespace
}  // namespace fake_workmail_test
