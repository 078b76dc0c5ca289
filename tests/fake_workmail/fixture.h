// Shared set-up of the stand-in service tests: certificates made once per test binary, a server on a
// small seeded state, and channels that trust the test authority.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_workmail/server.h"
#include "fake_workmail/test_certs.h"

namespace fake_workmail_test {

inline const char* const token = "secret-token-42";

// Domain d.test: a@d.test with folders, letters, index databases, profile, book and calendars;
// b@d.test with nothing; two common contacts. Domain e.test: c@e.test with a profile only.
inline const char* const seed_json = R"({"domains": [
 {"name": "d.test",
  "users": [
   {"Email": "a@d.test", "RealName": "A", "Shared": false,
    "folders": [{"id": 1, "system": true, "type": "inbox", "name": "INBOX", "parent": -1},
                {"id": 2, "name": "Archive", "type": "user"},
                {"id": 3, "name": "2023", "type": "user", "parent": 2}],
    "letters": [{"uidl": "u1", "content": "letter one", "folder_id": 1, "created_at": 100, "changed_at": 100},
                {"uidl": "u2", "content": "letter two", "folder_id": 3, "created_at": 100, "changed_at": 300},
                {"uidl": "u3", "content_b64": "AAEC/w==", "folder_id": 1, "created_at": 250, "changed_at": 250},
                {"uidl": "u4", "content": "gone", "folder_id": 1, "created_at": 100, "changed_at": 260,
                 "deleted": true},
                {"uidl": "u5", "content": "late", "folder_id": 2, "created_at": 600, "changed_at": 600}],
    "xindex_dbs": [{"db": "index one"}, {"db_b64": "/wD+"}],
    "profile": {"meta": "profile-a", "updated_at": 200},
    "book": {"meta": "book-a", "updated_at": 150},
    "calendar_user": {"name": "A", "meta": "cal-user-a", "updated_at": 120, "calendars": ["c1", "c2"]},
    "calendars": [{"uid": "c1", "title": "Work", "meta": "m1", "updated_at": 110, "is_default": true,
                   "shares": [{"email": "b@d.test", "meta": "read"}], "part": {"number": 1, "count": 1},
                   "events": [{"uid": "e1", "title": "one", "meta": "ev1", "updated_at": 100},
                              {"uid": "e2", "title": "two", "updated_at": 300, "operation": 2}]},
                  {"uid": "c2", "title": "Home", "updated_at": 130}]},
   {"Email": "b@d.test", "RealName": "B", "Shared": true}],
  "contacts": [{"email": "x@d.test", "meta": "vcard-x", "updated_at": 100},
               {"email": "y@d.test", "meta": "vcard-y", "updated_at": 300}]},
 {"name": "e.test",
  "users": [{"Email": "c@e.test", "RealName": "C", "profile": {"meta": "profile-c", "updated_at": 50}}]}
]})";

// Certificates shared by every test of the binary, made on first use.
const fake_workmail::TestCertificates& certificates();
const fake_workmail::TestCertificates& untrusted_certificates();  // another authority
const std::string& scratch_directory();

std::shared_ptr<grpc::Channel> channel_to(int port, const std::string& root_pem,
                                          const std::string& host = "localhost");

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(fake_workmail::Settings{}); }

  // Restarts the server with other settings (the token is always `token`).
  void start(fake_workmail::Settings settings) {
    server_.reset();
    settings.token = token;
    server_ = std::make_unique<fake_workmail::Server>(fake_workmail::state_from_json(seed_json), settings);
    server_->start(certificates().server_key_pem, certificates().server_cert_pem);
    channel_ = channel_to(server_->port(), certificates().ca_pem);
  }

  fake_workmail::Server& server() { return *server_; }
  std::shared_ptr<grpc::Channel> channel() { return channel_; }

  std::unique_ptr<fake_workmail::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Reads a whole server stream; returns its status.
template <class Response, class Reader>
grpc::Status read_all(Reader&& reader, std::vector<Response>& out) {
  Response response;
  while (reader->Read(&response)) out.push_back(response);
  return reader->Finish();
}

}  // namespace fake_workmail_test
