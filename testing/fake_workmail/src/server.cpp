/*
 * Runs a gRPC server over TLS on a loopback port and keeps what its handlers share. A Call counts
 * itself as in flight, refreshes the knob file, picks its faults in begin() and writes its log
 * entry in end(). Log readers wait for calls in flight that are not held in a pause or in the
 * stream end hook. State, knobs, log, pauses and hook each have their own mutex, and Server mostly
 * passes its calls on to the core. Stopping must wake paused calls before it waits for the
 * handlers.
 */
#include <grpc/grpc.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "fake_workmail/test_certs.h"
#include "server_core.h"

namespace fake_workmail {

// ---------------------------------------------------------------------------------------------------
// Core

Server::Core::Core(State initial, Settings initial_settings)
    : state(std::move(initial)), settings(std::move(initial_settings)), clock(settings.server_time) {
  // Goes through set_knobs() so that the faults from the settings get their counters in active_.
  set_knobs(settings.knobs);
  if (!settings.request_log_file.empty()) {
    log_file_.open(settings.request_log_file, std::ios::app);
    if (!log_file_) throw std::runtime_error("cannot open the request log " + settings.request_log_file);
  }
}

// Each fault gets a fresh counter, so setting the knobs again restarts the counting. Calls still
// matching the old faults keep them alive through their shared pointers.
void Server::Core::set_knobs(Knobs knobs) {
  std::vector<std::shared_ptr<ActiveFault>> active;
  for (auto& knob : knobs.faults) active.push_back(std::make_shared<ActiveFault>(std::move(knob)));
  // Without this, knobs() would return the moved-from faults along with those of active_.
  knobs.faults.clear();
  std::lock_guard<std::mutex> lock(knob_mutex_);
  knobs_ = std::move(knobs);
  active_ = std::move(active);
}

// Unlike set_knobs(), leaves the counters of the faults already in force running.
void Server::Core::add_fault(FaultKnob knob) {
  auto active = std::make_shared<ActiveFault>(std::move(knob));
  std::lock_guard<std::mutex> lock(knob_mutex_);
  active_.push_back(std::move(active));
}

Knobs Server::Core::knobs() const {
  std::lock_guard<std::mutex> lock(knob_mutex_);
  Knobs copy = knobs_;
  for (const auto& active : active_) copy.faults.push_back(active->knob);
  return copy;
}

// Copies the pointers, not the faults: a call can match without the lock while all calls count in
// the same atomics.
std::vector<std::shared_ptr<ActiveFault>> Server::Core::faults() const {
  std::lock_guard<std::mutex> lock(knob_mutex_);
  return active_;
}

// Runs at the start of every call. The file mutex is held to the end, so of several calls that see
// a changed file only one applies it and letters are not added twice. The caller must not hold
// state_mutex, which may be locked below.
void Server::Core::refresh_knob_file() {
  if (settings.knob_file.empty()) return;
  std::lock_guard<std::mutex> lock(knob_file_mutex_);
  struct stat info {};
  if (::stat(settings.knob_file.c_str(), &info) != 0) return;  // keep what is in force
  const FileStamp stamp{info.st_dev, info.st_ino, info.st_size,
                        static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
  if (knob_file_stamp_ && *knob_file_stamp_ == stamp) return;
  // Stored before the file is parsed, so a bad file is reported once and not at every call until
  // it changes. The knobs in force then stay.
  knob_file_stamp_ = stamp;
  try {
    KnobFile file = knob_file_from_json(read_file(settings.knob_file));
    set_knobs(std::move(file.knobs));
    // Set before letters are added, since they are given the clock's value.
    if (file.server_time) clock = *file.server_time;
    if (file.clear_content || file.add_letters > 0) {
      std::lock_guard<std::mutex> state_lock(state_mutex);
      if (file.clear_content) clear_content(state);
      add_letters(state, file.add_letters, file.add_letter_size, clock);
    }
  } catch (const std::exception& error) {
    std::cerr << "fake_workmail_server: knob file " << settings.knob_file << " ignored: " << error.what()
              << std::endl;
  }
}

// Marks a call as held for the lifetime of the object, also when a hook throws. Waiters are
// notified on the way in as well, because a rising held_ can be what satisfies their condition.
class Server::Core::Hold {
 public:
  explicit Hold(Core& core) : core_(core) { change(true); }
  ~Hold() { change(false); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  void change(bool taken) {
    {
      std::lock_guard<std::mutex> lock(core_.log_mutex_);
      if (taken)
        ++core_.held_;
      else
        --core_.held_;
    }
    core_.log_cv_.notify_all();
  }
  Core& core_;
};

void Server::Core::call_started() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  ++in_flight_;
}

// Number, file line and list entry are made under one lock, so all three have the same order.
void Server::Core::record(RequestLogEntry entry) {
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    entry.seq = next_seq_++;
    if (log_file_.is_open()) log_file_ << to_json_line(entry) << std::endl;
    log_.push_back(std::move(entry));
    if (in_flight_ > 0) --in_flight_;
  }
  log_cv_.notify_all();
}

// The caller holds log_mutex_ through `lock`. With three calls in flight and one held, it waits
// until two have been recorded. The result of the wait is ignored: after ten seconds the caller
// goes on with what is there.
void Server::Core::wait_for_unheld_calls(std::unique_lock<std::mutex>& lock) const {
  log_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return in_flight_ <= held_; });
}

