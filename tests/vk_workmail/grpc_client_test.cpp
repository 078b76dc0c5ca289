// The gRPC client of the service against the stand-in over TLS: version, domains, the token, failures,
// certificates and the message size.
#include "vk_workmail/grpc_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "test_support/tls_support.h"

namespace {

using test_support::start_service;
using test_support::target_of;
using vk_workmail::Context;
using vk_workmail::GrpcClient;

// The default of context_for; WrongTokenIsRefusedByTheService passes a different text to be turned
// away.
constexpr const char* token = "test-token";

// Every call gives a new Context, which matters because a context accepts only one client. The
// default limit is 4 MiB, 4194304 bytes.
std::shared_ptr<Context> context_for(const std::string& url, const std::string& with_token = token,
                                     int max_message_size = 4 * 1024 * 1024) {
  vk_workmail::ConnectionSettings settings;
  settings.url = url;
  settings.token = with_token;
  settings.max_message_size = max_message_size;
  return std::make_shared<Context>(settings);
}

// The message of the exception that a call throws, or "" when it returns.
template <typename Call>
std::string failure_of(Call&& call) {
  // An exception with an empty message would look like a normal return, so callers compare with a
  // non-empty text. Anything not derived from std::exception passes through.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

class ApiClient : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the counts below cover the lines of one test
  // only.
  test_support::LogCapture log;
};

// The three texts differ, so a mix-up between the fields would show.
TEST_F(ApiClient, VersionReturnsTheThreeTexts) {
  fake_workmail::Settings settings;
  settings.version = "3.12.7";
  settings.commit_hash = "abc1234";
  settings.protocol_version = "2";
  auto server = start_service({}, settings);
  GrpcClient client(context_for(target_of(*server)));
  const auto version = client.version();
  EXPECT_EQ(version.version, "3.12.7");
  EXPECT_EQ(version.commit_hash, "abc1234");
  EXPECT_EQ(version.protocol_version, "2");
}

// The channel appears in the context when the client is constructed, without a service having to
// answer, since gRPC channels connect on demand. A second client on the same context throws and
// must leave the first one's channel in place.
TEST_F(ApiClient, ConstructionStoresTheChannelAndRefusesASecondClient) {
  auto context = context_for("localhost:1");
  EXPECT_EQ(context->get_channel(), nullptr);
  GrpcClient first(context);
  const auto channel = context->get_channel();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(failure_of([&] { GrpcClient second(context); }),
            "there is already a connected client with the same context");
  EXPECT_EQ(context->get_channel(), channel);
}

TEST_F(ApiClient, TimestampFromServerMetadata) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: the clock; "omit": no metadata
    std::optional<long int> expected;
    const char* error;
  };
  // The expectations follow std::stoll: it skips leading blanks, takes a sign and stops at the
  // first non-digit, so "777abc" gives 777 and " -5" gives -5. "abc" has nothing to convert and
  // the twenty nines exceed a 64-bit integer; both make it throw, which must end as nullopt and
  // one Error line rather than as an exception.
  const Case cases[] = {
      {"clock", std::nullopt, 1234567, nullptr},
      {"trailing letters", std::string("777abc"), 777, nullptr},
      {"leading blank and sign", std::string(" -5"), -5, nullptr},
      {"no digits", std::string("abc"), std::nullopt,
       "std::optional<long int> vk_workmail::GrpcClient::timestamp()stoll\n"},
      {"out of range", std::string("99999999999999999999"), std::nullopt,
       "std::optional<long int> vk_workmail::GrpcClient::timestamp()stoll\n"},
      {"missing", std::string("omit"), std::nullopt,
       "std::optional<long int> vk_workmail::GrpcClient::timestamp(): Can't find timestamp from meta data\n"},
  };
  auto server = start_service({});
  // Fixes the service's clock, so the first case can expect an exact number.
  server->set_server_time(1234567);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case, so an Error line from one case is not counted in the next.
    test_support::LogCapture case_log;
    // Starts from default knobs each time, which clears what the previous case set on the shared
    // server. The clock case leaves them untouched.
    fake_workmail::Knobs knobs;
    if (c.text && *c.text == "omit") {
      knobs.omit_server_time = true;
    } else if (c.text) {
      knobs.server_time_text = *c.text;
    }
    server->set_knobs(knobs);
    GrpcClient client(context_for(target_of(*server)));
    EXPECT_EQ(client.timestamp(), c.expected);
    if (c.error != nullptr) {
      EXPECT_EQ(case_log.count("Error", c.error), 1) << case_log.text();
    } else {
      // A timestamp that was read must not log anything, even when trailing text was ignored.
      EXPECT_TRUE(case_log.raw_lines().empty()) << case_log.text();
    }
  }
}

