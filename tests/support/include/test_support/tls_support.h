#pragma once
// The test certificate authority that gRPC trusts in this test binary, and the stand-in service on it.
// gRPC reads its default roots once per process, so the authority is made once, before any channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fake_workmail/server.h"
#include "fake_workmail/test_certs.h"
#include "test_support/environment.h"

namespace test_support {

class TlsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    directory_ = std::make_unique<TempDir>("vkwm-certificates");
    trusted_ = fake_workmail::make_test_certificates(directory_->path(), "trusted-");
    untrusted_ = fake_workmail::make_test_certificates(directory_->path(), "untrusted-");
    roots_ = std::make_unique<EnvOverride>("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", trusted_.ca_cert_path);
    // The c-ares resolver of this gRPC build leaks each resolved name, which the leak checker reports.
    if (std::getenv("GRPC_DNS_RESOLVER") == nullptr)
      resolver_ = std::make_unique<EnvOverride>("GRPC_DNS_RESOLVER", "native");
  }
  void TearDown() override {
    resolver_.reset();
    roots_.reset();
    directory_.reset();
  }

  // Certificates signed by the trusted authority, and by another one that nobody trusts.
  static const fake_workmail::TestCertificates& trusted() { return trusted_; }
  static const fake_workmail::TestCertificates& untrusted() { return untrusted_; }

 private:
  std::unique_ptr<TempDir> directory_;
  std::unique_ptr<EnvOverride> roots_;
  std::unique_ptr<EnvOverride> resolver_;
  static inline fake_workmail::TestCertificates trusted_;
  static inline fake_workmail::TestCertificates untrusted_;
};

// A started stand-in service with a given state and settings.
inline std::unique_ptr<fake_workmail::Server> start_service(fake_workmail::State state,
                                                            fake_workmail::Settings settings = {},
                                                            bool trusted_certificate = true) {
  auto server = std::make_unique<fake_workmail::Server>(std::move(state), std::move(settings));
  const auto& certificates = trusted_certificate ? TlsEnvironment::trusted() : TlsEnvironment::untrusted();
  server->start(certificates.server_key_pem, certificates.server_cert_pem);
  return server;
}

inline std::string target_of(const fake_workmail::Server& server) {
  return "localhost:" + std::to_string(server.port());
}

// A state with the named domains and no users.
inline fake_workmail::State state_with_domains(const std::vector<std::string>& names) {
  fake_workmail::State state;
  for (const auto& name : names) {
    fake_workmail::Domain domain;
    domain.name = name;
    state.domains.push_back(domain);
  }
  return state;
}

}  // namespace test_support
