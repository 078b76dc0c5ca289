// The storage array's REST API client against a loopback HTTPS server: login, tokens, volumes,
// snapshots, clones, copies, and secrets masked in replies.
#include "module_framework/storage_array/tatlin_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fake_array.h"
#include "https_test_server.h"
#include "test_support/log_capture.h"

using voduvuva::modules_common::TatlinAPI;

namespace {

const std::string password = "pw-s3cret";
// Expected log lines begin with the full signature of the logging method. Changing a return type,
// parameter type or namespace of TatlinAPI therefore changes these strings too.
const std::string sig = "voduvuva::modules_common::TatlinAPI::";
const std::string login_sig = "bool " + sig + "makeLogin()";
const std::string list_sig =
    "std::vector<voduvuva::modules_common::TatlinAPI::DeviceInfo> " + sig + "listVolumes()";
const std::string ready_sig = "bool " + sig + "checkExistingSnapshotsReady(const string&)";
const std::string snapshot_sig = "std::string " + sig + "makeVolumeSnapshot(const string&)";
const std::string clone_sig = "voduvuva::modules_common::TatlinAPI::DeviceInfo " + sig +
                              "makeVolumeClone(const DeviceInfo&, const string&)";
// std::__cxx11::basic_string is libstdc++'s own name for std::string, so this text matches in
// builds with that library.
const std::string connect_sig =
    "bool " + sig +
    "connectVolume(const string&, const std::vector<std::__cxx11::basic_string<char> >&, "
    "const std::vector<std::__cxx11::basic_string<char> >&)";
const std::string copy_sig =
    "voduvuva::modules_common::TatlinAPI::ResourceCopy " + sig + "makeResourceCopy(const string&)";
const std::string delete_sig = "bool " + sig + "deleteResourceCopy(const ResourceCopy&)";

// Routes are written as "METHOD target". The same text is the key for array_.on() and the form
// calls() returns, so the two can be compared directly. A query string is part of the target.
const char* const login = "POST /api/v1/login";
const char* const volumes = "GET /api/v1/volumes";
const char* const source_snapshots = "GET /api/v1/volume-snapshots?volume=vol-1";
const char* const new_snapshot = "POST /api/v1/volume-snapshots";
const char* const new_clone = "POST /api/v1/volumes";
const char* const clone_hosts = "POST /api/v1/volumes/clone-1/add-hosts";
const char* const clone_ports = "POST /api/v1/volumes/clone-1/add-ports";
const char* const delete_clone = "DELETE /api/v1/volumes/clone-1";
const char* const delete_snapshot = "DELETE /api/v1/volume-snapshots/snap-1";

// Counts the waits between looks at the array instead of sleeping.
class TestTatlinAPI : public TatlinAPI {
 public:
  // One entry per wait, in seconds, so a test can check both how often and how long the client
  // would have waited.
  std::vector<std::uint64_t> pauses;

 protected:
  // Returns at once. A client with a 10-second limit still gives up after two 5-second pauses, so
  // the limit has to be reckoned from the pauses asked for, not from the clock.
  void pause(std::uint64_t seconds) override { pauses.push_back(seconds); }
};

// No line for an empty text, else that one line.
std::vector<std::string> none_or(const std::string& line) {
  return line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line};
}

// Builds the record as plain text without escaping. The extra argument is raw JSON that starts
// with its own comma and is placed before the closing brace, which lets a test leave out or change
// addressing, hosts and ports.
std::string volume_json(
    const std::string& id, const std::string& wwid, const std::string& state,
    const std::string& extra = R"(,"addressing":"indirect","hosts":["h1","h2"],"ports":["p1"])") {
  return R"({"id":")" + id + R"(","wwid":")" + wwid + R"(","readCache":"on","writeCache":"off","state":")" +
         state + "\"" + extra + "}";
}
// The WWIDs carry the "naa." prefix here, while the client reports and looks up volumes without
// it.
const std::string source_volume = volume_json("vol-1", "naa.6145290aaaa", "ready");
const std::string clone_ready = volume_json("clone-1", "naa.6145290cccc", "ready");
const std::string clone_creating = volume_json("clone-1", "naa.6145290cccc", "creating");

// Each test gets its own server, array, log and client. A test sets replies on array_, drives the
// client, then reads what arrived from server_ and what was written from log_. Replies for a route
// are given in turn and the last one repeats; a new on() for the route replaces them.
class TatlinTest : public ::testing::Test {
 protected:
  void SetUp() override { array_.on(login, {{200, R"({"token":"tok-1"})"}}); }
  // Runs after each test, so one that says nothing about secrets is still checked for the password
  // and both tokens. It sees the lines written since the last log_.clear().
  void TearDown() override {
    for (const auto& line : log_.lines()) {
      for (const std::string& secret : {password, std::string("tok-1"), std::string("tok-2")})
        EXPECT_EQ(line.text.find(secret), std::string::npos) << "a secret in the log: " << line.text;
    }
  }

