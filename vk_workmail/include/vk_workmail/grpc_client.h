#pragma once
// The module's handle on the VK WorkMail backup service for what is not the business of one entity
// handler: constructing it opens the TLS channel of the operation and stores it in the shared context.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vk_workmail/context.h"

namespace vk_workmail {

// The service's answer to GetVersion.
struct Version {
  std::string version;
  std::string commit_hash;
  std::string protocol_version;
};

class GrpcClient {
 public:
  // Opens the channel (TLS, the server verified against the default roots) and stores it in the
  // context. Throws when the context already has a channel.
  explicit GrpcClient(std::shared_ptr<Context> context);

  // Runs the context's operation on the domain (domain.h); logs a failure and throws it on.
  void run();
  Version version();
  // The service's current time from the "x-server-time" metadata of a GetVersion reply.
  std::optional<long int> timestamp();
  // The mail domains in the order the service sent them.
  std::vector<std::string> domains();

 private:
  std::shared_ptr<Context> context;
};

// Writes the connection settings (the token left out) as four Info lines.
void print_connection_settings(const ConnectionSettings& settings);

}  // namespace vk_workmail
