// Profiles, PersonalBooks, CommonBooks and BackupCalendarV1 answers against the seeded state.
#include <optional>

#include "addressbook/common/common_ab.grpc.pb.h"
#include "addressbook/personal/personal_ab.grpc.pb.h"
#include "calendar/v1/calendarBackupV1.grpc.pb.h"
#include "fixture.h"
#include "profile/profile.grpc.pb.h"

namespace fake_workmail_test {
namespace {

namespace profiles = userprofilebackup::v1;
namespace personal = personaladdressbooksbackup::v1;
namespace common = commonaddressbooksbackup::v1;

// Calls the Profiles, PersonalBooks, CommonBooks and BackupCalendarV1 services over a TLS channel
// and compares the answers with the records of seed_json. The base fixture starts a new server
// from that seed for each test, so what one test restores is not there in the next. Tests of
// reading check the messages and the final status, and a list with nothing to send is expected to
// end with NOT_FOUND. Tests of restoring send their requests first and then look the result up in
// server().state(). Each call has a ClientContext of its own, because gRPC allows a context to
// serve one call only.
class BooksTest : public ServerTest {
 protected:
  // The e-mails of a List stream; checks that an empty one ends with NOT_FOUND and any other with OK.
  template <class Service, class Request, class Response>
  std::vector<std::string> list_emails(std::optional<std::int64_t> changed_after) {
    Request request;
    request.set_token(token);
    // The field is left untouched when there is no value, so a request without a limit differs
    // from one that sends 0.
    if (changed_after) request.set_changed_after(*changed_after);
    grpc::ClientContext context;
    std::vector<Response> responses;
    // The temporary stub lives until the end of this full expression, and so until read_all has
    // drained the stream and fetched its status.
    const grpc::Status status = read_all(Service::NewStub(channel())->List(&context, request), responses);
    std::vector<std::string> emails;
    for (const auto& response : responses) emails.push_back(response.email());
    // The expected code follows from what was received, so a stream that breaks off with any other
    // status fails here. A non-void function cannot use the ASSERT macros, hence EXPECT.
    EXPECT_EQ(status.error_code(), emails.empty() ? grpc::StatusCode::NOT_FOUND : grpc::StatusCode::OK);
    return emails;
  }
};

TEST_F(BooksTest, ChangeListsFilterByChangedAfterAndEndNotFoundWhenEmpty) {
  struct Case {
    std::optional<std::int64_t> changed_after;
    std::vector<std::string> profiles;
    std::vector<std::string> books;
  };
  // The limit is exclusive. The profiles carry the times 200 (a) and 50 (c), the only book 150: a
  // limit of 100 drops c, 150 drops the book although its time is equal, and 200 drops a's profile
  // as well. No limit and 0 give the same lists.
  const Case cases[] = {{std::nullopt, {"a@d.test", "c@e.test"}, {"a@d.test"}},
                        {0, {"a@d.test", "c@e.test"}, {"a@d.test"}},
                        {100, {"a@d.test"}, {"a@d.test"}},
                        {150, {"a@d.test"}, {}},
                        {200, {}, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed_after ? std::to_string(*c.changed_after) : "unset");
    // The extra parentheses keep the preprocessor from splitting the macro arguments at the commas
    // of the template argument list.
    EXPECT_EQ(
        (list_emails<profiles::Profiles, profiles::ListRequest, profiles::ListResponse>(c.changed_after)),
        c.profiles);
    EXPECT_EQ((list_emails<personal::PersonalBooks, personal::ListRequest, personal::ListResponse>(
                  c.changed_after)),
              c.books);
  }
}

// Tells three outcomes apart: a user with a record, a known user without one (OK and an empty
// response), and an unknown user (NOT_FOUND). A caller therefore has to look at has_profile() even
// when the status is OK.
TEST_F(BooksTest, DumpByUserAnswersWithoutRecordForUserWhoHasNone) {
  auto profile_stub = profiles::Profiles::NewStub(channel());
  profiles::DumpRequest request;
  request.set_token(token);
  request.set_email("a@d.test");
  profiles::DumpResponse response;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(profile_stub->DumpByUser(&context, request, &response).ok());
  }
  EXPECT_EQ(response.updated_at(), 200);
  EXPECT_EQ(response.profile().email(), "a@d.test");
  EXPECT_EQ(response.profile().meta(), "profile-a");

  request.set_email("b@d.test");
  response.Clear();
  {
    grpc::ClientContext context;
    ASSERT_TRUE(profile_stub->DumpByUser(&context, request, &response).ok());
  }
  EXPECT_FALSE(response.has_profile());