  // The timeout bounds the waiting for a snapshot or clone to become ready. With 5-second pauses,
  // 120 leaves ample room and 10 allows two pauses.
  TatlinAPI::ConnectInfo info(std::uint64_t timeout = 120) const {
    return {server_.base_url(), "admin", password, timeout};
  }
  // Logs in and then clears the log, so a test sees its own lines alone. The login request stays
  // in the server's list, which is why tests that connect this way count from a saved size or
  // expect the login first.
  void connect(std::uint64_t timeout = 120) {
    ASSERT_TRUE(api_.setConnectInfo(info(timeout))) << log_.all();
    log_.clear();
  }
  // "METHOD target" of every request the array got, in order, from the n-th on.
  std::vector<std::string> calls(std::size_t from = 0) const {
    // A start at or past the end gives an empty list, which is how a row expecting no requests
    // compares equal.
    std::vector<std::string> result;
    const auto requests = server_.requests();
    for (std::size_t i = from; i < requests.size(); ++i)
      result.push_back(requests[i].method + " " + requests[i].target);
    return result;
  }
  // Needs at least one request to have arrived, since back() on an empty list is undefined.
  HttpRequest last_request() const { return server_.requests().back(); }
  // Compares the whole line, not a part of it, so the signature prefix has to be included in the
  // text.
  bool logged(const std::string& level, const std::string& text) const {
    for (const auto& line : log_.texts(level))
      if (line == text) return true;
    return false;
  }

  // The order of these members matters. The trust store is set before the client exists, so the
  // test certificate authority is accepted. The server's handler uses array_, so array_ is built
  // before the server and destroyed after it. api_ comes last and goes first, while its server and
  // log still exist.
  test_support::EnvOverride trust_store_{"SSL_CERT_FILE", test_certificates().ca_cert_path.c_str()};
  FakeArray array_;
  HttpsTestServer server_{[this](const HttpRequest& request) { return array_.reply(request); }};
  test_support::LogCapture log_;
  TestTatlinAPI api_;
};

