// Token checks, fault knobs, the request log, the knob file and TLS trust.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include "calendar/v1/calendarBackupV1.grpc.pb.h"
#include "fixture.h"
#include "profile/profile.grpc.pb.h"
#include "proto/backup.grpc.pb.h"

namespace fake_workmail_test {
namespace {

using backupserver::BackupMailbox;
using fake_workmail::FaultAction;
using fake_workmail::FaultKnob;

// Drives the service through its knobs and checks what a client sees, what is stored and what is
// logged. The helpers wrap one call each, covering the four kinds of gRPC call, and return its
// final status; they take the token as a parameter so that a test can send a wrong one. Tests add
// faults to the running server or put them in a knob file, which is read at the start and again
// after it was replaced. The fixture starts a new server for every test, so no fault outlives its
// test.
backupserver::FullBackupRequest full_backup_request(const std::string& email,
                                                    const std::string& with_token = token) {
  backupserver::FullBackupRequest request;
  request.set_token(with_token);
  request.set_email(email);
  request.set_end_ts(1000);
  request.set_skipdeleted(true);
  return request;
}

// Appends what it reads to `responses`, so a caller that uses the same vector twice has to clear
// it in between. Messages that came before a failure stay in it.
grpc::Status full_backup(const std::shared_ptr<grpc::Channel>& channel, const std::string& email,
                         std::vector<backupserver::BackupResponse>& responses,
                         const std::string& with_token = token) {
  grpc::ClientContext context;
  return read_all(
      BackupMailbox::NewStub(channel)->FullBackup(&context, full_backup_request(email, with_token)),
      responses);
}

grpc::Status dump_profile(const std::shared_ptr<grpc::Channel>& channel,
                          userprofilebackup::v1::DumpResponse& response,
                          const std::string& with_token = token) {
  userprofilebackup::v1::DumpRequest request;
  request.set_token(with_token);
  request.set_email("a@d.test");
  grpc::ClientContext context;
  return userprofilebackup::v1::Profiles::NewStub(channel)->DumpByUser(&context, request, &response);
}

// Restores `count` events into a@d.test's calendar c1; returns the final status.
grpc::Status restore_events(const std::shared_ptr<grpc::Channel>& channel, int count,
                            const std::string& with_token = token) {
  calendarbackup::RestoreResponse response;
  grpc::ClientContext context;
  auto writer = calendarbackup::BackupCalendarV1::NewStub(channel)->RestoreEvent(&context, &response);
  for (int i = 0; i < count; ++i) {
    calendarbackup::RestoreEventRequest request;
    request.set_token(with_token);
    // Counts down to 1 with the last event: for a count of 3 the limits are 3, 2, 1.
    request.set_limit(static_cast<std::uint64_t>(count - i));
    request.mutable_event()->set_uid("new" + std::to_string(i));
    request.mutable_event()->set_email("a@d.test");
    request.mutable_event()->set_calendar_uid("c1");
    // Write returns false once the call has ended, for instance when a fault refuses further
    // requests. The loop then stops, and Finish still gives the reason.
    if (!writer->Write(request)) break;
  }
  writer->WritesDone();
  return writer->Finish();
}

grpc::Status restore_letters(const std::shared_ptr<grpc::Channel>& channel, int count,
                             const std::string& with_token = token) {
  grpc::ClientContext context;
  auto stream = BackupMailbox::NewStub(channel)->RestoreMailbox(&context);
  for (int i = 0; i < count; ++i) {
    backupserver::RestoreMailboxRequest request;
    request.set_token(with_token);
    request.set_email("b@d.test");
    request.mutable_letter()->set_uidl("n" + std::to_string(i));
    if (!stream->Write(request)) break;
  }
  stream->WritesDone();
  backupserver::RestoreResponse response;
  // The answers are read to the end and dropped; Finish then returns the status of the call.
  while (stream->Read(&response)) {
  }
  return stream->Finish();
}

// Replaces the knob file as the program wants it: a new file renamed over the old one.
void replace_knob_file(const std::string& path, const std::string& text) {
  // The new file lies beside the old one, so the rename stays within one file system and a reader
  // meets either the old text or the new one, never half of it.
  const std::string temporary = path + ".new";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is renamed.
  std::ofstream(temporary) << text;
  // A failed ASSERT leaves only this helper; the test that called it goes on.
  ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
}

class KnobTest : public ServerTest {};

TEST_F(KnobTest, WrongTokenIsUnauthenticatedForEveryKindOfCall) {
  const std::string wrong = "not-the-token";
  // Each entry hides the request and response types of its call behind one signature, so the loop
  // below can treat the four kinds alike. A new kind of call needs only another entry.
  const std::vector<std::pair<const char*, std::function<grpc::Status(const std::string&)>>> calls = {
      {"server stream",
       [&](const std::string& t) {
         std::vector<backupserver::BackupResponse> responses;
         return full_backup(channel(), "a@d.test", responses, t);
       }},
      {"unary",
       [&](const std::string& t) {
         userprofilebackup::v1::DumpResponse response;
         return dump_profile(channel(), response, t);
       }},
      {"client stream", [&](const std::string& t) { return restore_events(channel(), 1, t); }},
      {"bidirectional stream", [&](const std::string& t) { return restore_letters(channel(), 1, t); }},
  };
  for (const auto& [kind, call] : calls) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(call(wrong).error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(call("").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  const auto state = server().state();
  EXPECT_EQ(state.find_user("b@d.test")->letters.size(), 0u);
  EXPECT_EQ(state.find_user("a@d.test")->calendars.at("c1").events.size(), 2u);
  // No call in this test has the right token, so every entry must be marked as refused.
  for (const auto& entry : server().request_log()) {
    EXPECT_FALSE(entry.token_ok);
    EXPECT_EQ(entry.code, static_cast<int>(grpc::StatusCode::UNAUTHENTICATED));
  }
}

TEST_F(KnobTest, StatusAfterEndsStreamAfterKElementsForMatchingUserOnly) {
  server().add_fault({"BackupMailbox/FullBackup", "a@d.test", FaultAction::status_after, 2, 1, 0,
                      static_cast<int>(grpc::StatusCode::DATA_LOSS), "cut"});
  std::vector<backupserver::BackupResponse> responses;
  const grpc::Status status = full_backup(channel(), "a@d.test", responses);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(status.error_message(), "cut");
  EXPECT_EQ(responses.size(), 2u);
  responses.clear();
  EXPECT_TRUE(full_backup(channel(), "b@d.test", responses).ok());
}

TEST_F(KnobTest, EmptyResponseCarriesNoOneofMember) {
  // The 1 lets one message pass unchanged: the total arrives as usual, and the message after it
  // has no member of the oneof set.
  server().add_fault({"BackupMailbox/FullBackup", "", FaultAction::empty_response, 1});
  std::vector<backupserver::BackupResponse> responses;
  ASSERT_TRUE(full_backup(channel(), "a@d.test", responses).ok());
  ASSERT_GE(responses.size(), 2u);
  EXPECT_EQ(responses[0].action_case(), backupserver::BackupResponse::kTotal);
  EXPECT_EQ(responses[1].action_case(), backupserver::BackupResponse::ACTION_NOT_SET);

  // For a unary call the whole answer is emptied: the status is OK, yet the seeded profile is
  // missing.
  server().add_fault({"Profiles/DumpByUser", "", FaultAction::empty_response});
  userprofilebackup::v1::DumpResponse response;
  ASSERT_TRUE(dump_profile(channel(), response).ok());
  EXPECT_FALSE(response.has_profile());
}

TEST_F(KnobTest, RefuseWritesAfterKStoresKRequests) {
  // Two requests are taken and the third is refused. The client may have sent more by then, but
  // only the first two are stored, which makes 2 + 2 = 4 events.
  server().add_fault({"BackupCalendarV1/RestoreEvent", "", FaultAction::refuse_writes_after, 2, 1, 0,
                      static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED)});
  EXPECT_EQ(restore_events(channel(), 5).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(server().state().find_user("a@d.test")->calendars.at("c1").events.size(), 4u);  // e1, e2 + 2

  server().add_fault(
      {"BackupMailbox/RestoreMailbox", "b@d.test", FaultAction::refuse_writes_after, 1, 1, 0, 0});
  EXPECT_TRUE(restore_letters(channel(), 3).ok());  // code 0: ends OK after one request
  EXPECT_EQ(server().state().find_user("b@d.test")->letters.size(), 1u);
}

TEST_F(KnobTest, FailActsOnTheChosenCallsOnly) {
  // The 2 and 1 before the code choose the second call and one call only, so three calls give OK,
  // INTERNAL, OK.
  server().add_fault(
      {"Profiles/DumpByUser", "", FaultAction::fail, 0, 2, 1, static_cast<int>(grpc::StatusCode::INTERNAL)});
  std::vector<grpc::StatusCode> codes;
  for (int i = 0; i < 3; ++i) {
    userprofilebackup::v1::DumpResponse response;
    codes.push_back(dump_profile(channel(), response).error_code());
  }
  EXPECT_EQ(codes, (std::vector<grpc::StatusCode>{grpc::StatusCode::OK, grpc::StatusCode::INTERNAL,
                                                  grpc::StatusCode::OK}));
  // Removes the first fault, so that the next part runs with a single fault in force.
  server().clear_faults();
  // No code is given here, and the call then fails with UNAVAILABLE.
  server().add_fault({"BackupMailbox/GetVersion", "", FaultAction::fail});
  grpc::ClientContext context;
  backupserver::VersionResponse version;
  EXPECT_EQ(
      BackupMailbox::NewStub(channel())->GetVersion(&context, backupserver::Empty(), &version).error_code(),
      grpc::StatusCode::UNAVAILABLE);
}

TEST_F(KnobTest, DelayHoldsTheAnswerAtLeastThatLong) {
  FaultKnob knob{"Profiles/DumpByUser", "", FaultAction::delay};
  knob.delay_ms = 30;
  server().add_fault(knob);
  // A steady clock is not moved by changes of the system time. Only a lower bound is checked, so a
  // slow machine cannot make the test fail.
  const auto before = std::chrono::steady_clock::now();
  userprofilebackup::v1::DumpResponse response;
  EXPECT_TRUE(dump_profile(channel(), response).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
}

// A stream held after its first message stays open until the client gives up: the second read ends
// only with the client's cancellation, not with the letters that follow.
TEST_F(KnobTest, DelayAfterHoldsAStreamOpenAfterKMessages) {
  FaultKnob knob{"BackupMailbox/FullBackup", "a@d.test", FaultAction::delay_after, 1};
  // Ten minutes, far longer than the test runs, so the hold cannot run out and let a letter
  // through before the client cancels.
  knob.delay_ms = 600000;
  server().add_fault(knob);
  grpc::ClientContext context;
  auto reader = BackupMailbox::NewStub(channel())->FullBackup(&context, full_backup_request("a@d.test"));
  backupserver::BackupResponse response;
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_TRUE(response.has_total());
  // TryCancel only asks for cancellation and does not wait; the failing Read and the status
  // CANCELLED below show that it took effect.
  context.TryCancel();
  EXPECT_FALSE(reader->Read(&response));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// Makes three calls one after the other and expects their entries in the same order. Each of them
// sends the right token, which must not turn up in any entry written as JSON.
TEST_F(KnobTest, RequestLogShowsCallsAndFieldsButNoToken) {
  std::vector<backupserver::BackupResponse> responses;
  ASSERT_TRUE(full_backup(channel(), "a@d.test", responses).ok());
  userprofilebackup::v1::ListRequest list;
  list.set_token(token);
  // Set to 0 explicitly, so that the log has to show "0"; the later UserList call leaves out its
  // list_params, and the log must then have no such field.
  list.set_changed_after(0);
  grpc::ClientContext context;
  std::vector<userprofilebackup::v1::ListResponse> listed;
  ASSERT_TRUE(
      read_all(userprofilebackup::v1::Profiles::NewStub(channel())->List(&context, list), listed).ok());
  calendarbackup::UserListRequest users;
  users.set_token(token);
  grpc::ClientContext users_context;
  std::vector<calendarbackup::UserListResponse> calendar_users;
  ASSERT_TRUE(read_all(calendarbackup::BackupCalendarV1::NewStub(channel())->UserList(&users_context, users),
                       calendar_users)
                  .ok());

  const auto log = server().request_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "BackupMailbox/FullBackup");
  EXPECT_EQ(log[0].user, "a@d.test");
  EXPECT_TRUE(log[0].token_ok);
  EXPECT_EQ(log[0].fields.at("end_ts"), "1000");
  EXPECT_EQ(log[0].fields.at("skipDeleted"), "true");
  // Of the five seeded letters u4 is deleted and skipped. The others, up to u5 with its time 600,
  // lie before the end_ts of 1000.
  EXPECT_EQ(log[0].fields.at("letters"), "4");
  EXPECT_EQ(log[1].method, "Profiles/List");
  EXPECT_EQ(log[1].fields.at("changed_after"), "0");
  EXPECT_EQ(log[2].method, "BackupCalendarV1/UserList");
  EXPECT_EQ(log[2].fields.count("list_params"), 0u);
  EXPECT_EQ(log[2].seq, 3u);
  for (const auto& entry : log) EXPECT_EQ(fake_workmail::to_json_line(entry).find(token), std::string::npos);
}

// A client that leaves a stream after its first answer returns before the service sees it go; the log
// read at once still holds that call.
TEST_F(KnobTest, RequestLogHoldsAStreamItsClientLeft) {
  // More letters make the stream longer, so it is less likely to be over before the client
  // cancels.
  server().modify_state(
      [](fake_workmail::State& state) { fake_workmail::add_letters(state, 200, 4096, 100); });
  // The outcome depends on whether the client or the service is quicker, so one round could pass
  // by luck.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Cleared in each round, so exactly one entry is expected below instead of a growing number.
    server().clear_request_log();
    {
      grpc::ClientContext context;
      auto reader = BackupMailbox::NewStub(channel())->FullBackup(&context, full_backup_request("a@d.test"));
      backupserver::BackupResponse response;
      ASSERT_TRUE(reader->Read(&response));
      context.TryCancel();
    }
    const auto log = server().request_log("BackupMailbox/FullBackup");
    ASSERT_EQ(log.size(), 1u);
  }
}

TEST_F(KnobTest, KnobFileIsReadAgainWhenReplaced) {
  const std::string path = scratch_directory() + "/knobs.json";
  const auto replace = [&](const std::string& text) { replace_knob_file(path, text); };
  replace(R"({"faults": [{"method": "Profiles/DumpByUser", "action": "fail", "code": "PERMISSION_DENIED"}],
              "server_time": 4242})");
  fake_workmail::Settings settings;
  settings.knob_file = path;
  // Replaces the server that SetUp started, and the channel with it. The knob file has to exist by
  // now because it is read at the start.
  start(settings);
  userprofilebackup::v1::DumpResponse response;
  EXPECT_EQ(dump_profile(channel(), response).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  {
    grpc::ClientContext context;
    backupserver::VersionResponse version;
    ASSERT_TRUE(
        BackupMailbox::NewStub(channel())->GetVersion(&context, backupserver::Empty(), &version).ok());
    const auto time = context.GetServerInitialMetadata().find("x-server-time");
    // Metadata values are not null-terminated, so the string is built from pointer and length.
    EXPECT_EQ(std::string(time->second.data(), time->second.size()), "4242");
  }
  // The new file takes the place of all earlier knobs: its empty fault list ends the
  // PERMISSION_DENIED of the first one.
  replace(R"({"faults": [], "clear_content": true})");
  EXPECT_TRUE(dump_profile(channel(), response).ok());
  EXPECT_FALSE(response.has_profile());  // the content was cleared
  replace("not json");                   // ignored: the knobs in force stay
  EXPECT_TRUE(dump_profile(channel(), response).ok());
}

// A change between two backups: new letters for every user, at the clock that the same file sets.
TEST_F(KnobTest, KnobFileAddsLettersOnceAtTheClock) {
  const std::string path = scratch_directory() + "/add_letters.json";
  const auto replace = [&](const std::string& text) { replace_knob_file(path, text); };
  const std::string change = R"({"server_time": 5000, "add_letters": {"count": 2, "size": 300}})";
  replace(change);
  fake_workmail::Settings settings;
  settings.knob_file = path;
  start(settings);
  EXPECT_EQ(server().state().find_user("a@d.test")->letters.size(), 7u);  // the file is read at the start
  const auto call = [&] {
    grpc::ClientContext context;
    backupserver::VersionResponse version;
    ASSERT_TRUE(
        BackupMailbox::NewStub(channel())->GetVersion(&context, backupserver::Empty(), &version).ok());
  };
  call();
  // The uidls consist of the clock and a running number, so the same change yields new-5000-0 and
  // new-5000-1 again. The count stays at 5 + 2 = 7 instead of growing to 9.
  replace(change);  // the same change again stores nothing twice
  // The count is taken after this call, so that the server has had a request to answer since the
  // file was replaced.
  call();

  const auto state = server().state();
  const auto* a = state.find_user("a@d.test");
  ASSERT_EQ(a->letters.size(), 7u);
  for (const char* uidl : {"new-5000-0", "new-5000-1"}) {
    SCOPED_TRACE(uidl);
    const auto& letter = a->letters.at(uidl);
    EXPECT_EQ(letter.folder_id, 1);  // the inbox
    EXPECT_EQ(letter.created_at, 5000);
    EXPECT_EQ(letter.changed_at, 5000);
    // The size covers the whole letter, including header lines such as the one looked for below.
    EXPECT_EQ(letter.content.size(), 300u);
    EXPECT_NE(letter.content.find("To: a@d.test\r\n"), std::string::npos);
  }
  EXPECT_EQ(state.find_user("b@d.test")->letters.size(), 2u);  // no folders: folder 0
  EXPECT_EQ(state.find_user("b@d.test")->letters.at("new-5000-0").folder_id, 0);
  EXPECT_EQ(state.find_user("c@e.test")->letters.size(), 2u);
}

// The first channel trusts another authority, so the TLS handshake fails and the client sees
// UNAVAILABLE, not a certificate error of its own.
TEST_F(KnobTest, ChannelFailsWithUntrustedCertificateAndWorksByAddress) {
  grpc::ClientContext context;
  backupserver::VersionResponse version;
  const auto untrusted = channel_to(server().port(), untrusted_certificates().ca_pem);
  EXPECT_EQ(
      BackupMailbox::NewStub(untrusted)->GetVersion(&context, backupserver::Empty(), &version).error_code(),
      grpc::StatusCode::UNAVAILABLE);
  grpc::ClientContext by_address;
  // The third argument is the name that the certificate is checked against. It is "localhost" by
  // default, so the server's certificate has to be valid for the numeric address as well.
  const auto numeric = channel_to(server().port(), certificates().ca_pem, "127.0.0.1");
  EXPECT_TRUE(BackupMailbox::NewStub(numeric)->GetVersion(&by_address, backupserver::Empty(), &version).ok());
}

}  // namespace
}  // namespace fake_workmail_test
