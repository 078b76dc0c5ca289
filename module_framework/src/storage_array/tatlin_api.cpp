/*
 * Makes a copy of a storage volume on a Tatlin array over its REST API and removes it again.
 * Callers first set the connection data, which logs in and stores a token that the later requests
 * carry. A copy then runs in a fixed order: find the volume by WWID, check its snapshots, take a
 * new one, wait for it, clone it, wait for the clone, map the clone to the source's hosts and
 * ports. A failure after the snapshot exists deletes the parts made so far. Errors are logged and
 * returned as false or as empty values, and reply bodies pass through a masking step before they
 * reach the log.
 */
#include "module_framework/storage_array/tatlin_api.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/json.hpp>
#include <boost/regex.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <thread>

#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"

namespace voduvuva {
namespace modules_common {

namespace {

// These fixed texts open the log lines of the operation they name, so a line can be traced to its
// method.
const char* const login_signature = "bool voduvuva::modules_common::TatlinAPI::makeLogin()";
const char* const list_signature =
    "std::vector<voduvuva::modules_common::TatlinAPI::DeviceInfo> "
    "voduvuva::modules_common::TatlinAPI::listVolumes()";
const char* const ready_signature =
    "bool voduvuva::modules_common::TatlinAPI::checkExistingSnapshotsReady(const string&)";
const char* const snapshot_signature =
    "std::string voduvuva::modules_common::TatlinAPI::makeVolumeSnapshot(const string&)";
const char* const clone_signature =
    "voduvuva::modules_common::TatlinAPI::DeviceInfo "
    "voduvuva::modules_common::TatlinAPI::makeVolumeClone(const "
    "DeviceInfo&, const string&)";
const char* const connect_signature =
    "bool voduvuva::modules_common::TatlinAPI::connectVolume(const string&, const "
    "std::vector<std::__cxx11::basic_string<char> >&, const std::vector<std::__cxx11::basic_string<char> >&)";
const char* const copy_signature =
    "voduvuva::modules_common::TatlinAPI::ResourceCopy "
    "voduvuva::modules_common::TatlinAPI::makeResourceCopy(const string&)";
const char* const delete_signature =
    "bool voduvuva::modules_common::TatlinAPI::deleteResourceCopy(const ResourceCopy&)";

const char* const mask = "XXX";
// The seconds between two looks at the array while waiting for a snapshot or a clone.
constexpr std::uint64_t poll_seconds = 5;

// A reply body as one JSON text; a null value when it does not parse (depth at most 32, no comments,
// no trailing commas, valid UTF-8 only: the parser's defaults).
boost::json::value parse_reply(const std::string& body) {
  // With an error code the parser does not throw on malformed text. The null value returned
  // instead makes string_of throw and fails is_array, so callers treat a broken body like one of
  // the wrong shape.
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(body, error);
  if (error) return nullptr;
  return value;
}

// The string member key of an object; throws for anything else.
std::string string_of(const boost::json::value& value, const char* key) {
  return std::string(value.as_object().at(key).as_string());
}

// An empty array gives an empty vector. A missing key or an element that is not a string throws,
// and nothing of the partial result is returned.
std::vector<std::string> strings_of(const boost::json::value& value, const char* key) {
  std::vector<std::string> result;
  for (const auto& element : value.as_object().at(key).as_array()) result.emplace_back(element.as_string());
  return result;
}

// The text as it stands between the quotes of a JSON string.
std::string json_text(const std::string& text) {
  // The serializer adds the surrounding quotes and the escapes, and the substr takes the quotes
  // off again. For example a"b is serialized to six characters, and the middle four, a\"b, are
  // returned.
  const std::string quoted = boost::json::serialize(boost::json::string_view(text));
  return quoted.substr(1, quoted.size() - 2);
}

// An id of the array as one segment of a request path or as a query value: every byte other than a
// letter, a digit, "-", ".", "_" and "~" percent-encoded. False for an empty id, "." and "..", which
// would name another resource.
bool path_segment(const std::string& id, std::string& segment) {
  // On refusal segment is left as it was, so callers must test the result before they use it.
  if (id.empty() || id == "." || id == "..") return false;
  static const char* const hex = "0123456789ABCDEF";
  segment.clear();
  for (const char c : id) {
    // The unsigned type matters for bytes above 0x7F: as a negative char they would index outside
    // the hex table.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      segment += c;
    } else {
      segment += '%';
      // The high half of the byte comes first, then the low half. A slash, 0x2F, gives 2 and 15
      // and so becomes %2F, which keeps it from splitting the path.
      segment += hex[byte >> 4];
      segment += hex[byte & 0xF];
    }
  }
  return true;
}

void log_unusable_id(const char* signature, const std::string& id) {
  TsLog(TsLogLvl::Error) << signature << "Unusable id for a request path: " << quote(id) << std::endl;
}

bool is_https(const std::string& host) {
  static const std::string scheme = "https://";
  if (host.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(host[i])) != scheme[i]) return false;
  return true;
}

// The Error line of an exception caught in an operation: boost's system errors and all others apart.
void log_exception(const char* signature, const std::exception& error, const std::string& what_body,
                   const std::string& body) {
  // The cast to a pointer yields null instead of throwing when the exception is of another type,
  // and that alone selects the wording. The body has to be masked by the caller, since it is
  // written here as it comes.
  const bool json_error = dynamic_cast<const boost::system::system_error*>(&error) != nullptr;
  TsLog(TsLogLvl::Error) << signature << (json_error ? ": boost::json: " : ": error: ") << error.what()
                         << '\n'
                         << what_body << body << std::endl;
}

}  // namespace

