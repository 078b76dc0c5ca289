#include "fixture.h"

#include <cstdlib>

namespace fake_workmail_test {

namespace {
// The c-ares resolver that gRPC uses by default keeps allocations until after the leak check runs;
// the system resolver does not. Set before the first channel initialises gRPC.
const bool native_resolver = setenv("GRPC_DNS_RESOLVER", "native", 0) == 0;
}  // namespace

const std::string& scratch_directory() {
  static fake_workmail::TempDirectory directory;
  return directory.path();
}

const fake_workmail::TestCertificates& certificates() {
  static const fake_workmail::TestCertificates certs = fake_workmail::make_test_certificates(scratch_directory());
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
  return grpc::CreateChannel(host + ":" + std::to_string(port), grpc::SslCredentials(options));
}

}  // namespace fake_workmail_test
