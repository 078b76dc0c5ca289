#pragma once
// A Context connected to a stand-in service over TLS, with a data tree in a temporary directory, for
// the tests of the entity handlers.
#include <grpcpp/grpcpp.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "fake_workmail/server.h"
#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "test_support/tls_support.h"
#include "vk_workmail/context.h"
#include "vk_workmail/user_context.h"

namespace test_support {

inline constexpr const char* service_token = "test-token";

// The address is given as such, so that no resolver thread takes part; the certificate is checked
// against "localhost".
inline std::shared_ptr<grpc::Channel> loopback_channel(const fake_workmail::Server& server) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = TlsEnvironment::trusted().ca_pem;
  grpc::ChannelArguments arguments;
  arguments.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(server.port()),
                                   grpc::SslCredentials(options), arguments);
}

// A started service on `state` and a Context on it whose data tree is a temporary directory.
class HandlerEnvironment {
 public:
  explicit HandlerEnvironment(fake_workmail::State state, const std::string& token = service_token)
      : server(start_service(std::move(state))) {
    vk_workmail::ConnectionSettings settings;
    settings.token = token;
    settings.url = "unused";
    context = std::make_shared<vk_workmail::Context>(settings);
    context->set_channel(loopback_channel(*server));
    context->set_serializing_path(tree.path());
    context->set_operation(vk_workmail::full_backup);
    context->set_domain("d.test");
    context->set_end_ts(1000);
  }

  // A user context whose directory "users/<email>" exists.
  std::shared_ptr<vk_workmail::UserContext> user(const std::string& email, bool make_directory = true) {
    backupserver::User record;
    record.set_email(email);
    auto user_context = std::make_shared<vk_workmail::UserContext>(context, record);
    user_context->set_user_directory(boost::filesystem::path(tree.path()) / "users" / email);
    if (make_directory) boost::filesystem::create_directories(user_context->get_user_directory());
    return user_context;
  }

  TempDir tree;
  std::unique_ptr<fake_workmail::Server> server;
  std::shared_ptr<vk_workmail::Context> context;
};

// Lets Debug1 lines through to a LogCapture made before (which restores the mask it found).
inline void show_debug1_lines() {
  ts_log_state::set_log_level_mask(TsLogLvl::Debug1Mask);
}

// One domain "d.test" with the given users, none of them with content.
inline fake_workmail::State domain_with_users(const std::vector<std::string>& emails) {
  fake_workmail::State state;
  fake_workmail::Domain domain;
  domain.name = "d.test";
  for (const auto& email : emails) {
    fake_workmail::User user;
    user.email = email;
    domain.users.push_back(user);
  }
  state.domains.push_back(domain);
  return state;
}

}  // namespace test_support