// Blocks the calling thread. The wait loops add up these pauses only, so time spent in the
// requests themselves does not count towards their timeout.
void TatlinAPI::pause(std::uint64_t seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Masks secrets in two passes: first by member name, then by value. The first also hides a token
// that is not stored yet, such as one in a login reply that could not be used; the second finds
// the current secrets outside those members, for example in an error message.
std::string TatlinAPI::loggable(const std::string& text) const {
  // Members named password or token, whether the text parses or not (also a value cut short).
  static const boost::regex secret_member(
      R"re(("(?:password|token)"\s*:\s*)("(?:[^"\\]|\\.)*"?|[^\s,}\]]*))re",
      boost::regex::perl | boost::regex::icase);
  // The member name and colon are kept and the value is replaced, so {"token":"abc"} becomes
  // {"token":"XXX"}. The closing quote is optional in the pattern, so "token":"ab at the end of a
  // truncated body is masked too.
  std::string result = boost::regex_replace(text, secret_member, std::string("$1\"") + mask + "\"");
  // And the secrets themselves wherever they stand, as they are and as JSON writes them.
  for (const std::string* secret : {&connect_info.password, &token}) {
    // The token is empty before the first login and the password may be empty as well; there is
    // then nothing to search for.
    if (secret->empty()) continue;
    boost::algorithm::replace_all(result, *secret, mask);
    // A password with a quote or a backslash looks different inside a JSON body, so the plain
    // search alone would miss it.
    boost::algorithm::replace_all(result, json_text(*secret), mask);
  }
  return result;
}

// Replaces the connection data and logs in at once. False means the login failed; the new data
// stays set, and the next request tries to log in again because the token is empty.
bool TatlinAPI::setConnectInfo(const ConnectInfo& info) {
  connect_info = info;
  // A token belongs to the array that gave it; it never goes to another address.
  token.clear();
  return makeLogin();
}

