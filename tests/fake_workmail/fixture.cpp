#include "fixture.h"

#include <grpc/grpc.h>

#include "test_support/files.h"

namespace fake_workmail_test {

namespace {
// The run holds a reference to gRPC so that it is taken down in this thread at the end.
class GrpcLifetime : public ::testing::Environment {
 public:
  void SetUp() override { grpc_init(); }
  void TearDown() override { fake_workmail::shut_down_grpc(); }
};
::testing::Environment* const grpc_lifetime = ::testing::AddGlobalTestEnvironment(new GrpcLifetime);
}  // namespace

const std::string& scratch_directory() {
  static const test_support::TempDir directory("fake-workmail");
  return directory.path();
}

const fake_workmail::TestCertificates& certificates() {
  static const fake_workmail::TestCertificates certs =
      fake_workmail::make_test_certificates(scratch_directory());
  return certs;
}

const fake_workmail::TestCertificates& untrusted_certificates() {
  static const fake_workmail::TestCertificates certs =
      fake_workmail::make_test_certificates(scratch_directory(), "other-");
  return certs;
}

std::shared_ptr<grpc::Channel> channel_to(int port, const std::string& root_pem, const std::string& host) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = root_pem;
  // The address is given as such, so that no resolver thread of gRPC takes part; the certificate is
  // checked against `host`.
  grpc::ChannelArguments arguments;
  arguments.SetSslTargetNameOverride(host);
  return grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(port), grpc::SslCredentials(options),
                                   arguments);
}

}  // namespace fake_workmail_test
