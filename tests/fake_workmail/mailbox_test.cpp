// BackupMailbox answers against the seeded state.
#include <algorithm>

#include "fixture.h"
#include "proto/backup.grpc.pb.h"

namespace fake_workmail_test {
namespace {

using backupserver::BackupMailbox;
using backupserver::BackupResponse;

// Each helper opens a new stub on the fixture's channel, sends one request with the shared token
// and folds the streamed answers into one Backup, which the tests compare with lists of uidls.
// Tests steer the fake through server(), by its clock or its knobs, before they call it. After a
// call that changes data they take server().state() and look at what was really stored, since the
// answer alone would not prove it. The expected values all rest on the seed that the fixture
// loads.
class MailboxTest : public ServerTest {
 protected:
  std::unique_ptr<BackupMailbox::Stub> stub() { return BackupMailbox::NewStub(channel()); }

  // Letters by uidl, the total, and the index databases of one backup stream.
  struct Backup {
    grpc::Status status;
    // The -1 means that no total message came at all, so a stream that reports 0 letters can be
    // told from one that leaves the total out.
    std::int64_t total = -1;
    std::vector<std::string> uidls;
    std::vector<std::string> dbs;
  };
  // Takes over the reader and drains it. The status is kept, not asserted, so that callers can
  // also test calls that must fail. Letters and databases stay in the order received, and the
  // tests compare that order too.
  static Backup collect(std::unique_ptr<grpc::ClientReader<BackupResponse>> reader) {
    Backup backup;
    std::vector<BackupResponse> responses;
    backup.status = read_all(reader, responses);
    for (const auto& response : responses) {
      if (response.has_letter()) backup.uidls.push_back(response.letter().uidl());
      if (response.has_xindex_db()) backup.dbs.push_back(response.xindex_db().db());
      // Reading total() on a message that holds something else gives 0, so without this check each
      // letter after the total would reset it.
      if (response.action_case() == BackupResponse::kTotal) backup.total = response.total();
    }
    return backup;
  }
  Backup full(std::int64_t end_ts, bool skip_deleted, const std::string& email = "a@d.test") {
    backupserver::FullBackupRequest request;
    request.set_token(token);
    request.set_email(email);
    request.set_end_ts(end_ts);
    request.set_skipdeleted(skip_deleted);
    grpc::ClientContext context;
    // The context is declared first and so outlives the reader, and the temporary stub lives until
    // collect() has returned, when the whole stream has been read.
    return collect(stub()->FullBackup(&context, request));
  }
  Backup incremental(std::int64_t start_ts, std::int64_t end_ts, bool not_send_update, bool skip_deleted) {
    backupserver::IncrementalBackupRequest request;
    request.set_token(token);
    request.set_email("a@d.test");
    request.set_start_ts(start_ts);
    request.set_end_ts(end_ts);
    request.set_notsendupdate(not_send_update);
    request.set_skipdeleted(skip_deleted);
    grpc::ClientContext context;
    return collect(stub()->IncrementalBackup(&context, request));
  }
};

TEST_F(MailboxTest, GetVersionGivesVersionAndServerTime) {
  server().set_server_time(1234567);
  grpc::ClientContext context;
  backupserver::VersionResponse response;
  ASSERT_TRUE(stub()->GetVersion(&context, backupserver::Empty(), &response).ok());
  EXPECT_EQ(response.version(), "3.12.1");
  EXPECT_EQ(response.commit_hash(), "0000000");
  EXPECT_EQ(response.protocol_version(), "1");
  // The header values are views into the context and are not null-terminated, so the text below is
  // built from pointer and size while the context is still alive.
  const auto& metadata = context.GetServerInitialMetadata();
  const auto time = metadata.find("x-server-time");
  ASSERT_NE(time, metadata.end());
  EXPECT_EQ(std::string(time->second.data(), time->second.size()), "1234567");
}

TEST_F(MailboxTest, ServerTimeTextCanBeReplacedOrLeftOut) {
  struct Case {
    std::optional<std::string> text;
    bool omit;
    std::optional<std::string> expected;
  };
  // A replacement text must arrive exactly as given, even when it is no number, and with omit set
  // the header must be missing, not empty.
  const Case cases[] = {{std::string("42abc"), false, std::string("42abc")},
                        {std::string("no number"), false, std::string("no number")},
                        {std::nullopt, true, std::nullopt}};
  for (const auto& c : cases) {
    // Starting from fresh knobs in each round keeps the text of one case from leaking into the
    // next.
    fake_workmail::Knobs knobs;
    knobs.server_time_text = c.text;
    knobs.omit_server_time = c.omit;
    server().set_knobs(knobs);
    grpc::ClientContext context;
    backupserver::VersionResponse response;
    ASSERT_TRUE(stub()->GetVersion(&context, backupserver::Empty(), &response).ok());
    const auto& metadata = context.GetServerInitialMetadata();
    const auto time = metadata.find("x-server-time");
    if (!c.expected) {
      EXPECT_EQ(time, metadata.end());
    } else {
      // The assertion ends the test before the end iterator could be dereferenced.
      ASSERT_NE(time, metadata.end());
      EXPECT_EQ(std::string(time->second.data(), time->second.size()), *c.expected);
    }
  }
}

TEST_F(MailboxTest, DomainsAndUsers) {
  {
    backupserver::DomainsRequest request;
    request.set_token(token);
    // A ClientContext serves a single call, which is why each request in this test has a block
    // with a context of its own.
    grpc::ClientContext context;
    std::vector<backupserver::DomainsResponse> domains;
    ASSERT_TRUE(read_all(stub()->Domains(&context, request), domains).ok());
    ASSERT_EQ(domains.size(), 2u);
    EXPECT_EQ(domains[0].domain(), "d.test");
    EXPECT_EQ(domains[1].domain(), "e.test");
  }
  {
    backupserver::UsersRequest request;
    request.set_token(token);
    request.set_domain("d.test");
    grpc::ClientContext context;
    std::vector<backupserver::UsersResponse> responses;
    ASSERT_TRUE(read_all(stub()->Users(&context, request), responses).ok());
    std::vector<backupserver::User> users;
    // One response can carry several users. Joining them first makes the checks independent of how
    // the server splits the list into messages.
    for (const auto& response : responses)
      users.insert(users.end(), response.user().begin(), response.user().end());
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].email(), "a@d.test");
    EXPECT_EQ(users[0].realname(), "A");
    EXPECT_FALSE(users[0].shared());
    EXPECT_EQ(users[1].email(), "b@d.test");
    EXPECT_TRUE(users[1].shared());
  }
  {
    backupserver::UsersRequest request;
    request.set_token(token);
    request.set_domain("nowhere.test");
    grpc::ClientContext context;
    std::vector<backupserver::UsersResponse> responses;
    // An unknown domain must end in an error status, not in an empty but successful stream.
    EXPECT_EQ(read_all(stub()->Users(&context, request), responses).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }
}

TEST_F(MailboxTest, MailboxStructureCountsLettersAndLinksFolders) {
  backupserver::MailboxStructureRequest request;
  request.set_token(token);
  request.set_email("a@d.test");
  grpc::ClientContext context;
  std::vector<backupserver::MailboxStructureResponse> responses;
  ASSERT_TRUE(read_all(stub()->MailboxStructure(&context, request), responses).ok());
  std::vector<backupserver::MailboxStructure> folders;
  for (const auto& response : responses)
    folders.insert(folders.end(), response.mailbox_structure().begin(), response.mailbox_structure().end());
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0].name(), "INBOX");
  EXPECT_TRUE(folders[0].system());
  EXPECT_EQ(folders[0].messages_total(), 2);  // u1, u3; u4 is deleted
  // A parent of -1 marks a folder at the top level.
  EXPECT_EQ(folders[0].parent(), -1);
  EXPECT_TRUE(folders[1].children());
  EXPECT_FALSE(folders[1].child());
  // parent() holds a folder id, not a position in this list: the entry at index 2 names folder 2
  // as its parent, and that is not itself.
  EXPECT_EQ(folders[2].parent(), 2);
  EXPECT_TRUE(folders[2].child());
  EXPECT_EQ(folders[2].messages_total(), 1);
}