// Posts the login and password as JSON and keeps the token from the reply. The token is assigned
// only after it was read successfully, so a failed login leaves the previous value in place.
bool TatlinAPI::makeLogin() {
  if (connect_info.host.empty() || connect_info.login.empty()) {
    TsLog(TsLogLvl::Error) << login_signature << "No login data for Tatlin" << std::endl;
    return false;
  }
  // This test stands before the credentials are put into a request, so the password is not sent to
  // an address without https.
  if (!is_https(connect_info.host)) {
    TsLog(TsLogLvl::Error) << login_signature
                           << "Tatlin REST API address is not https, refused: " << quote(connect_info.host)
                           << std::endl;
    return false;
  }
  boost::json::object credentials;
  credentials["username"] = connect_info.login;
  credentials["password"] = connect_info.password;
  Curl::Request request;
  request.method = Curl::POST;
  request.url = connect_info.host + "/api/v1/login";
  request.headers = {"Content-Type: application/json"};
  request.body = boost::json::serialize(credentials);
  const Curl::Result result = curl.makeRequest(request);
  if (result.value != 200) {
    TsLog(TsLogLvl::Error) << login_signature << "Login error. Curl code: " << static_cast<int>(result.code)
                           << " HTTP Code: " << result.value
                           << " REST API responce: " << loggable(result.body) << std::endl;
    return false;
  }
  try {
    // A reply with status 200 but without a string member "token" throws here and counts as a
    // failed login.
    token = string_of(parse_reply(result.body), "token");
    return true;
  } catch (const std::exception& error) {
    log_exception(login_signature, error, "HTTP response body: ", loggable(result.body));
    return false;
  }
}

// Builds the headers from the token held at the moment of the call, so they must be built anew
// after each login.
Curl::Headers TatlinAPI::authHeaders() const {
  return {"Content-Type:application/json", "Authorization: Bearer " + token};
}

// Sends one authorized request and is the path of all operations except the login itself. It logs
// in first when there is no token, and once more when the array answers 401. If a login fails, a
// default Reply is returned and the caller's status check reports the error.
TatlinAPI::Reply TatlinAPI::sendRequest(const std::string& url, Curl::RequestType type,
                                        const std::string& body) {
  if (token.empty() && !makeLogin()) return {};
  for (int attempt = 0;; ++attempt) {
    Curl::Request request;
    request.method = type;
    request.url = url;
    // Set inside the loop so that the second attempt carries the token of the new login.
    request.headers = authHeaders();
    request.body = body;
    const Curl::Result result = curl.makeRequest(request);
    // A 401 on attempt 0 leads to a login and attempt 1; a second 401 is handed to the caller.
    // There are therefore at most two requests, and a token that is refused again cannot cause an
    // endless loop.
    if (result.value != 401 || attempt == 1) return {result.value, result.body};
    if (!makeLogin()) return {};
  }
}

// Reads all volumes of the array. The result is empty both when there are none and when the
// request or the parsing failed, so a caller cannot tell these cases apart from the result.
std::vector<TatlinAPI::DeviceInfo> TatlinAPI::listVolumes() {
  const Reply reply = sendRequest(connect_info.host + "/api/v1/volumes", Curl::GET, "");
  if (reply.status != 200) {
    TsLog(TsLogLvl::Error) << list_signature << "List volumes error. HTTP Code: " << reply.status
                           << " REST API responce: " << loggable(reply.body) << std::endl;
    return {};
  }
  std::vector<DeviceInfo> volumes;
  try {
    const boost::json::value json = parse_reply(reply.body);
    if (!json.is_array()) {
      TsLog(TsLogLvl::Error) << list_signature << "Volumes responce is not an array" << '\n'
                             << "HTTP response body: " << loggable(reply.body) << std::endl;
      return {};
    }
    for (const auto& element : json.get_array()) {
      // The inner try limits a bad record to itself: it is logged at Debug level and skipped,
      // while the other volumes are still returned.
      try {
        DeviceInfo volume;
        volume.wwid = string_of(element, "wwid");
        volume.id = string_of(element, "id");
        // WWIDs are kept without the "naa." prefix, so "naa.6001" is stored as "6001".
        // makeResourceCopy compares against this form.
        if (volume.wwid.compare(0, 4, "naa.") == 0) volume.wwid.erase(0, 4);
        // Only this member may be absent. Any other missing member throws and drops the volume
        // from the list.
        if (element.as_object().contains("addressing")) volume.addressing = string_of(element, "addressing");
        volume.readCache = string_of(element, "readCache");
        volume.writeCache = string_of(element, "writeCache");
        volume.state = string_of(element, "state");
        volume.hosts = strings_of(element, "hosts");
        volume.ports = strings_of(element, "ports");
        volumes.push_back(std::move(volume));
      } catch (const std::exception& error) {
        TsLog(TsLogLvl::Debug) << list_signature << ": error: " << error.what() << '\n'
                               << "parsing volume record: " << loggable(boost::json::serialize(element))
                               << std::endl;
      }
    }
    return volumes;
  } catch (const std::exception& error) {
    log_exception(list_signature, error, "Volumes HTTP response body: ", loggable(reply.body));
    return {};
  }
}