std::vector<RequestLogEntry> Server::Core::log() const {
  std::unique_lock<std::mutex> lock(log_mutex_);
  wait_for_unheld_calls(lock);
  return log_;
}

void Server::Core::clear_log() {
  std::unique_lock<std::mutex> lock(log_mutex_);
  wait_for_unheld_calls(lock);
  log_.clear();
}

void Server::Core::pause(std::uint64_t milliseconds) {
  // Declared before the lock, so it is released after it and log_mutex_ is not taken with
  // pause_mutex_ held on the way out.
  const Hold hold(*this);
  std::unique_lock<std::mutex> lock(pause_mutex_);
  ++paused_calls_;
  pause_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
  --paused_calls_;
}

std::size_t Server::Core::paused_calls() const {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  return paused_calls_;
}

// The flag stays set until the next start(), so a call that reaches pause() later returns at once
// too.
void Server::Core::wake_all() {
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    stopping_ = true;
  }
  pause_cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------------
// Call

Call::Call(Server::Core& core, std::string method) : core_(core) {
  core_.call_started();
  core_.refresh_knob_file();
  entry_.method = std::move(method);
}

// Makes sure an abandoned call is still recorded; otherwise in_flight_ would stay too high and log
// readers would run into their time limit.
Call::~Call() {
  if (!ended_) end(grpc::Status(grpc::StatusCode::INTERNAL, "call left without an answer"));
}

// A missing field counts as 0, so the first call gives "1". A field holding text that is not a
// number makes std::stoull throw.
void Call::count(const std::string& key) {
  std::string& value = entry_.fields[key];
  value = std::to_string((value.empty() ? 0 : std::stoull(value)) + 1);
}

// The order matters: faults are matched and delays served before the token is checked, so a call
// with a bad token still uses up a fault's count. Without a token token_ok is logged as false, but
// the call goes on.
grpc::Status Call::begin(const std::string* token) {
  for (const auto& fault : core_.faults()) {
    const FaultKnob& knob = fault->knob;
    if (knob.method != entry_.method || (!knob.user.empty() && knob.user != entry_.user)) continue;
    const std::uint64_t number = ++fault->matched;
    // With first_call 2 and calls 3 the fault acts on matching calls 2, 3 and 4; calls 0 means no
    // end.
    if (number < knob.first_call || (knob.calls != 0 && number >= knob.first_call + knob.calls)) continue;
    acting_.push_back(knob);
  }
  for (const auto& knob : acting_)
    if (knob.action == FaultAction::delay) core_.pause(knob.delay_ms);
  entry_.token_ok = token != nullptr && token_matches(*token);
  if (token != nullptr && !entry_.token_ok) return unauthenticated();
  if (const FaultKnob* fail = acting(FaultAction::fail)) return knob_status(*fail);
  return grpc::Status::OK;
}

const FaultKnob* Call::acting(FaultAction action) const {
  for (const auto& knob : acting_)
    if (knob.action == action) return &knob;
  return nullptr;
}

// Only the first end is logged; a later one just returns its status.
grpc::Status Call::end(const grpc::Status& status) {
  if (!ended_) {
    ended_ = true;
    entry_.code = static_cast<int>(status.error_code());
    core_.record(entry_);
  }
  return status;
}

grpc::Status unauthenticated() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid access token");
}

grpc::Status not_found(const std::string& what) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, what);
}

grpc::Status knob_status(const FaultKnob& knob) {
  return grpc::Status(static_cast<grpc::StatusCode>(knob.code), knob.code == 0 ? "" : knob.message);
}