// The order is not alphabetical and one name is repeated, so sorting or removing duplicates in the
// client would fail here. The whole list comes from a single request.
TEST_F(ApiClient, DomainsInServiceOrderWithTheToken) {
  auto server = start_service(test_support::state_with_domains({"b.test", "a.test", "a.test"}));
  GrpcClient client(context_for(target_of(*server)));
  EXPECT_EQ(client.domains(), (std::vector<std::string>{"b.test", "a.test", "a.test"}));
  EXPECT_EQ(server->request_log("BackupMailbox/Domains").size(), 1u);
}

TEST_F(ApiClient, NoDomains) {
  auto server = start_service({});
  GrpcClient client(context_for(target_of(*server)));
  EXPECT_TRUE(client.domains().empty());
}

// A stream that ends with an error must throw instead of returning the names read so far. The
// exception text is general; the status code and message are found only in the log.
TEST_F(ApiClient, DomainsStreamFailure) {
  auto server = start_service(test_support::state_with_domains({"a.test", "b.test"}));
  fake_workmail::FaultKnob fault;
  fault.method = "BackupMailbox/Domains";
  fault.action = fake_workmail::FaultAction::status_after;
  fault.k = 1;
  fault.code = 13;
  fault.message = "broken";
  server->add_fault(fault);
  GrpcClient client(context_for(target_of(*server)));
  EXPECT_EQ(failure_of([&] { client.domains(); }), "Domains streams failed");
  // The expected text begins with the full signature of domains(), so changing its return type or
  // name changes this line too.
  EXPECT_EQ(log.count("Error",
                      "std::vector<std::__cxx11::basic_string<char> > vk_workmail::GrpcClient::domains()"
                      ": Domains stream reading failed with code: 13, message: broken"),
            1)
      << log.text();
}

// Constructing the client with a wrong token succeeds; the refusal shows at the first call, as
// gRPC status 16, UNAUTHENTICATED. The token itself must stay out of the log.
TEST_F(ApiClient, WrongTokenIsRefusedByTheService) {
  auto server = start_service(test_support::state_with_domains({"a.test"}));
  GrpcClient client(context_for(target_of(*server), "not-the-token"));
  EXPECT_EQ(failure_of([&] { client.domains(); }), "Domains streams failed");
  EXPECT_EQ(log.count("Error", "failed with code: 16"), 1) << log.text();
  EXPECT_FALSE(log.contains("not-the-token"));
}

// Both version() and timestamp() call GetVersion, so one fault fails both. They throw the same
// text, and only the signature at the start of the log line tells them apart, hence a count of 1
// for each. The two blanks after "message:" are part of the expected text.
TEST_F(ApiClient, VersionFailureIsLoggedAndThrown) {
  auto server = start_service({});
  fake_workmail::FaultKnob fault;
  fault.method = "BackupMailbox/GetVersion";
  fault.code = 14;
  fault.message = "injected fault";
  server->add_fault(fault);
  GrpcClient client(context_for(target_of(*server)));
  EXPECT_EQ(failure_of([&] { client.version(); }), "version requesting failed");
  EXPECT_EQ(failure_of([&] { client.timestamp(); }), "version requesting failed");
  EXPECT_EQ(log.count("Error",
                      "vk_workmail::Version vk_workmail::GrpcClient::version()"
                      ": Version requesting failed with code: 14, message:  injected fault"),
            1)
      << log.text();
  EXPECT_EQ(log.count("Error",
                      "std::optional<long int> vk_workmail::GrpcClient::timestamp()"
                      ": Version requesting failed with code: 14, message:  injected fault"),
            1)
      << log.text();
}

TEST_F(ApiClient, StoppedServiceFails) {
  auto server = start_service({});
  // Taken while the service still runs; afterwards nobody listens at that address and gRPC reports
  // status 14, UNAVAILABLE.
  const std::string target = target_of(*server);
  server->stop();
  GrpcClient client(context_for(target));
  EXPECT_EQ(failure_of([&] { client.version(); }), "version requesting failed");
  EXPECT_EQ(log.count("Error", "Version requesting failed with code: 14"), 1) << log.text();
}

// The server is verified against the trusted roots: a certificate of another authority is refused.
TEST_F(ApiClient, UntrustedCertificateIsRefused) {
  auto server = start_service({}, {}, false);
  GrpcClient client(context_for(target_of(*server)));
  EXPECT_EQ(failure_of([&] { client.version(); }), "version requesting failed");
  // The TLS handshake fails before a call can be sent, so the service must not have seen a
  // request.
  EXPECT_TRUE(server->request_log("BackupMailbox/GetVersion").empty());
}