// True when every snapshot the array lists for the volume is in state "ready", which includes a
// volume without snapshots. A failed request or an unreadable reply also gives false, so the
// waiting loop in makeResourceCopy simply asks again.
bool TatlinAPI::checkExistingSnapshotsReady(const std::string& volume) {
  std::string segment;
  // The id becomes part of the query, where a character such as & would otherwise start another
  // parameter.
  if (!path_segment(volume, segment)) {
    log_unusable_id(ready_signature, volume);
    return false;
  }
  const Reply reply =
      sendRequest(connect_info.host + "/api/v1/volume-snapshots?volume=" + segment, Curl::GET, "");
  if (reply.status != 200) {
    TsLog(TsLogLvl::Error) << ready_signature << "List snapshots error. HTTP Code: " << reply.status
                           << " REST API responce: " << loggable(reply.body) << std::endl;
    return false;
  }
  try {
    const boost::json::value json = parse_reply(reply.body);
    if (!json.is_array()) {
      TsLog(TsLogLvl::Error) << ready_signature << "Snapshots responce is not an array" << '\n'
                             << "HTTP response body: " << loggable(reply.body) << std::endl;
      return false;
    }
    for (const auto& snapshot : json.get_array()) {
      const std::string state = string_of(snapshot, "state");
      if (state != "ready") {
        TsLog(TsLogLvl::Info) << ready_signature
                              << "Not ready snapshot exists. Id: " << string_of(snapshot, "id")
                              << " State:" << state << "." << std::endl;
        return false;
      }
    }
    return true;
  } catch (const std::exception& error) {
    log_exception(ready_signature, error, "Snapshots HTTP response body: ", loggable(reply.body));
    return false;
  }
}

// Asks for a snapshot and returns its id, or an empty string on failure. The snapshot need not be
// ready yet; makeResourceCopy waits for that.
std::string TatlinAPI::makeVolumeSnapshot(const std::string& volume) {
  const Reply reply =
      sendRequest(connect_info.host + "/api/v1/volume-snapshots", Curl::POST,
                  "{ \"comment\" : \"Voduvuva snapshot\", \"volume\" : \"" + json_text(volume) + "\"}");
  if (reply.status != 200) {
    TsLog(TsLogLvl::Error) << snapshot_signature << "Create snapshot error. HTTP Code: " << reply.status
                           << " REST API responce: " << loggable(reply.body) << std::endl;
    return {};
  }
  try {
    return string_of(parse_reply(reply.body), "id");
  } catch (const std::exception& error) {
    log_exception(snapshot_signature, error, "Create snapshot HTTP response body: ", loggable(reply.body));
    return {};
  }
}

