#pragma once
// The client context of one call to the service that a termination can end: it is registered with the
// operation's Context for exactly the life of the call, so that Context::cancel_calls() cancels it in
// flight, and a call begun after that fails at once with CANCELLED. Used like grpc::ClientContext:
//   CallContext client_context(*operation_context);
//   auto reader = stub->FullBackup(&client_context, request);
#include <grpcpp/client_context.h>

#include "vk_workmail/context.h"

namespace vk_workmail {

class CallContext : public grpc::ClientContext {
 public:
  explicit CallContext(Context& context) : context_(context) { context_.register_call(*this); }
  // Runs before the base destructor releases the call, so that it is never cancelled once gone.
  ~CallContext() { context_.unregister_call(*this); }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

 private:
  Context& context_;
};

}  // namespace vk_workmail
