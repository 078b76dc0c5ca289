#pragma once
// A small HTTPS server on a loopback port chosen by the system, for the tests of the HTTP client and the
// storage-array client: it serves one connection at a time on its own thread, records every request and
// answers with what the test's handler returns. Certificates come from test_certificates().
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_workmail/test_certs.h"
#include "test_support/environment.h"

struct HttpRequest {
  std::string method;
  std::string target;                     // path and query as sent
  std::vector<std::string> header_lines;  // as sent, without the line end
  std::string body;
  bool client_certificate = false;  // whether the client presented a certificate

  // The value of the first header of that name (any letter case), blanks around it removed; empty
  // when there is none.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct HttpReply {
  long status = 200;
  std::string body;
  bool hold = false;  // never answer; the connection stays open until the server stops
};

// A certificate authority and a server certificate for 127.0.0.1 and localhost signed by it, made once
// per test binary; and a second, unrelated set.
const fake_workmail::TestCertificates& test_certificates();
const fake_workmail::TestCertificates& other_certificates();

class HttpsTestServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  struct Options {
    std::string address = "127.0.0.1";
    bool ask_client_certificate = false;                            // asks for one and accepts any
    const fake_workmail::TestCertificates* certificates = nullptr;  // test_certificates() when null
  };

  explicit HttpsTestServer(Handler handler, Options options);
  explicit HttpsTestServer(Handler handler) : HttpsTestServer(std::move(handler), Options()) {}
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  unsigned short port() const { return port_; }
  // "https://" + address + ":" + port.
  std::string base_url() const;
  std::vector<HttpRequest> requests() const;

 private:
  void serve();
  void session(boost::asio::ip::tcp::socket socket);

  Handler handler_;
  std::string address_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};