// Creates a volume from the snapshot and waits until the array lists it as "ready". The cache
// settings are taken from the source, and the name derives from the snapshot id: "s1" gives
// "s1-voduvuva-clone". On failure the returned DeviceInfo is a default one, which the caller
// recognizes by its empty id.
TatlinAPI::DeviceInfo TatlinAPI::makeVolumeClone(const DeviceInfo& source, const std::string& snapshot) {
  TsLog(TsLogLvl::Info) << clone_signature << "Cloning volume: " << source.id
                        << " with snapshot base:" << snapshot << std::endl;
  const std::string name = json_text(snapshot);
  const Reply reply =
      sendRequest(connect_info.host + "/api/v1/volumes", Curl::POST,
                  "{\"alertThreshold\": 1, \"baseSnapshot\": \"" + name + "\", \"name\": \"" + name +
                      "-voduvuva-clone\", \"readCache\":\"" + json_text(source.readCache) +
                      "\", \"writeCache\":\"" + json_text(source.writeCache) + "\" }");
  if (reply.status != 200) {
    TsLog(TsLogLvl::Error) << clone_signature << "Clone volume error. HTTP Code: " << reply.status
                           << " REST API responce: " << loggable(reply.body) << std::endl;
    return {};
  }
  std::string clone_id;
  try {
    clone_id = string_of(parse_reply(reply.body), "id");
  } catch (const std::exception& error) {
    log_exception(clone_signature, error, "Clone volume HTTP response body: ", loggable(reply.body));
    return {};
  }
  // Without an id the clone could be neither found in the list below nor deleted.
  if (clone_id.empty()) {
    TsLog(TsLogLvl::Error) << clone_signature << "Failed to get clone volume id" << std::endl;
    return {};
  }

  // Looks first and pauses afterwards, so a timeout of 0 still gives one look. With a timeout of
  // 12 the looks come at 0, 5, 10 and 15 counted seconds, and the last one ends the wait.
  for (std::uint64_t waited = 0;; waited += poll_seconds) {
    for (const auto& volume : listVolumes()) {
      // A clone that is not listed, or a list that could not be read, is treated as not ready yet.
      if (volume.id != clone_id) continue;
      if (volume.state == "ready") {
        TsLog(TsLogLvl::Info) << clone_signature << "Clone for volume: " << source.id
                              << " ready:" << volume.id << std::endl;
        return volume;
      }
      // Ids are matched exactly, so the rest of the list is of no interest. This leaves the inner
      // loop only, and the wait goes on.
      break;
    }
    if (waited >= connect_info.timeout) break;
    pause(poll_seconds);
  }
  TsLog(TsLogLvl::Error) << clone_signature << "Timeout waiting for clone device " << clone_id << std::endl;
  // Only the clone is removed here. The snapshot belongs to makeResourceCopy, which deletes it
  // when it sees the empty result.
  deleteResourceCopy({"", clone_id, ""});
  return {};
}

// Maps the volume to hosts first and then to ports, one request for each list. It stops at the
// first failure and does not undo a mapping already made; makeResourceCopy deletes the whole clone
// in that case.
bool TatlinAPI::connectVolume(const std::string& volume, const std::vector<std::string>& hosts,
                              const std::vector<std::string>& ports) {
  TsLog(TsLogLvl::Info) << connect_signature << "Connecting volume " << volume << std::endl;
  std::string segment;
  if (!path_segment(volume, segment)) {
    log_unusable_id(connect_signature, volume);
    return false;
  }
  struct Mapping {
    // A reference to the caller's list, which outlives the loop, so no names are copied.
    const std::vector<std::string>& names;
    const char* member;
    const char* path;
    const char* failure;
  };
  for (const Mapping& mapping : {Mapping{hosts, "hosts", "/add-hosts", "Add hosts error. HTTP Code: "},
                                 Mapping{ports, "ports", "/add-ports", "Add ports error. HTTP Code: "}}) {
    // An empty list sends no request, and with both lists empty the method succeeds without any.
    // The body below also relies on at least one name.
    if (mapping.names.empty()) continue;
    std::string body = std::string("{\"") + mapping.member + "\":[ ";
    for (const auto& name : mapping.names) body += "\"" + json_text(name) + "\",";
    // Removes the comma after the last name, which JSON does not allow. Names h1 and h2 give
    // {"hosts":[ "h1","h2"]}.
    body.pop_back();
    body += "]}";
    const Reply reply =
        sendRequest(connect_info.host + "/api/v1/volumes/" + segment + mapping.path, Curl::POST, body);
    if (reply.status != 200 && reply.status != 204) {
      TsLog(TsLogLvl::Error) << connect_signature << mapping.failure << reply.status
                             << " REST API responce: " << loggable(reply.body) << std::endl;
      return false;
    }
  }
  TsLog(TsLogLvl::Info) << connect_signature << "Connected volume " << volume << std::endl;
  return true;
}