  request.set_email("nobody@d.test");
  grpc::ClientContext context;
  EXPECT_EQ(profile_stub->DumpByUser(&context, request, &response).error_code(), grpc::StatusCode::NOT_FOUND);

  personal::DumpRequest book_request;
  book_request.set_token(token);
  book_request.set_email("a@d.test");
  personal::DumpResponse book;
  grpc::ClientContext book_context;
  ASSERT_TRUE(
      personal::PersonalBooks::NewStub(channel())->DumpByUser(&book_context, book_request, &book).ok());
  EXPECT_EQ(book.book().meta(), "book-a");
  EXPECT_EQ(book.book().updated_at(), 150);
}

TEST_F(BooksTest, RestoreByUserStoresProfileAndBook) {
  // Fixes the server's clock, so that the time stamped on a restored profile is known in advance.
  server().set_server_time(777);
  profiles::RestoreRequest profile_request;
  profile_request.set_token(token);
  profile_request.mutable_profile()->set_email("b@d.test");
  profile_request.mutable_profile()->set_meta("restored profile");
  profiles::RestoreResponse profile_response;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(profiles::Profiles::NewStub(channel())
                    ->RestoreByUser(&context, profile_request, &profile_response)
                    .ok());
  }
  personal::RestoreRequest book_request;
  book_request.set_token(token);
  book_request.mutable_book()->set_email("b@d.test");
  book_request.mutable_book()->set_meta("restored book");
  // Unlike the profile, the book brings its own time, and 55 must be kept rather than replaced by
  // the clock's 777.
  book_request.mutable_book()->set_updated_at(55);
  personal::RestoreResponse book_response;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(personal::PersonalBooks::NewStub(channel())
                    ->RestoreByUser(&context, book_request, &book_response)
                    .ok());
  }
  // The state is kept in a named variable because find_user returns a raw pointer that is read
  // through in the checks below.
  const auto state = server().state();
  const auto* user = state.find_user("b@d.test");
  // Stops the test here if either record is absent, since the lines below dereference both.
  ASSERT_TRUE(user->profile && user->book);
  EXPECT_EQ(user->profile->meta, "restored profile");
  EXPECT_EQ(user->profile->updated_at, 777);
  EXPECT_EQ(user->book->meta, "restored book");
  EXPECT_EQ(user->book->updated_at, 55);

  book_request.mutable_book()->set_email("");  // an empty book names nobody
  grpc::ClientContext context;
  EXPECT_EQ(personal::PersonalBooks::NewStub(channel())
                ->RestoreByUser(&context, book_request, &book_response)
                .error_code(),
            grpc::StatusCode::NOT_FOUND);
}

