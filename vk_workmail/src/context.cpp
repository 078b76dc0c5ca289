#include "vk_workmail/context.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <limits>

#include "vk_workmail/domain.h"

namespace vk_workmail {

namespace {

// What a restore request carries besides the largest message that a backup receives: the token, the
// e-mail and the request's own framing (a letter of max_message_size bytes goes back inside a request
// with those). The service applies its own limit to what it receives.
constexpr int request_fields_room = 64 * 1024;

}  // namespace

int ConnectionSettings::max_send_message_size() const {
  if (max_message_size < 0) return max_message_size;
  return max_message_size > std::numeric_limits<int>::max() - request_fields_room
             ? std::numeric_limits<int>::max()
             : max_message_size + request_fields_room;
}

Context::Context(ConnectionSettings value)
    : settings(std::move(value)), walk_state(std::make_unique<DomainWalkState>()) {}

Context::~Context() = default;

void Context::register_call(grpc::ClientContext& call) {
  std::lock_guard<std::mutex> lock(calls_mutex);
  if (calls_cancelled) {
    // Cancelled before it starts: the call ends with CANCELLED as soon as it is made.
    call.TryCancel();
    return;
  }
  calls.push_back(&call);
}

void Context::unregister_call(grpc::ClientContext& call) {
  std::lock_guard<std::mutex> lock(calls_mutex);
  const auto found = std::find(calls.begin(), calls.end(), &call);
  if (found != calls.end()) calls.erase(found);
}

void Context::cancel_calls() {
  std::lock_guard<std::mutex> lock(calls_mutex);
  calls_cancelled = true;
  // Each call is still alive: its CallContext unregisters it under this lock before it goes.
  for (grpc::ClientContext* call : calls) call->TryCancel();
  calls.clear();
}

}  // namespace vk_workmail
