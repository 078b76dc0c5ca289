#include "vk_workmail/grpc_client.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <stdexcept>
#include <string>

#include "proto/backup.grpc.pb.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/call_context.h"
#include "vk_workmail/handler_status.h"

namespace vk_workmail {

namespace {

const char* const version_signature = "vk_workmail::Version vk_workmail::GrpcClient::version()";
const char* const timestamp_signature = "std::optional<long int> vk_workmail::GrpcClient::timestamp()";
const char* const domains_signature =
    "std::vector<std::__cxx11::basic_string<char> > vk_workmail::GrpcClient::domains()";

constexpr const char* server_time_key = "x-server-time";

std::shared_ptr<grpc::Channel> open_channel(const ConnectionSettings& settings) {
  // gRPC locks with Abseil's mutexes, and the distribution builds Abseil with its debugging check for
  // lock-order cycles compiled in and on: every lock, unlock, creation and destruction of one of
  // gRPC's mutexes then also updates a graph of all of them under one process-wide lock (6 % of the
  // instructions of a backup of many small mailboxes). It is a debugging aid for gRPC's own locking
  // (a cycle it finds aborts the process); the module runs with it off, as a build of Abseil without
  // assertions does.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  grpc::ChannelArguments arguments;
  arguments.SetMaxSendMessageSize(settings.max_send_message_size());
  arguments.SetMaxReceiveMessageSize(settings.max_message_size);
  arguments.SetInt("grpc.keepalive_time_ms", settings.keepalive_time_ms);
  arguments.SetInt("grpc.keepalive_timeout_ms", settings.keepalive_timeout_ms);
  arguments.SetInt("grpc.keepalive_permit_without_calls", 1);
  arguments.SetInt("grpc.http2.max_pings_without_data", 0);
  // Default options: the server certificate and its host name are verified against the library's
  // default roots; nothing here may turn that off.
  grpc::experimental::TlsChannelCredentialsOptions options;
  auto credentials = grpc::experimental::TlsCredentials(options);
  if (!credentials) throw std::runtime_error("can't create TLS channel credentials");
  return grpc::CreateCustomChannel(settings.url, credentials, arguments);
}

// GetVersion on the context's stub; the status is checked and logged with the caller's signature.
backupserver::VersionResponse request_version(const std::shared_ptr<Context>& context,
                                              grpc::ClientContext& client_context, const char* signature) {
  if (!context) throw std::invalid_argument("context is empty");
  auto stub = context->get_stub<backupserver::BackupMailbox>();
  backupserver::Empty request;
  backupserver::VersionResponse response;
  // The version line says "message:" with two blanks after it.
  check_call(stub->GetVersion(&client_context, request, &response),
             {signature, ": Version requesting failed ", "version requesting failed",
              "with code: ", ", message:  "});
  return response;
}

}  // namespace

GrpcClient::GrpcClient(std::shared_ptr<Context> value) : context(std::move(value)) {
  if (!context) throw std::invalid_argument("context is empty");
  if (context->get_channel())
    throw std::runtime_error("there is already a connected client with the same context");
  context->set_channel(open_channel(context->get_connection_settings()));
}

Version GrpcClient::version() {
  CallContext client_context(*context);
  const auto response = request_version(context, client_context, version_signature);
  return Version{response.version(), response.commit_hash(), response.protocol_version()};
}

std::optional<long int> GrpcClient::timestamp() {
  // Asked while a backup is being prepared: a termination cancels it.
  CallContext client_context(*context);
  request_version(context, client_context, timestamp_signature);
  const auto& metadata = client_context.GetServerInitialMetadata();
  const auto found = metadata.find(server_time_key);
  if (found == metadata.end()) {
    TsLog(TsLogLvl::Error) << timestamp_signature << ": Can't find timestamp from meta data" << std::endl;
    return std::nullopt;
  }
  try {
    return std::stoll(std::string(found->second.data(), found->second.size()), nullptr, 10);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << timestamp_signature << e.what() << std::endl;
    return std::nullopt;
  }
}

std::vector<std::string> GrpcClient::domains() {
  if (!context) throw std::invalid_argument("context is empty");
  auto stub = context->get_stub<backupserver::BackupMailbox>();
  grpc::ClientContext client_context;
  backupserver::DomainsRequest request;
  request.set_token(context->get_token());
  auto reader = stub->Domains(&client_context, request);
  std::vector<std::string> result;
  backupserver::DomainsResponse response;
  while (reader->Read(&response)) result.push_back(response.domain());
  check_call(reader->Finish(),
             {domains_signature, ": Domains stream reading failed ", "Domains streams failed"});
  return result;
}

void print_connection_settings(const ConnectionSettings& settings) {
  TsLog(TsLogLvl::Info) << "Address WorkMail backup services: " << quote(settings.url) << std::endl;
  TsLog(TsLogLvl::Info) << "Maximum receive and send grpc message size (bytes): "
                        << quote(std::to_string(settings.max_message_size)) << std::endl;
  TsLog(TsLogLvl::Info) << "Keepalive ping sending interval (milliseconds): "
                        << quote(std::to_string(settings.keepalive_time_ms)) << std::endl;
  TsLog(TsLogLvl::Info) << "Timeout for waiting for a response to a keepalive ping (milliseconds): "
                        << quote(std::to_string(settings.keepalive_timeout_ms)) << std::endl;
}

}  // namespace vk_workmail
