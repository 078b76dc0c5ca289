/*
 * Answers HTTPS requests for tests from one background thread. The constructor loads the
 * certificate, binds and listens before it starts serve(), which accepts one connection at a time
 * and hands it to session() for one request and at most one reply. mutex_ guards stopping_ and
 * requests_, which that thread shares with the test's. The destructor sets stopping_ first, then
 * wakes the thread from a held reply or a blocked accept, and joins it last.
 */
#include "https_test_server.h"

#include <openssl/ssl.h>

#include <boost/algorithm/string.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <istream>
#include <sstream>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A code outside the list still gets a phrase: 500 becomes "HTTP/1.1 500 Status". Clients go by
// the number.
const char* status_text(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

const fake_workmail::TestCertificates& test_certificates() {
  static const test_support::TempDir directory("https-test");
  static const fake_workmail::TestCertificates certificates =
      fake_workmail::make_test_certificates(directory.path());
  return certificates;
}

const fake_workmail::TestCertificates& other_certificates() {
  static const test_support::TempDir directory("https-test");
  static const fake_workmail::TestCertificates certificates =
      fake_workmail::make_test_certificates(directory.path(), "other-");
  return certificates;
}

// Lines without a colon are skipped. For "Content-Length: 12" the name "content-length" gives
// "12".
std::string HttpRequest::header(const std::string& name) const {
  for (const auto& line : header_lines) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && boost::iequals(line.substr(0, colon), name))
      return boost::trim_copy(line.substr(colon + 1));
  }
  return {};
}

bool HttpRequest::has_header(const std::string& name) const {
  for (const auto& line : header_lines) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && boost::iequals(line.substr(0, colon), name)) return true;
  }
  return false;
}

HttpsTestServer::HttpsTestServer(Handler handler, Options options)
    : handler_(std::move(handler)),
      address_(options.address),
      tls_(asio::ssl::context::tls_server),
      acceptor_(io_) {
  const auto& certificates = options.certificates != nullptr ? *options.certificates : test_certificates();
  tls_.use_certificate_chain_file(certificates.server_cert_path);
  tls_.use_private_key_file(certificates.server_key_path, asio::ssl::context::pem);
  if (options.ask_client_certificate) {
    tls_.set_verify_mode(asio::ssl::verify_peer);
    // Returning true for whatever chain comes lets a certificate from an unknown authority
    // through. verify_peer alone does not demand one, so a client without a certificate also
    // completes the handshake.
    tls_.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
  }
  // Port 0 lets the system choose; the real number can be read back only after bind.
  const tcp::endpoint endpoint(asio::ip::make_address(address_), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Started last, because serve() uses the acceptor and the TLS context at once.
  thread_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must be set before the wake-up connection: otherwise the thread could accept it, still read
    // false and block in accept again, and join() would not return.
    stopping_ = true;
  }
  stop_signal_.notify_all();
  // One more connection wakes the accepting thread, which then sees that it is to stop.
  asio::io_context io;
  tcp::socket wake(io);
  boost::system::error_code ignored;
  wake.connect(tcp::endpoint(asio::ip::make_address(address_), port_), ignored);
  thread_.join();
}

std::string HttpsTestServer::base_url() const {
  return "https://" + address_ + ":" + std::to_string(port_);
}

std::vector<HttpRequest> HttpsTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HttpsTestServer::serve() {
  for (;;) {
    tcp::socket socket(io_);
    boost::system::error_code error;
    acceptor_.accept(socket, error);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    if (!error) session(std::move(socket));
  }
}

void HttpsTestServer::session(tcp::socket socket) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
  boost::system::error_code error;
  stream.handshake(asio::ssl::stream_base::server, error);
  if (error) return;

  HttpRequest request;
  request.client_certificate = SSL_get0_peer_certificate(stream.native_handle()) != nullptr;
  asio::streambuf buffer;
  const std::size_t head_size = asio::read_until(stream, buffer, "\r\n\r\n", error);
  if (error) return;
  // read_until may read past the blank line. head_size ends with that line, so what stays in the
  // buffer after consume() is the start of the body.
  std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
  buffer.consume(head_size);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  std::istringstream(line) >> request.method >> request.target;
  std::size_t length = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    request.header_lines.push_back(line);
  }
  const std::string content_length = request.header("Content-Length");
  if (!content_length.empty()) length = std::stoul(content_length);
  if (buffer.size() < length)
    asio::read(stream, buffer, asio::transfer_exactly(length - buffer.size()), error);
  request.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + buffer.size());

  HttpReply reply;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before the handler runs, so a held request shows up in requests() too. The handler
    // runs with mutex_ locked and must not call requests(), which locks it again.
    requests_.push_back(request);
    reply = handler_(request);
    if (reply.hold) {
      // Waiting releases mutex_, so the test can read requests() and the destructor can set
      // stopping_ meanwhile.
      stop_signal_.wait(lock, [this] { return stopping_; });
      return;
    }
  }
  const std::string response =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + status_text(reply.status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
      "\r\nConnection: close\r\n\r\n" + reply.body;
  asio::write(stream, asio::buffer(response), error);
  // Sends the close notification without waiting for the client's.
  SSL_shutdown(stream.native_handle());
}
