// The HTTP client over libcurl against a loopback HTTPS server: methods and bodies, headers, statuses,
// TLS verification, client certificates, transport failures, the time limit and the library's set-up.
#include "module_framework/storage_array/curl_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "https_test_server.h"
#include "test_support/log_capture.h"

using voduvuva::modules_common::Curl;

namespace {

// Expected Error texts are this signature with the message appended directly, without a separator.
// It belongs to the overload that takes pointers, although the tests call makeRequest with a
// Request object. Changing that overload's parameter list changes the logged prefix, and the exact
// comparisons below fail until this string follows.
const std::string request_signature =
    "voduvuva::modules_common::Curl::Result voduvuva::modules_common::Curl::makeRequest(const string&, "
    "voduvuva::modules_common::Curl::RequestType, const Headers*, const string*, const string*, const "
    "string*, "
    "const string*)";

// Without the test's own trust store in the environment the system's applies.
class CurlTest : public ::testing::Test {
 protected:
  // Null stands for an unset variable. ServerCertificateIsVerified lays a second override over
  // this one, row by row.
  test_support::EnvOverride no_trust_store_{"SSL_CERT_FILE", nullptr};
  const std::string ca_ = test_certificates().ca_cert_path;

  // A GET of url that trusts the test authority.
  Curl::Request get(const std::string& url) const {
    Curl::Request request;
    request.url = url;
    // Without this file the handshake with the loopback server fails with
    // CURLE_PEER_FAILED_VERIFICATION, because the system's store does not know the test authority.
    request.ca_file = ca_;
    return request;
  }
};

// The reply does not depend on the request, so what the client sent has to be judged from
// server.requests().
HttpReply echo_ok(const HttpRequest&) {
  return {200, R"({"ok":true})"};
}

// Every row has its own server and client, so requests() holds exactly that row's request and no
// connection or option carries over from the row before.
TEST_F(CurlTest, MethodsAndBodies) {
  struct Row {
    const char* name;
    Curl::RequestType type;
    const char* body;  // null: no body given
    const char* method;
    const char* sent_body;
    // Compared as text and counted in bytes: {"a":1} is seven characters, hence "7".
    const char* content_length;  // null: no such header
  };
  const std::vector<Row> rows = {
      {"get", Curl::GET, nullptr, "GET", "", nullptr},
      {"get ignores a body", Curl::GET, "{\"a\":1}", "GET", "", nullptr},
      {"post with a body", Curl::POST, "{\"a\":1}", "POST", "{\"a\":1}", "7"},
      {"post without a body is empty content", Curl::POST, nullptr, "POST", "", "0"},
      {"post with an empty body", Curl::POST, "", "POST", "", "0"},
      {"delete ignores a body", Curl::DELETE, "{\"a\":1}", "DELETE", "", nullptr},
      {"patch with a body", Curl::PATCH, "{\"b\":2}", "PATCH", "{\"b\":2}", "7"},
      {"patch without a body", Curl::PATCH, nullptr, "PATCH", "", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpsTestServer server(echo_ok);
    Curl curl;
    Curl::Request request = get(server.base_url() + "/api/x?y=1");
    request.method = row.type;
    // A null body becomes an empty string here, so the two POST rows without content hand the
    // client the same request. Both must announce a length of 0, whereas a PATCH without a body
    // sends no Content-Length header.
    request.body = row.body != nullptr ? row.body : "";
    test_support::LogCapture log;
    const Curl::Result result = curl.makeRequest(request);
    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.value, 200);
    EXPECT_EQ(result.body, R"({"ok":true})");
    // A request that succeeds writes nothing to the log at any level.
    EXPECT_EQ(log.all(), "");
    const auto requests = server.requests();
    // ASSERT and not EXPECT, because the lines below index the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, row.method);
    EXPECT_EQ(requests[0].target, "/api/x?y=1");
    EXPECT_EQ(requests[0].body, row.sent_body);
    EXPECT_EQ(requests[0].has_header("Content-Length"), row.content_length != nullptr);
    if (row.content_length != nullptr) {
      EXPECT_EQ(requests[0].header("Content-Length"), row.content_length);
    }
  }
}

TEST_F(CurlTest, UnsupportedMethodFailsAndSendsNothing) {
  HttpsTestServer server(echo_ok);
  Curl curl;
  Curl::Request request = get(server.base_url() + "/");
  // 7 is none of the methods the client supports. It has to be refused before anything is sent,
  // which the empty request list at the end proves.
  request.method = static_cast<Curl::RequestType>(7);
  test_support::LogCapture log;
  const Curl::Result result = curl.makeRequest(request);
  // The refusal borrows a libcurl code, so a caller can handle it like a transport failure: code
  // not CURLE_OK and status 0.
  EXPECT_EQ(result.code, CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(result.value, 0);
  EXPECT_EQ(log.texts("Error"), std::vector<std::string>{request_signature + "Unsupported request method"});
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CurlTest, HeaderLinesPassThroughAsWritten) {
  HttpsTestServer server(echo_ok);
  Curl curl;
  Curl::Request request = get(server.base_url() + "/");
  // Three forms of a libcurl header line: no space after the colon, one space, and a closing
  // semicolon. The semicolon is libcurl's way to send a header with an empty value; "X-Empty:"
  // would send no such header.
  request.headers = {"Content-Type:application/json", "Authorization: Bearer abc", "X-Empty;"};
  ASSERT_EQ(curl.makeRequest(request).code, CURLE_OK);
  // The second request goes through the same client without headers. It shows that the
  // Authorization line of the first does not stick to the object.
  ASSERT_EQ(curl.makeRequest(get(server.base_url() + "/")).code, CURLE_OK);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer abc");
  EXPECT_TRUE(requests[0].has_header("X-Empty"));
  EXPECT_FALSE(requests[1].has_header("Authorization"));
}

TEST_F(CurlTest, ErrorStatusesAreNoFailure) {
  // The handler captures this by reference, so it must be set before the request goes out; one
  // server then serves all rows.
  long status = 0;
  HttpsTestServer server([&status](const HttpRequest&) {
    return HttpReply{status, "reply " + std::to_string(status)};
  });
  Curl curl;
  for (const long row : {200L, 204L, 401L, 404L, 500L}) {
    SCOPED_TRACE(row);
    status = row;
    test_support::LogCapture log;
    const Curl::Result result = curl.makeRequest(get(server.base_url() + "/"));
    // An answer of 401 or 500 is still a completed transfer. Callers have to look at value as well
    // as code to learn whether the server agreed.
    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.value, row);
    // HTTP allows no content with 204, so the client sees an empty body although the handler
    // returns "reply 204".
    EXPECT_EQ(result.body, row == 204 ? "" : "reply " + std::to_string(row));
    EXPECT_EQ(log.all(), "");
  }
}

// Three inputs decide the outcome: the file in the request, SSL_CERT_FILE, and the certificate and
// address of the server. A file in the request takes precedence over the variable, even when only
// the variable would lead to success.
TEST_F(CurlTest, ServerCertificateIsVerified) {
  struct Row {
    const char* name;
    std::string ca_file;      // empty: none given
    const char* environment;  // SSL_CERT_FILE, null: unset
    const char* address;
    const fake_workmail::TestCertificates* server_certificates;
    CURLcode code;
  };
  const std::string other_ca = other_certificates().ca_cert_path;
  // This path names no file, which must give a code of its own, CURLE_SSL_CACERT_BADFILE, and not
  // look like an untrusted peer.
  const std::string missing = other_ca + ".missing";
  const std::vector<Row> rows = {
      {"trusted certificate authority", ca_, nullptr, "127.0.0.1", &test_certificates(), CURLE_OK},
      {"default trust store does not know the test authority", "", nullptr, "127.0.0.1", &test_certificates(),
       CURLE_PEER_FAILED_VERIFICATION},
      {"another authority", other_ca, nullptr, "127.0.0.1", &test_certificates(),
       CURLE_PEER_FAILED_VERIFICATION},
      {"certificate of another authority", ca_, nullptr, "127.0.0.1", &other_certificates(),
       CURLE_PEER_FAILED_VERIFICATION},
      {"host name not in the certificate", ca_, nullptr, "127.0.0.2", &test_certificates(),
       CURLE_PEER_FAILED_VERIFICATION},
      {"default trust store named by SSL_CERT_FILE", "", ca_.c_str(), "127.0.0.1", &test_certificates(),
       CURLE_OK},
      {"given file wins over SSL_CERT_FILE", other_ca, ca_.c_str(), "127.0.0.1", &test_certificates(),
       CURLE_PEER_FAILED_VERIFICATION},
      {"missing trust file", missing, nullptr, "127.0.0.1", &test_certificates(), CURLE_SSL_CACERT_BADFILE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpsTestServer::Options options;
    options.address = row.address;
    options.certificates = row.server_certificates;
    HttpsTestServer server(echo_ok, options);
    // Must be in place before the client runs, since the default trust store is taken from the
    // environment.
    test_support::EnvOverride trust_store("SSL_CERT_FILE", row.environment);
    Curl curl;
    test_support::LogCapture log;
    Curl::Request request = get(server.base_url() + "/");
    // Replaces the authority that get() filled in; an empty string means that the request names
    // none.
    request.ca_file = row.ca_file;
    const Curl::Result result = curl.makeRequest(request);
    EXPECT_EQ(result.code, row.code);
    if (row.code == CURLE_OK) {
      EXPECT_EQ(result.value, 200);
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      EXPECT_EQ(result.value, 0);
      EXPECT_EQ(result.body, "");
      EXPECT_TRUE(server.requests().empty()) << "nothing reaches a peer that is not trusted";
      // The text comes from curl_easy_strerror, so the test does not depend on the wording of the
      // installed libcurl.
      EXPECT_EQ(log.texts("Error"), std::vector<std::string>{request_signature + "Failed CURL request: " +
                                                             curl_easy_strerror(row.code)});
    }
  }
}

// Half a pair is no error: the request succeeds without presenting a certificate.
TEST_F(CurlTest, ClientCertificateOnlyWithBothFiles) {
  const auto& certificates = test_certificates();
  // The server's own pair doubles as the client's, since the test needs just a certificate and its
  // matching key.
  const std::string cert = certificates.server_cert_path;
  const std::string key = certificates.server_key_path;
  struct Row {
    const char* name;
    std::string cert;  // empty: none given
    std::string key;
    bool presented;
  };
  const std::vector<Row> rows = {
      {"both", cert, key, true},
      {"certificate alone", cert, "", false},
      {"key alone", "", key, false},
      {"neither", "", "", false},
  };
  HttpsTestServer::Options options;
  // The server asks for a certificate but still answers a client that has none; otherwise the last
  // three rows could not expect CURLE_OK.
  options.ask_client_certificate = true;
  HttpsTestServer server(echo_ok, options);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Curl curl;
    Curl::Request request = get(server.base_url() + "/");
    request.cert = row.cert;
    request.key = row.key;
    EXPECT_EQ(curl.makeRequest(request).code, CURLE_OK);
    // One server serves all rows, so the last recorded request is the one of this row.
    EXPECT_EQ(server.requests().back().client_certificate, row.presented);
  }
}

TEST_F(CurlTest, TransportFailuresGiveNoStatusAndNoBody) {
  std::string closed_port_url;
  {
    // The server lives just for this block. Its port was free to listen on a moment ago, and once
    // it is gone a connection there is refused.
    HttpsTestServer gone(echo_ok);
    closed_port_url = gone.base_url() + "/";
  }
  struct Row {
    const char* name;
    std::string url;
    CURLcode code;
  };
  // libcurl can read file URLs by itself, so the second row shows that the client limits the
  // protocols and hands no local file back as a body.
  const std::vector<Row> rows = {
      {"nothing listens", closed_port_url, CURLE_COULDNT_CONNECT},
      {"not an HTTP URL", "file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Curl curl;
    test_support::LogCapture log;
    const Curl::Result result = curl.makeRequest(get(row.url));
    EXPECT_EQ(result.code, row.code);
    EXPECT_EQ(result.value, 0);
    EXPECT_EQ(result.body, "");
    EXPECT_EQ(
        log.texts("Error"),
        std::vector<std::string>{request_signature + "Failed CURL request: " + curl_easy_strerror(row.code)});
  }
}

TEST_F(CurlTest, ServerThatDoesNotAnswerTimesOut) {
  // The third member makes the server withhold the reply, so the client's time limit ends the
  // request.
  HttpsTestServer server([](const HttpRequest&) { return HttpReply{200, "late", true}; });
  Curl curl(1);  // the time limit shortened for the test
  test_support::LogCapture log;
  const Curl::Result result = curl.makeRequest(get(server.base_url() + "/"));
  EXPECT_EQ(result.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(log.texts("Error"), std::vector<std::string>{request_signature + "Failed CURL request: " +
                                                         curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)});
  EXPECT_EQ(result.value, 0);
  EXPECT_EQ(result.body, "");
}

// shares_taken() counts over all Curl objects, so the test compares with the value at its start
// instead of assuming zero.
TEST_F(CurlTest, LibraryIsInitialisedOnceAndCleanedUpByTheLastObject) {
  HttpsTestServer server(echo_ok);
  const unsigned before = Curl::shares_taken();
  {
    Curl unused;
    EXPECT_EQ(Curl::shares_taken(), before) << "an object takes its share with its first request";
  }
  // An object that made no request has no share to give back, so its destruction must not lower
  // the count.
  EXPECT_EQ(Curl::shares_taken(), before);
  auto first = std::make_unique<Curl>();
  auto second = std::make_unique<Curl>();
  const Curl::Request request = get(server.base_url() + "/");
  ASSERT_EQ(first->makeRequest(request).code, CURLE_OK);
  ASSERT_EQ(first->makeRequest(request).code, CURLE_OK);
  EXPECT_EQ(Curl::shares_taken(), before + 1) << "later requests of the same object take no more";
  ASSERT_EQ(second->makeRequest(request).code, CURLE_OK);
  EXPECT_EQ(Curl::shares_taken(), before + 2);
  // Destroying an object returns one share, however many requests it made: first made two and the
  // count drops by one.
  first.reset();
  EXPECT_EQ(Curl::shares_taken(), before + 1);
  // The library stays usable while the second object holds its share.
  EXPECT_EQ(second->makeRequest(request).code, CURLE_OK);
  second.reset();
  EXPECT_EQ(Curl::shares_taken(), before);
}

}  // namespace