// Covers both directions for contacts, which belong to a domain and not to a user: Dump is a
// server stream, Restore a bidirectional one.
TEST_F(BooksTest, CommonBookDumpAndRestore) {
  auto stub = common::CommonBooks::NewStub(channel());
  struct Case {
    const char* domain;
    std::optional<std::int64_t> changed_after;
    std::vector<std::string> emails;
  };
  // The contacts x and y were changed at 100 and 300, so the limit 100 leaves only y. A domain
  // without contacts and a domain that does not exist look the same to the client: no messages and
  // NOT_FOUND.
  const Case cases[] = {{"d.test", std::nullopt, {"x@d.test", "y@d.test"}},
                        {"d.test", 100, {"y@d.test"}},
                        {"e.test", std::nullopt, {}},
                        {"nowhere.test", std::nullopt, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    common::ListRequest request;
    request.set_token(token);
    request.set_domain(c.domain);
    if (c.changed_after) request.set_changed_after(*c.changed_after);
    grpc::ClientContext context;
    std::vector<common::DumpResponse> responses;
    const grpc::Status status = read_all(stub->Dump(&context, request), responses);
    std::vector<std::string> emails;
    for (const auto& response : responses) emails.push_back(response.contact().email());
    EXPECT_EQ(emails, c.emails);
    EXPECT_EQ(status.error_code(), c.emails.empty() ? grpc::StatusCode::NOT_FOUND : grpc::StatusCode::OK);
  }

  grpc::ClientContext context;
  // The context is declared before the stream and so destroyed after it; gRPC needs it for as long
  // as the call lasts.
  auto stream = stub->Restore(&context);
  common::RestoreRequest request;
  request.set_token(token);
  request.mutable_contact()->set_domain("e.test");
  request.mutable_contact()->set_email("z@e.test");
  request.mutable_contact()->set_meta("vcard-z");
  request.mutable_contact()->set_updated_at(5);
  ASSERT_TRUE(stream->Write(request));
  // Closes the client's half of the stream, which tells the server that no further contact
  // follows.
  stream->WritesDone();
  common::RestoreResponse response;
  // Reads until the server has nothing more to send; the content of the replies does not matter
  // here. Finish comes after this because it waits for the end of the call.
  while (stream->Read(&response)) {
  }
  ASSERT_TRUE(stream->Finish().ok());
  const auto state = server().state();
  const auto& contacts = state.find_domain("e.test")->contacts;
  // Checked with ASSERT because at() on the next line would throw for a missing key.
  ASSERT_EQ(contacts.count("z@e.test"), 1u);
  EXPECT_EQ(contacts.at("z@e.test").meta(), "vcard-z");
}

using CalendarTest = ServerTest;

TEST_F(CalendarTest, UserListGivesTotalThenUsersWithCalendarData) {
  calendarbackup::UserListRequest request;
  request.set_token(token);
  grpc::ClientContext context;
  std::vector<calendarbackup::UserListResponse> responses;
  ASSERT_TRUE(
      read_all(calendarbackup::BackupCalendarV1::NewStub(channel())->UserList(&context, request), responses)
          .ok());
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].action_case(), calendarbackup::UserListResponse::kTotal);
  EXPECT_EQ(responses[0].total(), 1u);
  EXPECT_EQ(responses[1].user().email(), "a@d.test");
  EXPECT_EQ(responses[1].user().updated_at(), 300);  // its latest change: event e2

  // The limit equals the newest change and is exclusive, so the user drops out. The stream then
  // ends without even a total.
  request.mutable_list_params()->set_changed_after(300);
  grpc::ClientContext later;
  // read_all appends to the vector, so the messages of the first call have to go before it is used
  // again.
  responses.clear();
  EXPECT_EQ(
      read_all(calendarbackup::BackupCalendarV1::NewStub(channel())->UserList(&later, request), responses)
          .error_code(),
      grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(responses.empty());
}

// The two seeded calendars differ on purpose: c1 has meta, a share and the default mark, while c2
// lacks them, which shows that absent meta stays absent in the answer.
TEST_F(CalendarTest, DumpUserAndDumpCalendars) {
  auto stub = calendarbackup::BackupCalendarV1::NewStub(channel());
  calendarbackup::DumpUserRequest user_request;
  user_request.set_token(token);
  user_request.set_email("a@d.test");
  calendarbackup::DumpUserResponse record;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(stub->DumpUser(&context, user_request, &record).ok());
  }
  EXPECT_EQ(record.email(), "a@d.test");
  EXPECT_EQ(record.name(), "A");
  EXPECT_EQ(record.meta(), "cal-user-a");
  // The repeated field is copied into a vector so that it can be compared, order included, with a
  // plain list.
  EXPECT_EQ(std::vector<std::string>(record.calendars().begin(), record.calendars().end()),
            (std::vector<std::string>{"c1", "c2"}));

  calendarbackup::DumpCalendarRequest request;
  request.set_token(token);
  request.set_email("a@d.test");
  calendarbackup::DumpCalendarsResponse calendars;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(stub->DumpCalendars(&context, request, &calendars).ok());
  }
  ASSERT_EQ(calendars.calendars_size(), 2);
  EXPECT_EQ(calendars.calendars(0).uid(), "c1");
  EXPECT_TRUE(calendars.calendars(0).has_meta());
  EXPECT_TRUE(calendars.calendars(0).is_default());
  EXPECT_EQ(calendars.calendars(0).shares(0).email(), "b@d.test");
  EXPECT_FALSE(calendars.calendars(1).has_meta());
  // The seed names no e-mail for the calendar itself; the answer carries that of its owner.
  EXPECT_EQ(calendars.calendars(1).email(), "a@d.test");

  // A known user without a calendar record gets NOT_FOUND here, whereas Profiles/DumpByUser
  // answers OK with an empty response.
  user_request.set_email("b@d.test");
  grpc::ClientContext context;
  EXPECT_EQ(stub->DumpUser(&context, user_request, &record).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(CalendarTest, DumpEventsFiltersAndEndsNotFoundWhenEmpty) {
  struct Case {
    const char* calendar;
    std::optional<std::int64_t> changed_after;
    std::vector<std::string> uids;
  };
  // The events e1 and e2 of c1 were changed at 100 and 300. The limit 200 leaves e2, and 300
  // leaves nothing because it is exclusive. An empty calendar and an unknown one both end with
  // NOT_FOUND.
  const Case cases[] = {{"c1", std::nullopt, {"e1", "e2"}},
                        {"c1", 200, {"e2"}},
                        {"c1", 300, {}},
                        {"c2", std::nullopt, {}},
                        {"nope", std::nullopt, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calendar);
    calendarbackup::EventListRequest request;
    request.set_token(token);
    request.set_email("a@d.test");
    request.set_calendar_uid(c.calendar);
    if (c.changed_after) request.mutable_list_params()->set_changed_after(*c.changed_after);
    grpc::ClientContext context;
    std::vector<calendarbackup::DumpEventResponse> responses;
    const grpc::Status status = read_all(
        calendarbackup::BackupCalendarV1::NewStub(channel())->DumpEvents(&context, request), responses);
    std::vector<std::string> uids;
    // The message with the total carries no event and is passed over.
    for (const auto& response : responses)
      if (response.has_event()) uids.push_back(response.event().uid());
    EXPECT_EQ(uids, c.uids);
    if (c.uids.empty()) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    } else {
      EXPECT_TRUE(status.ok());
      // The total counts the events after filtering: with the limit 200 it is 1, not 2.
      EXPECT_EQ(responses.front().total(), c.uids.size());
    }
  }
}