// ---------------------------------------------------------------------------------------------------
// Server

Server::Server(State state, Settings settings)
    : core_(std::make_unique<Core>(std::move(state), std::move(settings))) {}

Server::~Server() {
  stop();
}

void Server::start(const std::string& key_pem, const std::string& cert_pem) {
  if (core_->server) throw std::runtime_error("the server runs already");
  core_->refresh_knob_file();  // what the knob file says holds from the start, dumps included
  {
    // Clears the flag left by an earlier stop(), which would cut every pause short.
    std::lock_guard<std::mutex> lock(core_->pause_mutex_);
    core_->stopping_ = false;
  }
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  // RegisterService() takes plain pointers, so the core owns the services while the server runs.
  // Those of an earlier run are dropped here.
  core_->services.clear();
  core_->services.push_back(make_mailbox_service(*core_));
  core_->services.push_back(make_calendar_service(*core_));
  core_->services.push_back(make_profiles_service(*core_));
  core_->services.push_back(make_personal_books_service(*core_));
  core_->services.push_back(make_common_books_service(*core_));
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port, which is written to `port` by BuildAndStart(). It
  // stays 0 if binding fails.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  // -1 lifts the size limit, as whole letters and databases travel in single messages.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  for (const auto& service : core_->services) builder.RegisterService(service.get());
  core_->server = builder.BuildAndStart();
  if (!core_->server || port == 0) {
    core_->server.reset();
    throw std::runtime_error("cannot listen on 127.0.0.1 (bad key or certificate?)");
  }
  core_->port = port;
}

int Server::port() const {
  return core_->port;
}

void Server::stop() {
  if (!core_->server) return;
  // Has to come first: the shutdown cancels calls, but a handler asleep in pause() does not
  // notice, and Wait() would last as long as its delay.
  core_->wake_all();
  core_->server->Shutdown(std::chrono::system_clock::now());
  core_->server->Wait();
  core_->server.reset();
  core_->port = 0;
}

void Server::set_server_time(std::int64_t value) {
  core_->clock = value;
}
std::int64_t Server::server_time() const {
  return core_->clock;
}

void Server::Core::set_stream_end_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(hook_mutex_);
  stream_end_hook_ = std::move(hook);
}

// The hook is copied and run without the mutex, so it may block or set another hook. Being held,
// its call does not keep a log reader waiting.
void Server::Core::run_stream_end_hook(const std::string& method) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    hook = stream_end_hook_;
  }
  if (!hook) return;
  const Hold hold(*this);
  hook(method);
}

void Server::set_stream_end_hook(std::function<void(const std::string& method)> hook) {
  core_->set_stream_end_hook(std::move(hook));
}

void Server::set_knobs(Knobs knobs) {
  core_->set_knobs(std::move(knobs));
}
void Server::add_fault(FaultKnob knob) {
  core_->add_fault(std::move(knob));
}
void Server::clear_faults() {
  Knobs knobs = core_->knobs();
  knobs.faults.clear();
  core_->set_knobs(std::move(knobs));
}
Knobs Server::knobs() const {
  return core_->knobs();
}

State Server::state() const {
  std::lock_guard<std::mutex> lock(core_->state_mutex);
  return core_->state;
}

void Server::set_state(State state) {
  std::lock_guard<std::mutex> lock(core_->state_mutex);
  core_->state = std::move(state);
}

// `change` runs with state_mutex held, so it must not call state(), set_state() or modify_state()
// on this server.
void Server::modify_state(const std::function<void(State&)>& change) {
  std::lock_guard<std::mutex> lock(core_->state_mutex);
  change(core_->state);
}

std::size_t Server::delayed_calls() const {
  return core_->paused_calls();
}

std::vector<RequestLogEntry> Server::request_log() const {
  return core_->log();
}

std::vector<RequestLogEntry> Server::request_log(const std::string& method) const {
  std::vector<RequestLogEntry> entries;
  for (auto& entry : core_->log())
    if (entry.method == method) entries.push_back(std::move(entry));
  return entries;
}

void Server::clear_request_log() {
  core_->clear_log();
}

void shut_down_grpc() {
  grpc_shutdown_blocking();
  // Looks up to 1000 times, 10 ms apart, so it gives up after about ten seconds.
  for (int i = 0; i < 1000 && grpc_is_initialized(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  grpc_init();  // waits for a clean-up still running in a thread of gRPC
  grpc_shutdown_blocking();
}

}  // namespace fake_workmail
