#pragma once
// The shared state of one WorkMail operation: connection settings, the mail domain, the data tree and
// catalogue directories, the channel to the backup service, the operation with its time window, the
// restore parameters, the worker count, the e-mail range, the batch settings and the user-failed flag;
// besides, what the domain walk keeps from one batch to the next and the service calls in flight, which a
// termination cancels.
#include <atomic>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace vk_workmail {

struct DomainWalkState;

// Connection to the VK WorkMail backup service.
struct ConnectionSettings {
  std::string token;                // access token, put into every request
  std::string url;                  // gRPC target of the backup service
  int max_message_size = -1;        // maximum receive message size, bytes (-1: not given); sends get
                                    // 64 KiB more for a request's fields beside a received message
  int keepalive_time_ms = 10000;    // keepalive ping interval
  int keepalive_timeout_ms = 5000;  // keepalive ping time-out

  // The largest request sent: max_message_size and room for the request's fields beside a message that
  // filled a received one; -1 (unlimited) when max_message_size is not given.
  int max_send_message_size() const;
};

// The operation of one run; stored and written as a plain int.
enum EOperation : int {
  not_set = 0,
  full_backup = 1,
  full_restore = 2,
  incremental_backup = 3,
  granular_restore = 4,
};

// Where a restore deploys its data.
enum EDeploymentScenario : int {
  full_replacement = 0,
  mailbox_replacement_original_user = 1,
  mailbox_replacement_specified_user = 2,
  mailbox_extension_specified_folder = 3,
};

// What a restore pushes back and where.
struct RestoreParameters {
  bool restore_profiles = true;
  bool restore_mailboxes = true;
  bool restore_calendars = true;
  bool restore_personal_ab = true;
  bool restore_common_ab = true;
  EDeploymentScenario scenario = full_replacement;
  std::string another_user_email;
  std::string catalog_for_letters;  // destination folder path, folder names joined by slashes
};

// The part of a restored data tree that a restore deploys: what the restore planning had the transfer
// agent fetch for this run. The restore directory may hold more (what an earlier run of the same record
// fetched, the content of a directory restored into with -i); none of it is pushed.
struct RestoreSelection {
  // The user directories to walk, by e-mail (each one path component), in walking order. Unset: every
  // user directory of the tree, for a backup whose users list cannot be read.
  std::optional<std::vector<std::string>> users;
  // Unset: every letter file of a walked user's letters directory. Set: only the files of these names,
  // for a restore of chosen letters.
  std::optional<std::set<std::string>> letters;
};

// Batch settings of the domain walk.
struct IterativeBackupSettings {
  bool enabled = false;       // batches on
  bool finished = false;      // the last users have been queued
  int64_t users_count = 100;  // users per batch
};

class Context {
 public:
  explicit Context(ConnectionSettings settings);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const ConnectionSettings& get_connection_settings() const { return settings; }
  const std::string& get_token() const { return settings.token; }

  const std::string& get_domain() const { return domain; }
  void set_domain(const std::string& value) { domain = value; }

  const boost::filesystem::path& get_serializing_path() const { return serializing_path; }
  void set_serializing_path(const boost::filesystem::path& value) { serializing_path = value; }

  const boost::filesystem::path& get_meta_info_directory() const { return meta_info_directory; }
  void set_meta_info_directory(const boost::filesystem::path& value) { meta_info_directory = value; }

  const boost::filesystem::path& get_previous_meta_info_directory() const {
    return previous_meta_info_directory;
  }
  void set_previous_meta_info_directory(const boost::filesystem::path& value) {
    previous_meta_info_directory = value;
  }

  std::shared_ptr<grpc::Channel> get_channel() const { return channel; }
  void set_channel(std::shared_ptr<grpc::Channel> value) {
    channel = std::move(value);
    const std::lock_guard<std::mutex> lock(stubs_mutex);
    stubs.clear();
  }
  // The stub of Service on the channel, made at its first use and shared by every call after it: making
  // a stub registers each method of the service on the channel under the channel's lock. Stubs are safe
  // to call from any number of threads.
  template <class Service>
  std::shared_ptr<typename Service::Stub> get_stub() const {
    const std::lock_guard<std::mutex> lock(stubs_mutex);
    std::shared_ptr<void>& stub = stubs[std::type_index(typeid(Service))];
    if (!stub) stub = std::shared_ptr<typename Service::Stub>(Service::NewStub(channel));
    return std::static_pointer_cast<typename Service::Stub>(stub);
  }

  EOperation get_operation() const { return operation; }
  void set_operation(EOperation value) { operation = value; }

  int64_t get_end_ts() const { return end_ts; }
  void set_end_ts(int64_t value) { end_ts = value; }

  int64_t get_start_ts() const { return start_ts; }
  void set_start_ts(int64_t value) { start_ts = value; }

  const RestoreParameters& get_restore_parameters() const { return restore_parameters; }
  void set_restore_parameters(const RestoreParameters& value) { restore_parameters = value; }

  const RestoreSelection& get_restore_selection() const { return restore_selection; }
  void set_restore_selection(RestoreSelection value) { restore_selection = std::move(value); }

  int get_threads_number() const { return threads_number; }
  void set_threads_number(int value) { threads_number = value; }

  const std::pair<std::string, std::string>& get_bounds() const { return bounds; }
  void set_bounds(const std::pair<std::string, std::string>& value) { bounds = value; }

  const IterativeBackupSettings& get_iterative_settings() const { return iterative_settings; }
  void set_iterative_settings(const IterativeBackupSettings& value) { iterative_settings = value; }

  bool get_user_failed() const { return user_failed.load(std::memory_order_seq_cst); }
  void set_user_failed(bool value) { user_failed.store(value, std::memory_order_seq_cst); }

  // What the domain walk keeps for the whole process (domain.h): the batches of one backup are walks
  // on the same context, each going on where the previous one stopped.
  DomainWalkState& get_walk_state() { return *walk_state; }

  // Calls to the service in flight. A CallContext (call_context.h) is registered for the life of its
  // call; cancel_calls() cancels every registered call and, from then on, each new one as it is
  // registered. Cancelling cannot be undone. Any thread may call these.
  void register_call(grpc::ClientContext& call);
  void unregister_call(grpc::ClientContext& call);
  void cancel_calls();
  bool are_calls_cancelled() const { return calls_cancelled.load(); }

 private:
  ConnectionSettings settings;
  std::string domain;
  boost::filesystem::path serializing_path;
  boost::filesystem::path meta_info_directory;
  boost::filesystem::path previous_meta_info_directory;
  std::shared_ptr<grpc::Channel> channel;
  mutable std::mutex stubs_mutex;  // guards stubs
  mutable std::unordered_map<std::type_index, std::shared_ptr<void>> stubs;
  EOperation operation = not_set;
  int64_t end_ts = 0;
  int64_t start_ts = 0;
  RestoreParameters restore_parameters;
  RestoreSelection restore_selection;
  int threads_number = 1;
  std::pair<std::string, std::string> bounds;
  IterativeBackupSettings iterative_settings;
  std::atomic<bool> user_failed{false};
  std::unique_ptr<DomainWalkState> walk_state;
  std::mutex calls_mutex;  // guards calls and the change of calls_cancelled
  std::vector<grpc::ClientContext*> calls;
  std::atomic<bool> calls_cancelled{false};
};

}  // namespace vk_workmail