// Restores in the order user, calendar, events. The order matters for events, as one that names an
// unknown calendar is refused.
TEST_F(CalendarTest, RestoresStoreUserCalendarsAndEvents) {
  auto stub = calendarbackup::BackupCalendarV1::NewStub(channel());
  calendarbackup::RestoreUserRequest user_request;
  user_request.set_token(token);
  user_request.set_email("b@d.test");
  user_request.set_meta("b-meta");
  user_request.add_calendars("cb");
  user_request.set_mode(calendarbackup::SOFT);
  calendarbackup::RestoreResponse response;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(stub->RestoreUser(&context, user_request, &response).ok());
  }
  calendarbackup::RestoreCalendarRequest calendar_request;
  calendar_request.set_token(token);
  auto* calendar = calendar_request.add_calendars();
  calendar->set_uid("cb");
  calendar->set_email("b@d.test");
  calendar->set_title("B's");
  {
    grpc::ClientContext context;
    ASSERT_TRUE(stub->RestoreCalendar(&context, calendar_request, &response).ok());
  }
  {
    grpc::ClientContext context;
    auto writer = stub->RestoreEvent(&context, &response);
    // The limit counts down, so the events are stored as ev2 and then ev1, and the log shows the
    // limits as "2,1".
    for (std::uint64_t limit : {2, 1}) {
      calendarbackup::RestoreEventRequest request;
      request.set_token(token);
      request.set_limit(limit);
      request.mutable_event()->set_uid("ev" + std::to_string(limit));
      request.mutable_event()->set_email("b@d.test");
      request.mutable_event()->set_calendar_uid("cb");
      ASSERT_TRUE(writer->Write(request));
    }
    writer->WritesDone();
    ASSERT_TRUE(writer->Finish().ok());
  }
  {  // an event of a calendar that does not exist is refused
    grpc::ClientContext context;
    auto writer = stub->RestoreEvent(&context, &response);
    calendarbackup::RestoreEventRequest request;
    request.set_token(token);
    request.mutable_event()->set_uid("stray");
    request.mutable_event()->set_email("b@d.test");
    request.mutable_event()->set_calendar_uid("missing");
    // The result of Write is not looked at; the refusal is read from the status that Finish
    // returns.
    writer->Write(request);
    writer->WritesDone();
    EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
  }
  const auto state = server().state();
  const auto* user = state.find_user("b@d.test");
  ASSERT_TRUE(user->calendar_user);
  EXPECT_EQ(user->calendar_user->meta(), "b-meta");
  ASSERT_EQ(user->calendars.count("cb"), 1u);
  EXPECT_EQ(user->calendars.at("cb").data.title(), "B's");
  // Just ev2 and ev1: the refused event left nothing behind.
  EXPECT_EQ(user->calendars.at("cb").events.size(), 2u);

  const auto log = server().request_log("BackupCalendarV1/RestoreEvent");
  // The refused stream is logged too, which makes two entries. The first belongs to the accepted
  // stream with its two requests.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].fields.at("limits"), "2,1");
  EXPECT_EQ(log[0].fields.at("requests"), "2");
}

}  // namespace
}  // namespace fake_workmail_test
