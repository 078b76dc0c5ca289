#pragma once
// Client-defined storages: the places on the client side where a task may keep its archives instead of
// the media server (a local directory, a cloud bucket, the default storage), as the client daemon
// describes them, and the settings of a cloud storage.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ClientDefinedStorageInfo {
  // 1 a local directory, 2 a cloud storage, 3 the module's default storage.
  std::int32_t type = 0;
  std::int32_t id = 0;
  // Local directory: its path; cloud: the JSON text of its settings; default: empty; for a short storage
  // name: the payload after the at sign.
  std::string json;

  bool isValidType() const;
  static bool isValidType(const ClientDefinedStorageInfo& info);

  // Reads a short storage name: a type word ("local-directory", "default", "cloud"), one more
  // character, the decimal id, any text, "@" and the payload. True when the payload is not empty; the
  // type and the id stay in info even when it is false. Writes nothing to the log.
  static bool parseStorageName(const std::string& name, ClientDefinedStorageInfo& info);

  // Fills info from one line of the decrypted storages file: {"id": <integer>, "method": {...}}.
  static bool splitClientDefinedStorageRecord(const std::string& record, ClientDefinedStorageInfo& info);

  // Appends (type, payload) for every storage name among the member values of the JSON object json.
  static bool parseJsonOfClientDefinedStorage(const std::string& json,
                                              std::vector<std::pair<int, std::string>>& storages);
};

struct ClientDefinedCloudInfo {
  std::string host;        // "cloud-host"
  std::string port;        // "cloud-port"
  std::string bucket;      // "cloud-bucket"
  std::string access_key;  // "access-key" (a credential)
  std::string secret_key;  // "secret-key" (a credential)
  bool secure = true;      // "cloud-secure": "yes" or "true"

  // Empties the five texts and sets secure.
  void clear();
  // Sets the field named by key; false for a key outside the six names.
  bool setCloudInfoField(const std::string& key, const std::string& value);
  // Sets a field for every member of settings; a value that is not a JSON string throws the JSON
  // library's error. An unknown key is logged by its name only.
  void fillFromJson(const boost::json::object& settings);
};