TEST_F(MailboxTest, FullBackupHonoursEndTimeAndDeletedLetters) {
  struct Case {
    std::int64_t end_ts;
    bool skip_deleted;
    std::vector<std::string> uidls;
  };
  // With end 500, skipping deleted letters leaves out just u4. Moving the end back to 200 leaves
  // only u1, and moving it on to 1000 brings in u5.
  const Case cases[] = {{500, true, {"u1", "u2", "u3"}},
                        {500, false, {"u1", "u2", "u3", "u4"}},
                        {200, true, {"u1"}},
                        {1000, true, {"u1", "u2", "u3", "u5"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end_ts);
    const Backup backup = full(c.end_ts, c.skip_deleted);
    ASSERT_TRUE(backup.status.ok()) << backup.status.error_message();
    EXPECT_EQ(backup.uidls, c.uidls);
    // The total counts the letters sent after filtering, not those stored: with end 200 it must be
    // 1.
    EXPECT_EQ(backup.total, static_cast<std::int64_t>(c.uidls.size()));
    // The index databases come in full whatever the end time is. The second has a zero byte in the
    // middle, so its length of 3 is given; as a plain C string it would stop after the first byte.
    EXPECT_EQ(backup.dbs, (std::vector<std::string>{"index one", std::string("\xff\x00\xfe", 3)}));
  }
  const Backup empty = full(500, true, "b@d.test");
  EXPECT_TRUE(empty.status.ok());
  // A known user without letters still gets a total message with 0, while an unknown user below is
  // an error.
  EXPECT_EQ(empty.total, 0);
  EXPECT_EQ(full(500, true, "nobody@d.test").status.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(MailboxTest, IncrementalBackupHonoursWindowUpdatesAndDeletions) {
  struct Case {
    std::int64_t start_ts, end_ts;
    bool not_send_update, skip_deleted;
    std::vector<std::string> uidls;
  };
  // The first three rows open the same window step by step: new letters only give u3, allowing
  // updates adds u2, and allowing deleted letters adds u4. u5 is missing up to 500 and again from
  // 600, so its time lies between the two, and the last row stays empty although both flags let
  // everything through.
  const Case cases[] = {{200, 500, true, true, {"u3"}},
                        {200, 500, false, true, {"u2", "u3"}},
                        {200, 500, false, false, {"u2", "u3", "u4"}},
                        {250, 1000, true, true, {"u5"}},
                        {600, 1000, false, false, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_ts) + "-" + std::to_string(c.end_ts));
    const Backup backup = incremental(c.start_ts, c.end_ts, c.not_send_update, c.skip_deleted);
    ASSERT_TRUE(backup.status.ok());
    EXPECT_EQ(backup.uidls, c.uidls);
  }
}

TEST_F(MailboxTest, CreateMailboxFolderChoosesItsOwnId) {
  backupserver::CreateMailboxFolderRequest request;
  request.set_token(token);
  request.set_email("a@d.test");
  // The id sent is only the caller's own. The server must choose another one, and the caller has
  // to use the id from the answer.
  request.set_id(10001);
  request.set_name("Restored");
  request.set_parent(-1);
  backupserver::CreateMailboxFolderResponse created;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(stub()->CreateMailboxFolder(&context, request, &created).ok());
  }
  EXPECT_NE(created.folderid(), 10001);
  request.set_id(10002);
  request.set_name("2024");
  // The parent is the id the server returned for the first folder; 10001 would name no folder
  // there.
  request.set_parent(created.folderid());
  backupserver::CreateMailboxFolderResponse child;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(stub()->CreateMailboxFolder(&context, request, &child).ok());
  }
  // The local copy keeps alive what find_user() points into, since folders below is a reference to
  // a part of it.
  const auto state = server().state();
  const auto& folders = state.find_user("a@d.test")->folders;
  ASSERT_EQ(folders.count(child.folderid()), 1u);
  EXPECT_EQ(folders.at(child.folderid()).parent, created.folderid());
  EXPECT_EQ(folders.at(child.folderid()).name, "2024");

  // No folder has this id, so creating a child under it must fail and not produce an orphan.
  request.set_parent(987654);
  grpc::ClientContext context;
  EXPECT_EQ(stub()->CreateMailboxFolder(&context, request, &child).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(MailboxTest, RestoreEmlStoresLetterInFolder) {
  // The clock is set before the restore because the stored letter must carry this time as its
  // changed_at.
  server().set_server_time(900);
  backupserver::RestoreEmlRequest request;
  request.set_token(token);
  request.set_email("b@d.test");
  request.set_folder_id(1);
  request.set_eml("Subject: hi\r\n\r\nbody");
  backupserver::RestoreResponse response;
  {
    grpc::ClientContext context;
    // The user exists but has no folder 1, so the letter is refused. The same request succeeds
    // below once only the address is changed.
    EXPECT_EQ(stub()->RestoreEml(&context, request, &response).error_code(), grpc::StatusCode::NOT_FOUND);
  }
  request.set_email("a@d.test");
  grpc::ClientContext context;
  ASSERT_TRUE(stub()->RestoreEml(&context, request, &response).ok());
  EXPECT_FALSE(response.result().empty());
  const auto state = server().state();
  const auto& letters = state.find_user("a@d.test")->letters;
  // The seed gives this user five letters, u1 to u5, so six means that exactly one was added.
  ASSERT_EQ(letters.size(), 6u);
  // The request carries no uidl, so the new letter can only be recognised by its content.
  const auto added = std::find_if(letters.begin(), letters.end(), [](const auto& entry) {
    return entry.second.content == "Subject: hi\r\n\r\nbody";
  });
  ASSERT_NE(added, letters.end());
  EXPECT_EQ(added->second.folder_id, 1);
  EXPECT_EQ(added->second.changed_at, 900);
}

TEST_F(MailboxTest, RestoreMailboxStoresLettersAndIndexDatabases) {
  auto stream_stub = stub();
  grpc::ClientContext context;
  auto stream = stream_stub->RestoreMailbox(&context);
  backupserver::RestoreMailboxRequest request;
  request.set_token(token);
  request.set_email("b@d.test");
  request.set_xindex_db("db-1");
  ASSERT_TRUE(stream->Write(request));
  ASSERT_TRUE(stream->Write(request));  // the same blob again is kept once
  // Token and address stay in the reused request; only the database is taken out, so that the next
  // messages carry letters alone.
  request.clear_xindex_db();
  for (const char* uidl : {"r1", "r2"}) {
    request.mutable_letter()->set_uidl(uidl);
    request.mutable_letter()->set_content(std::string("content of ") + uidl);
    // This user has no folder 7, yet the stream stores the letter under that id, unlike
    // RestoreEml, which answers NOT_FOUND for a missing folder.
    request.mutable_letter()->set_fldid(7);
    ASSERT_TRUE(stream->Write(request));
  }
  // Closing the writing side tells the server that no more requests follow; the answers are then
  // read to their end before Finish() gives the status.
  ASSERT_TRUE(stream->WritesDone());
  backupserver::RestoreResponse response;
  int responses = 0;
  while (stream->Read(&response)) ++responses;
  ASSERT_TRUE(stream->Finish().ok());
  // Each message written is answered once: two databases and two letters make four, although the
  // repeated database is stored only once.
  EXPECT_EQ(responses, 4);
  const auto state = server().state();
  const auto* user = state.find_user("b@d.test");
  EXPECT_EQ(user->xindex_dbs, std::vector<std::string>{"db-1"});
  ASSERT_EQ(user->letters.size(), 2u);
  EXPECT_EQ(user->letters.at("r2").content, "content of r2");
  EXPECT_EQ(user->letters.at("r2").folder_id, 7);
}

}  // namespace
}  // namespace fake_workmail_test
