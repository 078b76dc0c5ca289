// Certificates for tests, made with the openssl command: a certificate authority and a server
// certificate for "localhost" (with the alternative names localhost and 127.0.0.1) signed by it.
#pragma once

#include <string>

namespace fake_workmail {

struct TestCertificates {
  std::string ca_cert_path;
  std::string server_cert_path;
  std::string server_key_path;
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Writes the files into `directory` (which must exist), the names beginning with `prefix`, so that one
// directory can hold several unrelated sets. Throws std::runtime_error when openssl fails.
TestCertificates make_test_certificates(const std::string& directory, const std::string& prefix = "");

std::string read_file(const std::string& path);  // throws std::runtime_error

}  // namespace fake_workmail