// Expects the WWID without the "naa." prefix, as listVolumes stores it. The call blocks while it
// waits for the snapshot and then for the clone, each with the full timeout of its own.
TatlinAPI::ResourceCopy TatlinAPI::makeResourceCopy(const std::string& wwid) {
  TsLog(TsLogLvl::Info) << copy_signature << "Making copy for wwid " << wwid << std::endl;
  DeviceInfo source;
  bool found = false;
  for (auto& volume : listVolumes()) {
    if (volume.wwid == wwid) {
      // Moving out of the list element is fine because the loop ends right after it and the list
      // is a temporary.
      source = std::move(volume);
      found = true;
      break;
    }
  }
  if (!found) {
    TsLog(TsLogLvl::Error) << copy_signature << "Device with " << wwid << " not found" << std::endl;
    return {};
  }
  if (source.addressing != "indirect") {
    TsLog(TsLogLvl::Error) << copy_signature << "Volume adressing is " << source.addressing
                           << " Can not make a copy. Indirect adressing is required" << std::endl;
    return {};
  }
  // The wait below looks at all snapshots of the volume, not just the new one. An older one that
  // is not ready would hold it up, so this is settled before anything is created.
  if (!checkExistingSnapshotsReady(source.id)) {
    TsLog(TsLogLvl::Error) << copy_signature << "Not ready snapshots exists. Aborting cloning" << std::endl;
    return {};
  }
  const std::string snapshot = makeVolumeSnapshot(source.id);
  if (snapshot.empty()) return {};

  // From here on a failure deletes what this copy made on the array.
  for (std::uint64_t waited = 0; !checkExistingSnapshotsReady(source.id); waited += poll_seconds) {
    // Reached only after a check that did not succeed, so a snapshot that becomes ready on the
    // last look is still used.
    if (waited >= connect_info.timeout) {
      TsLog(TsLogLvl::Error) << copy_signature << "Timeout waiting for snapshot" << std::endl;
      deleteResourceCopy({"", "", snapshot});
      return {};
    }
    pause(poll_seconds);
  }
  const DeviceInfo clone = makeVolumeClone(source, snapshot);
  if (clone.id.empty()) {
    // The clone is not named here: makeVolumeClone returns no id on failure and has already tried
    // to delete a clone that timed out.
    deleteResourceCopy({"", "", snapshot});
    return {};
  }
  // A copy without a WWID could never be told from the other devices of the host.
  if (clone.wwid.empty()) {
    TsLog(TsLogLvl::Error) << copy_signature << "Clone volume without WWID: " << clone.id << std::endl;
    deleteResourceCopy({"", clone.id, snapshot});
    return {};
  }
  // The clone gets the same hosts and ports as the source volume.
  if (!connectVolume(clone.id, source.hosts, source.ports)) {
    deleteResourceCopy({"", clone.id, snapshot});
    return {};
  }
  TsLog(TsLogLvl::Info) << copy_signature << "Copy created:" << clone.id << " Copy WWID:" << clone.wwid
                        << std::endl;
  return {clone.wwid, clone.id, snapshot};
}

// Deletes the clone and the snapshot named by their ids; the WWID is not used. Empty ids are
// skipped, which lets makeResourceCopy pass a partial copy, and a copy with neither id succeeds
// without a request.
bool TatlinAPI::deleteResourceCopy(const ResourceCopy& copy) {
  struct Part {
    const std::string& id;
    const char* info;
    const char* path;
    const char* failure;
  };
  // The volume goes first because it was cloned from the snapshot. If its deletion fails, the
  // method returns and the snapshot is left alone.
  for (const Part& part :
       {Part{copy.volume_id, "Deleting volume ", "/api/v1/volumes/", "Delete volume error. HTTP Code: "},
        Part{copy.snapshot_id, "Deleting snapshot ", "/api/v1/volume-snapshots/",
             "Delete snapshot error. HTTP Code: "}}) {
    // This must precede path_segment, which refuses an empty id and would turn a skipped part into
    // a failure.
    if (part.id.empty()) continue;
    TsLog(TsLogLvl::Info) << delete_signature << part.info << part.id << std::endl;
    std::string segment;
    if (!path_segment(part.id, segment)) {
      log_unusable_id(delete_signature, part.id);
      return false;
    }
    const Reply reply = sendRequest(connect_info.host + part.path + segment, Curl::DELETE, "");
    if (reply.status != 200 && reply.status != 204) {
      TsLog(TsLogLvl::Error) << delete_signature << part.failure << reply.status
                             << " REST API responce: " << loggable(reply.body) << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace modules_common
}  // namespace voduvuva
