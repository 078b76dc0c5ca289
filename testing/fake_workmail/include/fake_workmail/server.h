// The stand-in VK WorkMail backup service: the five gRPC services over TLS on 127.0.0.1, with a port the
// system chooses, serving a State from memory.
//
// In a test:
//   fake_workmail::TestCertificates certs = fake_workmail::make_test_certificates(dir);
//   fake_workmail::Server server(fake_workmail::state_from_json(seed));
//   server.start(certs.server_key_pem, certs.server_cert_pem);
//   // target "localhost:" + std::to_string(server.port()), trusted roots certs.ca_pem
//   server.set_server_time(500);
//   server.add_fault({"BackupMailbox/FullBackup", "a@d", fake_workmail::FaultAction::status_after, 2});
//   ... calls ...
//   server.request_log(); server.state(); fake_workmail::state_to_json(server.state());
//   server.stop();  // also done by the destructor
//
// Every request except GetVersion carries the access token; a token other than the configured one ends
// the call with UNAUTHENTICATED. The lists and dumps that a caller takes as empty on NOT_FOUND
// (Profiles/List, PersonalBooks/List, BackupCalendarV1/UserList, BackupCalendarV1/DumpEvents,
// CommonBooks/Dump) end with NOT_FOUND when they have nothing to send, and so do those also in
// Profiles/Dump, PersonalBooks/Dump and CommonBooks/List. Calls about an unknown user end with NOT_FOUND.
// The lists that name no domain (Profiles/List, PersonalBooks/List, UserList) cover every domain.
//
// Restores store what they receive: letters and events keyed by uidl and uid, the index databases of one
// RestoreMailbox stream (each distinct blob once) replacing the user's list, restore times taken from
// the clock. So state_to_json(state, DumpMode::content) after clear_content and a restore equals the one
// taken before the backup. CreateMailboxFolder picks an id above 700000 and above every existing id.
// A test that runs the program instead trusts certs.ca_cert_path (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_workmail/knobs.h"
#include "fake_workmail/request_log.h"
#include "fake_workmail/state.h"

namespace fake_workmail {

struct Settings {
  std::string token = "test-token";
  std::string version = "3.12.1";
  std::string commit_hash = "0000000";
  std::string protocol_version = "1";
  std::int64_t server_time = 1700000000;
  Knobs knobs;
  std::string knob_file;         // re-read before each call when it changed; empty: none
  std::string request_log_file;  // each entry appended as a JSON line; empty: none
};

class Server {
 public:
  explicit Server(State state, Settings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 with a port the system picks; throws std::runtime_error when it cannot.
  void start(const std::string& key_pem, const std::string& cert_pem);
  int port() const;
  void stop();

  void set_server_time(std::int64_t value);
  std::int64_t server_time() const;

  void set_knobs(Knobs knobs);  // replaces all knobs; their call counts start again
  void add_fault(FaultKnob knob);
  void clear_faults();
  Knobs knobs() const;

  State state() const;
  void set_state(State state);
  void modify_state(const std::function<void(State&)>& change);

  // In-process only: called on the service's thread when a server stream of the method "<Service>/<Method>"
  // has sent its last response, before its status; a test may hold the stream open there until the
  // client shows what it did with the responses (by its files, not by time). Empty: none.
  void set_stream_end_hook(std::function<void(const std::string& method)> hook);

  // The calls that a delay knob holds now, before their answer: a test waits for a held call by it.
  std::size_t delayed_calls() const;

  // A call is logged when it ends; one that ends because its client went away may end after the client
  // returned. So these first wait (up to ten seconds) until every call in flight has ended, except the
  // calls a delay knob or the stream end hook holds.
  std::vector<RequestLogEntry> request_log() const;
  std::vector<RequestLogEntry> request_log(const std::string& method) const;
  void clear_request_log();

  class Core;

 private:
  std::unique_ptr<Core> core_;
};

// For a process that called grpc_init() at its start: drops that reference once the objects that gRPC
// releases in its own threads are gone (waiting up to ten seconds), and takes the library down in the
// calling thread, which joins gRPC's threads. Without it a process may end while gRPC still cleans up,
// and the leak check at exit reports that thread's OpenSSL state.
void shut_down_grpc();

}  // namespace fake_workmail