// A name of this machine other than localhost that resolves to 127.0.0.1, or "" when there is none.
std::string other_loopback_name() {
  // Zero-filled and passed with one byte less than its size, so the name stays terminated even if
  // it is cut short.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || std::string(name).empty() ||
      std::string(name) == "localhost") {
    return std::string();
  }
  addrinfo hints{};
  // Only IPv4 results are requested, which makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return std::string();
  bool loopback = false;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (address->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) loopback = true;
  }
  // Frees the whole list once the scan is over; the early return above has no list to free.
  freeaddrinfo(found);
  return loopback ? std::string(name) : std::string();
}

// The certificate must also name the host the channel was opened for: the service's certificate names
// localhost and 127.0.0.1 only.
TEST_F(ApiClient, CertificateOfAnotherHostIsRefused) {
  const std::string name = other_loopback_name();
  if (name.empty()) GTEST_SKIP() << "no other name of this machine resolves to 127.0.0.1";
  auto server = start_service({});
  // Same machine and port as target_of would reach, with a trusted certificate; only the name
  // differs, so the failure comes from the host name check.
  GrpcClient client(context_for(name + ":" + std::to_string(server->port())));
  EXPECT_EQ(failure_of([&] { client.version(); }), "version requesting failed");
  EXPECT_TRUE(server->request_log("BackupMailbox/GetVersion").empty());
}

// The configured message size limits what the channel takes from the service.
TEST_F(ApiClient, MaximumMessageSizeIsAppliedToTheChannel) {
  fake_workmail::Settings settings;
  // The 2000 bytes make the version reply larger than the limit of 100 and smaller than 4096. The
  // small client therefore gets status 8, RESOURCE_EXHAUSTED, and the large one receives the hash
  // whole.
  settings.commit_hash = std::string(2000, 'c');
  auto server = start_service({}, settings);
  GrpcClient small(context_for(target_of(*server), token, 100));
  EXPECT_EQ(failure_of([&] { small.version(); }), "version requesting failed");
  EXPECT_EQ(log.count("Error", "Version requesting failed with code: 8"), 1) << log.text();
  GrpcClient large(context_for(target_of(*server), token, 4096));
  EXPECT_EQ(large.version().commit_hash.size(), 2000u);
}

// The walk's failures come out of run after its Error line; nothing is asked of the service when the
// operation is not one of the four.
TEST_F(ApiClient, RunRefusesAnOperationOutsideTheFour) {
  // No service is started for this address, so run has to refuse the operation before any request.
  // The operation is left as constructed, which the log shows as 0.
  auto context = context_for("localhost:1");
  GrpcClient client(context);
  try {
    client.run();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // Zero has its own message here, whereas the entity dispatch reports it as "invalid operation:
    // 0".
    EXPECT_STREQ(e.what(), "operation is not set");
  }
  EXPECT_EQ(log.count("Error",
                      "void vk_workmail::GrpcClient::run(): Operation 0 on domain failed due to: "
                      "operation is not set"),
            1)
      << log.text();
  // The same client is used again: a refused run leaves it able to read the new value. The log
  // line for 5 is counted apart from the earlier one for 0.
  context->set_operation(static_cast<vk_workmail::EOperation>(5));
  EXPECT_EQ(failure_of([&] { client.run(); }), "invalid operation: 5");
  EXPECT_EQ(log.count("Error",
                      "void vk_workmail::GrpcClient::run(): Operation 5 on domain failed due to: "
                      "invalid operation: 5"),
            1);
}

TEST_F(ApiClient, ConnectionSettingsAreLoggedWithoutTheToken) {
  vk_workmail::ConnectionSettings settings;
  settings.url = "mail:443";
  settings.token = "secret-token";
  // Three different numbers, so a value printed under the wrong label would be noticed.
  settings.max_message_size = 10;
  settings.keepalive_time_ms = 20;
  settings.keepalive_timeout_ms = 30;
  vk_workmail::print_connection_settings(settings);
  const auto lines = log.raw_lines();
  // Ends the test on another count, as the indexing below needs all four lines. Their order is
  // checked too.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("Info: Address WorkMail backup services: \"mail:443\"\n"), std::string::npos);
  EXPECT_NE(lines[1].find("Info: Maximum receive and send grpc message size (bytes): \"10\"\n"),
            std::string::npos);
  EXPECT_NE(lines[2].find("Info: Keepalive ping sending interval (milliseconds): \"20\"\n"),
            std::string::npos);
  EXPECT_NE(
      lines[3].find("Info: Timeout for waiting for a response to a keepalive ping (milliseconds): \"30\"\n"),
      std::string::npos);
  EXPECT_FALSE(log.contains("secret-token"));
}

}  // namespace
