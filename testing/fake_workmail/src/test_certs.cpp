/*
 * Creates a short-lived certificate authority and a server certificate signed by it, by running
 * the openssl command line tool three times. The first run makes the authority, the second a
 * server key with a signing request, and the third signs that request using the files of the first
 * two, so their order is fixed. The results are returned both as paths and as text.
 */
#include "fake_workmail/test_certs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ts_include/ts_conversions.h"

// POSIX leaves this declaration to the program. It must stay outside the namespaces to name the C
// library's variable.
extern char** environ;

namespace fake_workmail {

namespace {

// Runs openssl with these arguments (no shell), its output going to `log_path`.
void run_openssl(const std::vector<std::string>& arguments, const std::string& log_path) {
  // This vector owns the strings that argv points into, so it must stay unchanged until the
  // process has been started.
  std::vector<std::string> words{"openssl"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With empty input, openssl cannot wait for an answer at a terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // The actions run in the order added, so standard error joins the log only after standard output
  // has been opened on it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0)
    throw std::runtime_error("cannot run openssl: " + voduvuva_common::strerror_string(spawned));
  int status = 0;
  // A signal can interrupt the wait, which is then simply repeated.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waiting for openssl failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("openssl " + arguments.front() + " failed, see " + log_path);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// Binary mode keeps the bytes as they are. An empty file gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The prefix is joined directly to each file name: "a-" gives "a-ca.pem".
TestCertificates make_test_certificates(const std::string& directory, const std::string& prefix) {
  const std::string base = directory + "/" + prefix;
  const std::string log = base + "openssl.log";
  const std::string ca_key = base + "ca.key";
  const std::string csr = base + "server.csr";
  const std::string extensions = base + "server.ext";
  TestCertificates certs;
  certs.ca_cert_path = base + "ca.pem";
  certs.server_cert_path = base + "server.pem";
  certs.server_key_path = base + "server.key";

  // -nodes leaves the keys unencrypted, so no passphrase is asked for.
  const std::vector<std::string> ec_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes"};
  std::vector<std::string> ca{"req", "-x509"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  ca.insert(ca.end(), {"-keyout", ca_key, "-out", certs.ca_cert_path, "-days", "2", "-subj",
                       "/CN=" + prefix + "test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  run_openssl(ca, log);

  std::vector<std::string> request{"req"};
  request.insert(request.end(), ec_key.begin(), ec_key.end());
  request.insert(request.end(), {"-keyout", certs.server_key_path, "-out", csr, "-subj", "/CN=localhost"});
  run_openssl(request, log);

  write_file(extensions,
             "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
             "basicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n");
  run_openssl({"x509", "-req", "-in", csr, "-CA", certs.ca_cert_path, "-CAkey", ca_key, "-CAcreateserial",
               "-out", certs.server_cert_path, "-days", "2", "-extfile", extensions},
              log);

  certs.ca_pem = read_file(certs.ca_cert_path);
  certs.server_cert_pem = read_file(certs.server_cert_path);
  certs.server_key_pem = read_file(certs.server_key_path);
  return certs;
}

}  // namespace fake_workmail