TEST_F(TatlinTest, LoginSendsCredentialsAndAuthorisesLaterRequests) {
  connect();
  ASSERT_EQ(server_.requests().size(), 1u);
  const HttpRequest request = server_.requests()[0];
  EXPECT_EQ(request.method + " " + request.target, login);
  EXPECT_EQ(request.body, R"({"username":"admin","password":"pw-s3cret"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The login itself has no token to send; the header appears from the next request on.
  EXPECT_FALSE(request.has_header("Authorization"));

  array_.on(volumes, {{200, "[]"}});
  EXPECT_TRUE(api_.listVolumes().empty());
  // One login serves the later request: the token is kept and not fetched again.
  EXPECT_EQ(calls(), (std::vector<std::string>{login, volumes}));
  EXPECT_EQ(last_request().header("Authorization"), "Bearer tok-1");
  const auto lines = last_request().header_lines;
  // Checks the raw header line: it occurs once and has no space after the colon. Looking the
  // header up by name would show neither.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Content-Type:application/json"), 1) << "as written";
}

TEST_F(TatlinTest, LoginFailures) {
  struct Row {
    const char* name;
    std::string host;  // "" for none; "server" for the test server
    std::string user;
    HttpReply reply;
    // Zero means the client refused before connecting, so no credentials left the process.
    std::size_t requests;
    std::string error;
  };
  const std::string http_host = "http://127.0.0.1:" + std::to_string(server_.port());
  // Replies are masked before they are logged, even when they are malformed. The number 12345
  // becomes "XXX" with quotes, and the token cut short before its closing quote is still hidden,
  // which is why that expected text ends in a quote the reply did not have.
  const std::vector<Row> rows = {
      {"no host", "", "admin", {}, 0, login_sig + "No login data for Tatlin"},
      {"no user", "server", "", {}, 0, login_sig + "No login data for Tatlin"},
      {"plain http",
       http_host,
       "admin",
       {},
       0,
       login_sig + "Tatlin REST API address is not https, refused: \"" + http_host + "\""},
      {"refused",
       "server",
       "admin",
       {403, R"({"error":"bad password pw-s3cret"})"},
       1,
       login_sig +
           R"(Login error. Curl code: 0 HTTP Code: 403 REST API responce: {"error":"bad password XXX"})"},
      {"no token",
       "server",
       "admin",
       {200, R"({"user":"admin"})"},
       1,
       login_sig + ": error: out of range\nHTTP response body: {\"user\":\"admin\"}"},
      {"token of another type",
       "server",
       "admin",
       {200, R"({"token": 12345})"},
       1,
       login_sig + ": error: not a string\nHTTP response body: {\"token\": \"XXX\"}"},
      {"reply cut short",
       "server",
       "admin",
       {200, R"({"token":"tok-1)"},
       1,
       login_sig + ": error: not an object\nHTTP response body: {\"token\":\"XXX\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    array_.on(login, {row.reply});
    // The server is shared by the rows and its request list keeps growing, so each row counts from
    // here.
    const std::size_t before = server_.requests().size();
    // A new client per row, so no address or token from an earlier row can affect the result.
    TestTatlinAPI api;
    log_.clear();
    // The word "server" is replaced here by the base URL of the running test server; other host
    // texts are passed as they stand.
    EXPECT_FALSE(
        api.setConnectInfo({row.host == "server" ? server_.base_url() : row.host, row.user, password, 5}));
    EXPECT_EQ(server_.requests().size() - before, row.requests);
    EXPECT_EQ(log_.texts("Error"), std::vector<std::string>{row.error});
  }
}

TEST_F(TatlinTest, FirstRequestWithoutTokenLogsInFirst) {
  // The first login is answered 500 and the second succeeds. The failed setConnectInfo must still
  // keep the address and credentials, or the later request could not log in by itself.
  array_.on(login, {{500, "down"}, {200, R"({"token":"tok-1"})"}});
  EXPECT_FALSE(api_.setConnectInfo(info()));
  array_.on(volumes, {{200, "[]"}});
  api_.listVolumes();
  // The first login is from setConnectInfo, the second is made by listVolumes because there is no
  // token yet.
  EXPECT_EQ(calls(), (std::vector<std::string>{login, login, volumes}));
  EXPECT_EQ(last_request().header("Authorization"), "Bearer tok-1");
}

TEST_F(TatlinTest, TokenNeverGoesToAnotherAddress) {
  connect();
  FakeArray other_array;
  other_array.on(login, {{503, "starting"}});
  // Declared after other_array because its handler refers to that array; it is therefore stopped
  // before the array is destroyed.
  HttpsTestServer other([&other_array](const HttpRequest& request) { return other_array.reply(request); });
  // The client now holds the new address and must have dropped tok-1. The login there fails with
  // 503, so no new token takes its place.
  EXPECT_FALSE(api_.setConnectInfo({other.base_url(), "admin", password, 5}));
  api_.listVolumes();
  EXPECT_EQ(other.requests().size(), 2u) << "a new login before the request, which then is not sent";
  // Checks each request for the old token, which would hand one array's session to another host.
  for (const auto& request : other.requests()) {
    EXPECT_EQ(request.method + " " + request.target, login);
    EXPECT_FALSE(request.has_header("Authorization"));
  }
}

TEST_F(TatlinTest, UnauthorisedReplyLeadsToOneNewLoginAndOneRepeat) {
  struct Row {
    const char* name;
    std::vector<HttpReply> list_replies;
    std::vector<HttpReply> second_login;
    std::vector<std::string> calls;
    std::size_t volumes;
    std::string error;  // empty: none
  };
  // A 401 leads to at most one more login and one repeat, so a server that keeps answering 401
  // cannot cause a loop. When the new login fails the repeat is not sent, and the message has code
  // 0 and an empty response instead of the first 401.
  const std::vector<Row> rows = {
      {"repeat succeeds",
       {{401, "expired"}, {200, "[" + source_volume + "]"}},
       {{200, R"({"token":"tok-2"})"}},
       {volumes, login, volumes},
       1,
       ""},
      {"repeat is answered 401 again",
       {{401, "expired"}},
       {{200, R"({"token":"tok-2"})"}},
       {volumes, login, volumes},
       0,
       list_sig + "List volumes error. HTTP Code: 401 REST API responce: expired"},
      {"new login fails",
       {{401, "expired"}},
       {{403, "no"}},
       {volumes, login},
       0,
       list_sig + "List volumes error. HTTP Code: 0 REST API responce: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Restores the good login, because the row before may have left a refusing one on this route.
    array_.on(login, {{200, R"({"token":"tok-1"})"}});
    TestTatlinAPI api;
    ASSERT_TRUE(api.setConnectInfo(info()));
    // Taken after the first login, so calls(before) starts with the volume request that is
    // answered 401.
    const std::size_t before = server_.requests().size();
    // Set after the client has connected, so these replies apply to the second login alone.
    array_.on(login, row.second_login);
    array_.on(volumes, row.list_replies);
    log_.clear();
    EXPECT_EQ(api.listVolumes().size(), row.volumes);
    EXPECT_EQ(calls(before), row.calls);
    // The first attempt must carry the old token; otherwise the 401 would not be testing an
    // expired session.
    EXPECT_EQ(server_.requests()[before].header("Authorization"), "Bearer tok-1");
    if (row.volumes == 1) {
      EXPECT_EQ(last_request().header("Authorization"), "Bearer tok-2");
    } else {
      EXPECT_TRUE(logged("Error", row.error)) << log_.all();
    }
  }
}

TEST_F(TatlinTest, VolumeListKeepsTheUsableRecords) {
  connect();
  // This record has neither ports nor addressing. The next one lacks addressing alone and is kept,
  // so it is the missing ports list that makes a record unusable.
  const std::string without_ports = volume_json("vol-2", "6145290bbbb", "ready", R"(,"hosts":[])");
  const std::string without_addressing =
      volume_json("vol-3", "naa.600a", "offline", R"(,"hosts":[],"ports":["p9"])");
  array_.on(volumes, {{200, "[" + source_volume + "," + without_ports + "," + without_addressing + "]"}});
  const auto list = api_.listVolumes();
  // One bad record does not spoil the list. The offline volume is in it too, so callers that need
  // a ready volume have to look at state themselves.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "vol-1");
  // The "naa." prefix is cut: "naa.6145290aaaa" is reported as "6145290aaaa", the form
  // makeResourceCopy is given.
  EXPECT_EQ(list[0].wwid, "6145290aaaa");
  EXPECT_EQ(list[0].addressing, "indirect");
  EXPECT_EQ(list[0].readCache, "on");
  EXPECT_EQ(list[0].writeCache, "off");
  EXPECT_EQ(list[0].state, "ready");
  EXPECT_EQ(list[0].hosts, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(list[0].ports, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(list[1].id, "vol-3");
  EXPECT_EQ(list[1].wwid, "600a");
  EXPECT_EQ(list[1].addressing, "");
  EXPECT_TRUE(list[1].hosts.empty());
  EXPECT_EQ(list[1].ports, std::vector<std::string>{"p9"});
  // A skipped record is noted at Debug level with its own text, and no Error is written since the
  // call as a whole succeeded.
  EXPECT_EQ(
      log_.texts("Debug"),
      std::vector<std::string>{list_sig + ": error: out of range\nparsing volume record: " + without_ports});
  EXPECT_TRUE(log_.texts("Error").empty());
}

TEST_F(TatlinTest, VolumeListFailures) {
  connect();
  // An empty list is returned for a failure as well as for an array without volumes, so the log
  // line is what tells them apart. JSON that breaks off, such as "[1,", is reported like a reply
  // of the wrong type.
  const std::vector<std::pair<HttpReply, std::string>> rows = {
      {{500, "oops"}, list_sig + "List volumes error. HTTP Code: 500 REST API responce: oops"},
      {{200, R"({"id":"x"})"},
       list_sig + "Volumes responce is not an array\nHTTP response body: {\"id\":\"x\"}"},
      {{200, "[1,"}, list_sig + "Volumes responce is not an array\nHTTP response body: [1,"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.second);
    array_.on(volumes, {row.first});
    log_.clear();
    EXPECT_TRUE(api_.listVolumes().empty());
    EXPECT_EQ(log_.texts("Error"), std::vector<std::string>{row.second});
  }
}

TEST_F(TatlinTest, SnapshotsReady) {
  connect();
  struct Row {
    const char* name;
    HttpReply reply;
    bool ready;
    std::string level;  // of the one line written, "" for none
    std::string line;
  };
  // No snapshots counts as ready, while a reply that cannot be read counts as not ready, so doubt
  // stops a copy. The check ends at the first snapshot that is not ready: s2 is named and s3, also
  // not ready, is not.
  const std::vector<Row> rows = {
      {"none", {200, "[]"}, true, "", ""},
      {"all ready", {200, R"([{"id":"s1","state":"ready"},{"id":"s2","state":"ready"}])"}, true, "", ""},
      {"one not ready",
       {200, R"([{"id":"s1","state":"ready"},{"id":"s2","state":"creating"},{"id":"s3","state":"x"}])"},
       false,
       "Info",
       ready_sig + "Not ready snapshot exists. Id: s2 State:creating."},
      {"no state",
       {200, R"([{"id":"s1"}])"},
       false,
       "Error",
       ready_sig + ": error: out of range\nSnapshots HTTP response body: [{\"id\":\"s1\"}]"},
      {"not an array",
       {200, "{}"},
       false,
       "Error",
       ready_sig + "Snapshots responce is not an array\nHTTP response body: {}"},
      {"error status",
       {404, "none"},
       false,
       "Error",
       ready_sig + "List snapshots error. HTTP Code: 404 REST API responce: none"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    array_.on(source_snapshots, {row.reply});
    log_.clear();
    EXPECT_EQ(api_.checkExistingSnapshotsReady("vol-1"), row.ready);
    EXPECT_EQ(last_request().method + " " + last_request().target, source_snapshots);
    if (row.level.empty()) {
      // A positive answer writes nothing at any level.
      EXPECT_EQ(log_.all(), "");
    } else {
      EXPECT_EQ(log_.texts(row.level), std::vector<std::string>{row.line});
    }
  }
}

TEST_F(TatlinTest, IdsStayOneSegmentOfTheRequestPath) {
  connect();
  // The id "a b/../c&d" is percent-encoded: space to %20, each slash to %2F, the ampersand to %26.
  // Without that the slashes would add path segments and the ampersand would start a second query
  // parameter.
  array_.on("GET /api/v1/volume-snapshots?volume=a%20b%2F..%2Fc%26d", {{200, "[]"}});
  EXPECT_TRUE(api_.checkExistingSnapshotsReady("a b/../c&d"));
  // Encoding leaves dots as they are, and an empty id leaves no segment, so these three would lead
  // to a different path and must be refused before sending.
  for (const std::string id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    const std::size_t before = server_.requests().size();
    log_.clear();
    EXPECT_FALSE(api_.checkExistingSnapshotsReady(id));
    EXPECT_FALSE(api_.connectVolume(id, {"h"}, {}));
    // For deleteResourceCopy an empty volume id is valid and means that no clone was made, so the
    // refusal is expected for the two dotted ids alone.
    if (!id.empty()) {
      EXPECT_FALSE(api_.deleteResourceCopy({"w", id, "snap-1"}));
    }
    EXPECT_EQ(server_.requests().size(), before) << "no request leaves for an id that names another resource";
    const std::string refusal = "Unusable id for a request path: \"" + id + "\"";
    // One refusal per call, in the order of the calls above. With a refused volume id
    // deleteResourceCopy stops there and does not go on to the snapshot.
    std::vector<std::string> expected{ready_sig + refusal, connect_sig + refusal};
    if (!id.empty()) expected.push_back(delete_sig + refusal);
    EXPECT_EQ(log_.texts("Error"), expected);
  }
}

TEST_F(TatlinTest, MakeSnapshot) {
  connect();
  // The text is the expected Error line; empty marks the row that succeeds and returns "snap-1". A
  // failure returns an empty id.
  const std::vector<std::pair<HttpReply, std::string>> rows = {
      {{200, R"({"id":"snap-1"})"}, ""},
      {{500, "full"}, snapshot_sig + "Create snapshot error. HTTP Code: 500 REST API responce: full"},
      {{200, R"({"name":"x"})"},
       snapshot_sig + ": error: out of range\nCreate snapshot HTTP response body: {\"name\":\"x\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first.body);
    array_.on(new_snapshot, {row.first});
    log_.clear();
    EXPECT_EQ(api_.makeVolumeSnapshot("vol-1"), row.second.empty() ? "snap-1" : "");
    // The exact text is compared, spaces included, so changing the layout of the body breaks this
    // even when the JSON means the same.
    EXPECT_EQ(last_request().body, R"({ "comment" : "Voduvuva snapshot", "volume" : "vol-1"})");
    EXPECT_EQ(log_.texts("Error"), none_or(row.second));
  }
  // A value with quotes stays one JSON string.
  array_.on(new_snapshot, {{200, R"({"id":"snap-1"})"}});
  api_.makeVolumeSnapshot(R"(v"1\)");
  // The quote becomes \" and the backslash becomes \\, so a volume name cannot end the string
  // early and add fields of its own.
  EXPECT_EQ(last_request().body, R"({ "comment" : "Voduvuva snapshot", "volume" : "v\"1\\"})");
}

TEST_F(TatlinTest, MakeClone) {
  // Id and the two cache modes are enough: the modes are copied into the clone request, and the id
  // appears in the log line.
  TatlinAPI::DeviceInfo source;
  source.id = "vol-1";
  source.readCache = "on";
  source.writeCache = "off";
  // The clone's name is built from the snapshot id, "snap-1" plus "-voduvuva-clone".
  const std::string clone_body =
      R"({"alertThreshold": 1, "baseSnapshot": "snap-1", "name": "snap-1-voduvuva-clone", "readCache":"on", "writeCache":"off" })";
  struct Row {
    const char* name;
    std::uint64_t timeout;
    HttpReply reply;
    std::vector<HttpReply> lists;
    std::string id;  // of the result
    std::size_t pauses;
    std::vector<std::string> calls;  // after the clone request
    std::string error;
  };
  // The client looks first and pauses after, so a timeout of 0 still gives one look. A limit of 10
  // gives looks before, between and after two 5-second pauses, three in all, and then the clone is
  // deleted. A list without the clone, as in the second row's middle reply, counts as not ready
  // yet and not as a failure.
  const std::vector<Row> rows = {
      {"ready at once",
       120,
       {200, R"({"id":"clone-1"})"},
       {{200, "[" + source_volume + "," + clone_ready + "]"}},
       "clone-1",
       0,
       {volumes},
       ""},
      {"ready at the third look",
       120,
       {200, R"({"id":"clone-1"})"},
       {{200, "[" + clone_creating + "]"}, {200, "[]"}, {200, "[" + clone_ready + "]"}},
       "clone-1",
       2,
       {volumes, volumes, volumes},
       ""},
      {"ready in time with no time to wait",
       0,
       {200, R"({"id":"clone-1"})"},
       {{200, "[" + clone_ready + "]"}},
       "clone-1",
       0,
       {volumes},
       ""},
      {"never ready: the clone is deleted again",
       10,
       {200, R"({"id":"clone-1"})"},
       {{200, "[" + clone_creating + "]"}},
       "",
       2,
       {volumes, volumes, volumes, delete_clone},
       clone_sig + "Timeout waiting for clone device clone-1"},
      {"refused",
       120,
       {409, "busy"},
       {},
       "",
       0,
       {},
       clone_sig + "Clone volume error. HTTP Code: 409 REST API responce: busy"},
      {"reply without id",
       120,
       {200, R"({"name":"c"})"},
       {},
       "",
       0,
       {},
       clone_sig + ": error: out of range\nClone volume HTTP response body: {\"name\":\"c\"}"},
      {"reply that is not an object",
       120,
       {200, R"(["clone-1"])"},
       {},
       "",
       0,
       {},
       clone_sig + ": error: not an object\nClone volume HTTP response body: [\"clone-1\"]"},
      {"empty id", 120, {200, R"({"id":""})"}, {}, "", 0, {}, clone_sig + "Failed to get clone volume id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestTatlinAPI api;
    ASSERT_TRUE(api.setConnectInfo(info(row.timeout)));
    array_.on(new_clone, {row.reply});
    array_.on(volumes, row.lists);
    // Set for each row, though one row alone is expected to use it; an unwanted delete would show
    // up in the comparison of calls.
    array_.on(delete_clone, {{204, ""}});
    const std::size_t before = server_.requests().size();
    log_.clear();
    const TatlinAPI::DeviceInfo clone = api.makeVolumeClone(source, "snap-1");
    EXPECT_EQ(clone.id, row.id);
    // The parentheses build row.pauses entries of value 5. Braces would build a list of the two
    // numbers instead.
    EXPECT_EQ(api.pauses, std::vector<std::uint64_t>(row.pauses, 5));
    std::vector<std::string> expected{new_clone};
    expected.insert(expected.end(), row.calls.begin(), row.calls.end());
    EXPECT_EQ(calls(before), expected);
    EXPECT_EQ(server_.requests()[before].body, clone_body);
    if (row.error.empty()) {
      // WWID and state can come from the volume list alone, because the reply to the clone request
      // holds nothing but the id.
      EXPECT_EQ(clone.wwid, "6145290cccc");
      EXPECT_EQ(clone.state, "ready");
      EXPECT_TRUE(logged("Info", clone_sig + "Clone for volume: vol-1 ready:clone-1")) << log_.all();
      EXPECT_TRUE(log_.texts("Error").empty()) << log_.all();
    } else {
      EXPECT_EQ(log_.texts("Error"), std::vector<std::string>{row.error});
    }
  }
}

TEST_F(TatlinTest, ConnectVolume) {
  connect();
  struct Row {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<std::string> ports;
    // Statuses 200 and 204 are accepted for mapping; 201 is treated as a refusal, as the last row
    // shows.
    long hosts_status;
    long ports_status;
    std::vector<std::pair<std::string, std::string>> requests;  // route and body
    bool result;
    std::string error;
  };
  const std::string hosts_body = R"({"hosts":[ "a","b"]})";
  const std::string ports_body = R"({"ports":[ "p1","p2"]})";
  // Hosts are mapped before ports, and a refusal of the hosts ends the call, so no port request
  // follows. Empty lists send nothing, which is why the row with two 500 answers still succeeds.
  // When the ports are refused, the hosts already added are not removed here.
  const std::vector<Row> rows = {
      {"ports only", {}, {"p1", "p2"}, 200, 200, {{clone_ports, ports_body}}, true, ""},
      {"hosts only", {"a", "b"}, {}, 204, 200, {{clone_hosts, hosts_body}}, true, ""},
      {"both",
       {"a", "b"},
       {"p1", "p2"},
       204,
       204,
       {{clone_hosts, hosts_body}, {clone_ports, ports_body}},
       true,
       ""},
      {"nothing to map", {}, {}, 500, 500, {}, true, ""},
      {"hosts refused",
       {"a", "b"},
       {"p1", "p2"},
       500,
       200,
       {{clone_hosts, hosts_body}},
       false,
       connect_sig + "Add hosts error. HTTP Code: 500 REST API responce: refused"},
      {"ports refused",
       {"a", "b"},
       {"p1", "p2"},
       200,
       201,
       {{clone_hosts, hosts_body}, {clone_ports, ports_body}},
       false,
       connect_sig + "Add ports error. HTTP Code: 201 REST API responce: refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    array_.on(clone_hosts, {{row.hosts_status, "refused"}});
    array_.on(clone_ports, {{row.ports_status, "refused"}});
    const std::size_t before = server_.requests().size();
    log_.clear();
    EXPECT_EQ(api_.connectVolume("clone-1", row.hosts, row.ports), row.result);
    const auto requests = server_.requests();
    // ASSERT stops the test on a wrong count, because the loop below indexes both lists and would
    // run past the end of the shorter one.
    ASSERT_EQ(requests.size() - before, row.requests.size());
    for (std::size_t i = 0; i < row.requests.size(); ++i) {
      EXPECT_EQ(requests[before + i].method + " " + requests[before + i].target, row.requests[i].first);
      EXPECT_EQ(requests[before + i].body, row.requests[i].second);
    }
    EXPECT_TRUE(logged("Info", connect_sig + "Connecting volume clone-1"));
    // The closing line is written on success alone, including the case with nothing to map.
    EXPECT_EQ(logged("Info", connect_sig + "Connected volume clone-1"), row.result);
    EXPECT_EQ(log_.texts("Error"), none_or(row.error));
  }
}

TEST_F(TatlinTest, DeleteResourceCopy) {
  connect();
  struct Row {
    const char* name;
    // The fields are given in the order WWID, volume id, snapshot id.
    TatlinAPI::ResourceCopy copy;
    long volume_status;
    long snapshot_status;
    std::vector<std::string> calls;
    bool result;
    std::string error;
  };
  // The clone is deleted before the snapshot it is based on. If the clone is refused the snapshot
  // is left alone; if the snapshot is refused the clone is already gone and the result is false.
  // An empty volume id skips the first step.
  const std::vector<Row> rows = {
      {"both deleted", {"w", "clone-1", "snap-1"}, 204, 200, {delete_clone, delete_snapshot}, true, ""},
      {"volume refused: the snapshot stays",
       {"w", "clone-1", "snap-1"},
       409,
       200,
       {delete_clone},
       false,
       delete_sig + "Delete volume error. HTTP Code: 409 REST API responce: in use"},
      {"snapshot refused",
       {"w", "clone-1", "snap-1"},
       200,
       500,
       {delete_clone, delete_snapshot},
       false,
       delete_sig + "Delete snapshot error. HTTP Code: 500 REST API responce: in use"},
      {"no clone was made", {"", "", "snap-1"}, 500, 204, {delete_snapshot}, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    array_.on(delete_clone, {{row.volume_status, "in use"}});
    array_.on(delete_snapshot, {{row.snapshot_status, "in use"}});
    const std::size_t before = server_.requests().size();
    log_.clear();
    EXPECT_EQ(api_.deleteResourceCopy(row.copy), row.result);
    EXPECT_EQ(calls(before), row.calls);
    EXPECT_EQ(logged("Info", delete_sig + "Deleting volume clone-1"), !row.copy.volume_id.empty());
    // Each row has at least one call, so back() is valid. The snapshot is the last call exactly
    // when its deletion was reached.
    EXPECT_EQ(logged("Info", delete_sig + "Deleting snapshot snap-1"), row.calls.back() == delete_snapshot);
    EXPECT_EQ(log_.texts("Error"), none_or(row.error));
  }
}

// A whole copy: the source found by its WWID, a snapshot, a clone based on it, the clone mapped to the
// source's hosts and ports. Every row starts from an array on which all of that succeeds.
TEST_F(TatlinTest, MakeResourceCopy) {
  struct Row {
    const char* name;
    std::uint64_t timeout;
    // Replies that replace the defaults set in the loop, keyed by route; a row states just what
    // differs from a successful run.
    std::map<std::string, std::vector<HttpReply>> changes;
    std::vector<std::string> calls;  // after the login
    std::size_t pauses;
    std::string error;  // empty: the copy is made
  };
  const std::string direct =
      volume_json("vol-1", "naa.6145290aaaa", "ready", R"(,"addressing":"direct","hosts":[],"ports":[])");
  const std::string creating = R"([{"id":"snap-1","state":"creating"}])";
  // Two routes appear twice. The volume list is read to find the source and again to find the
  // clone; the snapshots are read to make sure none is unfinished and again to wait for the new
  // one.
  const std::vector<std::string> made = {volumes,   source_snapshots, new_snapshot, source_snapshots,
                                         new_clone, volumes,          clone_hosts,  clone_ports};
  // A failure undoes what was made so far, clone first and then snapshot, while failures before
  // the snapshot have nothing to undo. In "snapshot never ready" the first list, "[]", answers the
  // check beforehand; the repeating "creating" then answers three looks with two pauses before
  // delete_snapshot.
  const std::vector<Row> rows = {
      {"made", 120, {}, made, 0, ""},
      {"snapshot ready with no time to wait", 0, {}, made, 0, ""},
      {"snapshot ready at the second look",
       120,
       {{source_snapshots, {{200, "[]"}, {200, creating}, {200, R"([{"id":"snap-1","state":"ready"}])"}}}},
       {volumes, source_snapshots, new_snapshot, source_snapshots, source_snapshots, new_clone, volumes,
        clone_hosts, clone_ports},
       1,
       ""},
      {"no such volume",
       120,
       {{volumes, {{200, "[" + clone_ready + "]"}}}},
       {volumes},
       0,
       copy_sig + "Device with 6145290aaaa not found"},
      {"direct addressing",
       120,
       {{volumes, {{200, "[" + direct + "]"}}}},
       {volumes},
       0,
       copy_sig + "Volume adressing is direct Can not make a copy. Indirect adressing is required"},
      {"a snapshot of the volume is not ready",
       120,
       {{source_snapshots, {{200, creating}}}},
       {volumes, source_snapshots},
       0,
       copy_sig + "Not ready snapshots exists. Aborting cloning"},
      {"snapshot refused",
       120,
       {{new_snapshot, {{500, "no"}}}},
       {volumes, source_snapshots, new_snapshot},
       0,
       snapshot_sig + "Create snapshot error. HTTP Code: 500 REST API responce: no"},
      {"snapshot never ready: it is deleted again",
       10,
       {{source_snapshots, {{200, "[]"}, {200, creating}}}},
       {volumes, source_snapshots, new_snapshot, source_snapshots, source_snapshots, source_snapshots,
        delete_snapshot},
       2,
       copy_sig + "Timeout waiting for snapshot"},
      {"clone refused: the snapshot is deleted again",
       120,
       {{new_clone, {{500, "no"}}}},
       {volumes, source_snapshots, new_snapshot, source_snapshots, new_clone, delete_snapshot},
       0,
       clone_sig + "Clone volume error. HTTP Code: 500 REST API responce: no"},
      {"clone without WWID: both are deleted again",
       120,
       {{volumes,
         {{200, "[" + source_volume + "]"}, {200, "[" + volume_json("clone-1", "", "ready") + "]"}}}},
       {volumes, source_snapshots, new_snapshot, source_snapshots, new_clone, volumes, delete_clone,
        delete_snapshot},
       0,
       copy_sig + "Clone volume without WWID: clone-1"},
      {"mapping refused: both are deleted again",
       120,
       {{clone_ports, {{500, "no"}}}},
       {volumes, source_snapshots, new_snapshot, source_snapshots, new_clone, volumes, clone_hosts,
        clone_ports, delete_clone, delete_snapshot},
       0,
       connect_sig + "Add ports error. HTTP Code: 500 REST API responce: no"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The first reply serves the search for the source. The second, which then repeats, serves the
    // wait for the clone, so the clone is ready at the first look.
    array_.on(volumes,
              {{200, "[" + source_volume + "]"}, {200, "[" + source_volume + "," + clone_ready + "]"}});
    // An older snapshot that is ready does not stand in the way of a copy, and the same reply ends
    // the wait for the new one without a pause.
    array_.on(source_snapshots, {{200, R"([{"id":"old","state":"ready"}])"}});
    array_.on(new_snapshot, {{200, R"({"id":"snap-1"})"}});
    array_.on(new_clone, {{200, R"({"id":"clone-1"})"}});
    array_.on(clone_hosts, {{204, ""}});
    array_.on(clone_ports, {{200, "{}"}});
    array_.on(delete_clone, {{204, ""}});
    array_.on(delete_snapshot, {{204, ""}});
    // Applied after the defaults, because the later on() for a route wins.
    for (const auto& change : row.changes) array_.on(change.first, change.second);
    TestTatlinAPI api;
    ASSERT_TRUE(api.setConnectInfo(info(row.timeout)));
    const std::size_t before = server_.requests().size();
    log_.clear();

    const TatlinAPI::ResourceCopy copy = api.makeResourceCopy("6145290aaaa");
    EXPECT_EQ(calls(before), row.calls);
    EXPECT_EQ(api.pauses, std::vector<std::uint64_t>(row.pauses, 5));
    EXPECT_TRUE(logged("Info", copy_sig + "Making copy for wwid 6145290aaaa"));
    if (row.error.empty()) {
      EXPECT_EQ(copy.wwid, "6145290cccc");
      EXPECT_EQ(copy.volume_id, "clone-1");
      EXPECT_EQ(copy.snapshot_id, "snap-1");
      EXPECT_TRUE(logged("Info", copy_sig + "Copy created:clone-1 Copy WWID:6145290cccc")) << log_.all();
      EXPECT_TRUE(log_.texts("Error").empty()) << log_.all();
      const auto requests = server_.requests();
      // The last two requests of a successful copy are the mappings, hosts and then ports. Their
      // values are the default lists of volume_json.
      EXPECT_EQ(requests[requests.size() - 2].body, R"({"hosts":[ "h1","h2"]})");
      EXPECT_EQ(requests.back().body, R"({"ports":[ "p1"]})");
    } else {
      // A failed copy returns no ids at all, even when a snapshot or clone had existed for a
      // while, so a caller has nothing left to delete.
      EXPECT_TRUE(copy.wwid.empty() && copy.volume_id.empty() && copy.snapshot_id.empty());
      // Needed before front(), which is undefined on an empty list. The first Error line is
      // compared because it names the cause; further lines may follow it.
      ASSERT_FALSE(log_.texts("Error").empty());
      EXPECT_EQ(log_.texts("Error").front(), row.error) << log_.all();
    }
  }
}

TEST_F(TatlinTest, SecretsAreMaskedInRepliesThatEchoThem) {
  connect();
  // The token and the password are masked wherever their values occur, even inside a sentence. The
  // value "other" is not a secret of this client and is masked because of its field name,
  // "password".
  array_.on(volumes, {{500, R"({"detail":"token tok-1 rejected for pw-s3cret","password":"other"})"}});
  api_.listVolumes();
  EXPECT_EQ(log_.texts("Error"),
            std::vector<std::string>{list_sig + R"(List volumes error. HTTP Code: 500 REST API responce: )" +
                                     R"({"detail":"token XXX rejected for XXX","password":"XXX"})"});
}

}  // namespace
