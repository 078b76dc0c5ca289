// Shared inside the stand-in service: the core that holds the state, the clock, the knobs and the
// request log, and the per-call helper that every method handler goes through.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>

#include "fake_workmail/server.h"

namespace fake_workmail {

struct ActiveFault {
  explicit ActiveFault(FaultKnob k) : knob(std::move(k)) {}
  FaultKnob knob;
  std::atomic<std::uint64_t> matched{0};
};

class Server::Core {
 public:
  Core(State initial, Settings initial_settings);

  // Guards `state`; handlers copy what they send while holding it and stream without it.
  mutable std::mutex state_mutex;
  State state;

  const Settings settings;
  std::atomic<std::int64_t> clock;
  std::atomic<std::uint64_t> generated_names{0};

  void set_knobs(Knobs knobs);
  void add_fault(FaultKnob knob);
  Knobs knobs() const;
  std::vector<std::shared_ptr<ActiveFault>> faults() const;
  // Re-reads the knob file when it changed since the last look.
  void refresh_knob_file();

  // A call is in flight from its Call's construction until record(). A call that stops when its client
  // goes away is logged only after the client saw its end, so log() first waits (up to ten seconds) for
  // the calls in flight that nothing holds: those in pause() and in the stream end hook are held.
  void call_started();
  void record(RequestLogEntry entry);
  std::vector<RequestLogEntry> log() const;
  void clear_log();  // waits the same way, so a call that ends late is not logged after it

  void set_stream_end_hook(std::function<void(const std::string&)> hook);
  void run_stream_end_hook(const std::string& method);

  // Waits up to `milliseconds`; returns early when the server stops.
  void pause(std::uint64_t milliseconds);
  // The calls waiting in pause() now.
  std::size_t paused_calls() const;
  void wake_all();

  std::unique_ptr<grpc::Server> server;
  std::vector<std::unique_ptr<grpc::Service>> services;
  int port = 0;

 private:
  mutable std::mutex knob_mutex_;
  Knobs knobs_;  // `faults` of it is kept in active_ instead
  std::vector<std::shared_ptr<ActiveFault>> active_;

  std::mutex knob_file_mutex_;
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    long long modified_ns = -1;
    bool operator==(const FileStamp& other) const {
      return device == other.device && inode == other.inode && size == other.size &&
             modified_ns == other.modified_ns;
    }
  };
  std::optional<FileStamp> knob_file_stamp_;

  std::mutex hook_mutex_;
  std::function<void(const std::string&)> stream_end_hook_;

  // Counts calls in and out of a hold; log() waits for the calls in flight that are not held.
  class Hold;
  void wait_for_unheld_calls(std::unique_lock<std::mutex>& lock) const;

  mutable std::mutex log_mutex_;
  mutable std::condition_variable log_cv_;
  std::vector<RequestLogEntry> log_;
  std::uint64_t next_seq_ = 1;
  std::size_t in_flight_ = 0;
  std::size_t held_ = 0;
  std::ofstream log_file_;

  mutable std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
  bool stopping_ = false;
  std::size_t paused_calls_ = 0;

  friend class Server;
};

// One call in flight: matches the fault knobs, checks the token, and logs the call when it ends.
class Call {
 public:
  Call(Server::Core& core, std::string method);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

  void set_user(const std::string& user) { entry_.user = user; }
  std::string& field(const std::string& key) { return entry_.fields[key]; }
  void count(const std::string& key);  // adds one to a numeric field
  const std::string& method() const { return entry_.method; }

  // Applies delays and "fail" knobs and checks the token (none for a call without one). OK: go on.
  grpc::Status begin(const std::string* token);
  // The same for a call about one user: the user and the logged "email" become `email`.
  grpc::Status begin_for(const std::string& email, const std::string& token) {
    set_user(email);
    field("email") = email;
    return begin(&token);
  }
  bool token_matches(const std::string& token) const { return token == core_.settings.token; }
  // The first knob of the call with this action, or null.
  const FaultKnob* acting(FaultAction action) const;
  grpc::Status end(const grpc::Status& status);

  Server::Core& core() { return core_; }

 private:
  Server::Core& core_;
  RequestLogEntry entry_;
  std::vector<FaultKnob> acting_;
  bool ended_ = false;
};

grpc::Status unauthenticated();
grpc::Status not_found(const std::string& what);
grpc::Status knob_status(const FaultKnob& knob);

// Sends `items` on a server stream, honouring the call's empty_response and status_after knobs; an
// empty answer ends with NOT_FOUND when `not_found_when_empty`.
template <class Response>
grpc::Status send_stream(Call& call, grpc::ServerWriter<Response>* writer, std::vector<Response> items,
                         bool not_found_when_empty) {
  if (const FaultKnob* empty = call.acting(FaultAction::empty_response)) {
    const auto at = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(empty->k, items.size()));
    items.insert(items.begin() + at, Response());
  }
  const FaultKnob* stop = call.acting(FaultAction::status_after);
  const FaultKnob* stall = call.acting(FaultAction::delay_after);
  bool stalled = false;
  std::uint64_t sent = 0;
  for (const auto& item : items) {
    if (stall != nullptr && stall->k == sent) {
      call.core().pause(stall->delay_ms);
      stalled = true;
    }
    if (stop != nullptr && stop->k == sent) break;
    if (!writer->Write(item)) {
      call.field("responses") = std::to_string(sent);
      return call.end(grpc::Status(grpc::StatusCode::CANCELLED, "client went away"));
    }
    ++sent;
  }
  if (stall != nullptr && !stalled) call.core().pause(stall->delay_ms);
  call.field("responses") = std::to_string(sent);
  call.core().run_stream_end_hook(call.method());
  if (stop != nullptr) return call.end(knob_status(*stop));
  if (items.empty() && not_found_when_empty) return call.end(not_found("nothing to send"));
  return call.end(grpc::Status::OK);
}

// Reads a client or bidirectional stream: `handle` gets each request and returns a status (not OK:
// the call ends with it). The call's user is `user_of(first request)`; the token of every request is
// checked; the refuse_writes_after knob ends the call after that many requests were handled.
template <class Request, class Reader, class UserOf, class Handle>
grpc::Status read_stream(Call& call, Reader* reader, UserOf user_of, Handle handle) {
  Request request;
  if (!reader->Read(&request)) {
    call.field("requests") = "0";
    grpc::Status status = call.begin(nullptr);
    return call.end(status);
  }
  call.set_user(user_of(request));
  grpc::Status status = call.begin(&request.token());
  if (!status.ok()) return call.end(status);
  const FaultKnob* refuse = call.acting(FaultAction::refuse_writes_after);
  std::uint64_t handled = 0;
  do {
    if (refuse != nullptr && refuse->k == handled) return call.end(knob_status(*refuse));
    if (!call.token_matches(request.token())) return call.end(unauthenticated());
    ++handled;
    call.field("requests") = std::to_string(handled);
    status = handle(request);
    if (!status.ok()) return call.end(status);
  } while (reader->Read(&request));
  return call.end(grpc::Status::OK);
}

std::unique_ptr<grpc::Service> make_mailbox_service(Server::Core& core);
std::unique_ptr<grpc::Service> make_calendar_service(Server::Core& core);
std::unique_ptr<grpc::Service> make_profiles_service(Server::Core& core);
std::unique_ptr<grpc::Service> make_personal_books_service(Server::Core& core);
std::unique_ptr<grpc::Service> make_common_books_service(Server::Core& core);

}  // namespace fake_workmail
