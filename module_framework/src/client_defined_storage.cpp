/*
 * Turns JSON descriptions of client defined storages into typed fields: type 1 is a local
 * directory, 2 a cloud and 3 the module's default storage. A single record with "id" and "method"
 * goes through splitClientDefinedStorageRecord, while an object whose values are texts such as
 * "cloud-2@..." goes through parseJsonOfClientDefinedStorage, which leaves the splitting of each
 * text to parseStorageName. The json field of a cloud stays JSON text, and
 * ClientDefinedCloudInfo::fillFromJson takes its parsed form apart key by key. A parser that
 * returns false may already have changed its output argument.
 */
#include "module_framework/client_defined_storage.h"

#include <algorithm>
#include <boost/json.hpp>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <new>

#include "ts_include/ts_log.h"

namespace {

const char* const split_signature =
    "static bool ClientDefinedStorageInfo::splitClientDefinedStorageRecord(const string&, "
    "ClientDefinedStorageInfo&)";
const char* const storages_json_signature =
    "static bool ClientDefinedStorageInfo::parseJsonOfClientDefinedStorage(const string&, "
    "std::vector<std::pair<int, std::__cxx11::basic_string<char> > >&)";

// Credentials of a cloud storage never reach a log line.
bool is_credential_key(boost::json::string_view key) {
  // The match is exact and case-sensitive. A new credential key in setCloudInfoField has to be
  // added here too, or loggable_record would print its value.
  return key == "secret-key" || key == "access-key";
}

// Recursion finds credentials at any depth: {"method":{"cloud":{"secret-key":"x"}}} becomes
// {"method":{"cloud":{"secret-key":"***"}}}. The whole value is replaced, even if it is an object
// or an array.
void mask_credentials(boost::json::value& value) {
  if (value.is_object()) {
    for (auto& member : value.get_object()) {
      if (is_credential_key(member.key()))
        member.value() = "***";
      else
        mask_credentials(member.value());
    }
  } else if (value.is_array()) {
    for (auto& element : value.get_array()) mask_credentials(element);
  }
}

// The record as it may appear in a log line: the parsed record written again with its credentials masked.
std::string loggable_record(const boost::json::value& record) {
  // Masking overwrites values, so it works on a copy and the caller's record keeps its real
  // credentials.
  boost::json::value copy = record;
  mask_credentials(copy);
  return boost::json::serialize(copy);
}

std::string without_double_quotes(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

// Ties the word that begins a storage name to the number kept in ClientDefinedStorageInfo::type.
struct StorageWord {
  const char* word;
  std::int32_t type;
};
// Tested in this order.
const StorageWord storage_words[] = {{"local-directory", 1}, {"default", 3}, {"cloud", 2}};

}  // namespace

bool ClientDefinedStorageInfo::isValidType() const {
  return type == 1 || type == 2 || type == 3;
}

bool ClientDefinedStorageInfo::isValidType(const ClientDefinedStorageInfo& info) {
  return info.isValidType();
}

// Splits a name made of type word, separator, id, '@' and the rest. For
// "local-directory-7@/backup" the word has 15 characters, so position is 16, the id is 7 and json
// becomes "/backup".
bool ClientDefinedStorageInfo::parseStorageName(const std::string& name, ClientDefinedStorageInfo& info) {
  const StorageWord* found = nullptr;
  for (const auto& candidate : storage_words) {
    // A name shorter than the word compares as unequal, so no length test is needed first.
    if (name.compare(0, std::char_traits<char>::length(candidate.word), candidate.word) == 0) {
      found = &candidate;
      break;
    }
  }
  if (found == nullptr) return false;
  info.type = found->type;
  // The type word is followed by one separator character of any kind.
  const std::size_t position = std::char_traits<char>::length(found->word) + 1;
  // A name that ends right after the separator, such as "cloud-", passes this test but leaves
  // std::stoi an empty text, and its exception gives false below.
  if (name.size() < position) return false;
  try {
    // std::stoi stops at the first character that is no digit, so the '@' part does not disturb
    // it. A missing number or one beyond int throws.
    info.id = std::stoi(name.substr(position));
  } catch (const std::exception&) {
    return false;
  }
  // The first '@' after the separator divides the name and later ones stay in the text:
  // "default-3@a@b" gives "a@b". Without an '@', or with nothing after it, the result is false.
  const std::size_t at = name.find('@', position);
  info.json = at == std::string::npos ? std::string() : name.substr(at + 1);
  return !info.json.empty();
}

bool ClientDefinedStorageInfo::splitClientDefinedStorageRecord(const std::string& record,
                                                               ClientDefinedStorageInfo& info) {
  try {
    boost::json::error_code error;
    boost::json::value parsed;
    try {
      // With an error code given, a syntax error is reported through error and not thrown; running
      // out of memory still throws, hence the inner catch.
      parsed = boost::json::parse(record, error);
    } catch (const std::bad_alloc& e) {
      TsLog(TsLogLvl::Error) << split_signature << ": json parsing failed: " << e.what() << std::endl;
      return false;
    }
    if (error) {
      // A record that does not parse is not written to the log: it may hold a credential.
      TsLog(TsLogLvl::Error) << split_signature << ": boost::json: " << error.message() << std::endl;
      return false;
    }
    if (!parsed.is_object()) {
      TsLog(TsLogLvl::Error) << split_signature << ": json value is not an object" << std::endl;
      return false;
    }
    const boost::json::object& object = parsed.get_object();
    const boost::json::value* id = object.if_contains("id");
    const boost::json::value* method = object.if_contains("method");
    if (id == nullptr || method == nullptr) {
      TsLog(TsLogLvl::Error) << split_signature
                             << ": storage record format is invalid: " << loggable_record(parsed)
                             << std::endl;
      return false;
    }
    // Only an integer that fits the 32-bit id is taken; a larger one would name another storage.
    if (!id->is_int64() || id->get_int64() < std::numeric_limits<std::int32_t>::min() ||
        id->get_int64() > std::numeric_limits<std::int32_t>::max()) {
      TsLog(TsLogLvl::Error) << split_signature << ": id is not a number: " << loggable_record(parsed)
                             << std::endl;
      return false;
    }
    // The range test above makes this cast lossless: 2147483647 passes and 2147483648 is refused.
    info.id = static_cast<std::int32_t>(id->get_int64());
    if (!method->is_object()) {
      TsLog(TsLogLvl::Error) << split_signature << ": method is not an object" << std::endl;
      return false;
    }
    const boost::json::object& methods = method->get_object();
    // An empty "method" object stands for the default storage. Clearing json keeps a text from an
    // earlier use of info from staying behind.
    if (methods.empty()) {
      info.type = 3;
      info.json.clear();
      return true;
    }
    // The first member with a known key decides and unknown keys are skipped, so
    // {"x":1,"cloud":{}} gives type 2. Without a known key the loop ends at the Error line below.
    for (const auto& member : methods) {
      const std::string key = without_double_quotes(std::string(member.key()));
      if (key == "local-directory") {
        info.type = 1;
        info.json = without_double_quotes(boost::json::serialize(member.value()));
        return true;
      }
      if (key == "cloud") {
        info.type = 2;
        // The quotes stay here, unlike for a local directory, because this text is parsed as JSON
        // again when the cloud storage is taken.
        info.json = boost::json::serialize(member.value());
        return true;
      }
    }
    TsLog(TsLogLvl::Error) << split_signature
                           << ": can't parse client defined storage json string: " << loggable_record(parsed)
                           << std::endl;
    return false;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << split_signature << ": " << e.what() << std::endl;
    return false;
  }
}

// Appends type and text of each storage to the list without clearing it first; the parsed id is
// not passed on. After a failure, the storages read before the bad one remain in the list.
bool ClientDefinedStorageInfo::parseJsonOfClientDefinedStorage(
    const std::string& json, std::vector<std::pair<int, std::string>>& storages) {
  try {
    boost::json::value parsed;
    try {
      // This overload throws on a syntax error, which the outer catch turns into false.
      parsed = boost::json::parse(json);
    } catch (const std::bad_alloc& e) {
      TsLog(TsLogLvl::Error) << storages_json_signature << ": json parsing failed: " << e.what() << std::endl;
      return false;
    }
    if (!parsed.is_object()) {
      TsLog(TsLogLvl::Error) << storages_json_signature << ": json value is not an object" << std::endl;
      return false;
    }
    for (const auto& member : parsed.get_object()) {
      const std::string key = without_double_quotes(std::string(member.key()));
      const std::string value = without_double_quotes(boost::json::serialize(member.value()));
      TsLog(TsLogLvl::Debug) << "Key: " << key << ", value: " << value << std::endl;
      // An empty JSON string is nothing but its two quotes, so it ends up empty here and is
      // skipped without failing the list.
      if (value.empty()) continue;
      ClientDefinedStorageInfo info;
      if (!parseStorageName(value, info)) {
        TsLog(TsLogLvl::Error) << storages_json_signature
                               << ": wrong client defined storage type here: " << value << std::endl;
        return false;
      }
      storages.emplace_back(info.type, info.json);
    }
    return true;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << storages_json_signature << ": exception: " << e.what() << std::endl;
    return false;
  }
}

void ClientDefinedCloudInfo::clear() {
  host.clear();
  port.clear();
  bucket.clear();
  access_key.clear();
  secret_key.clear();
  // Settings without a "cloud-secure" key therefore mean a secure connection.
  secure = true;
}

bool ClientDefinedCloudInfo::setCloudInfoField(const std::string& key, const std::string& value) {
  using Setter = std::function<void(ClientDefinedCloudInfo&, const std::string&)>;
  // Built once, at the first call. For "cloud-secure" just the exact texts "yes" and "true" turn
  // the flag on; another text, such as "1", turns it off.
  static const std::map<std::string, Setter> setters = {
      {"cloud-host", [](ClientDefinedCloudInfo& info, const std::string& v) { info.host = v; }},
      {"cloud-port", [](ClientDefinedCloudInfo& info, const std::string& v) { info.port = v; }},
      {"cloud-bucket", [](ClientDefinedCloudInfo& info, const std::string& v) { info.bucket = v; }},
      {"access-key", [](ClientDefinedCloudInfo& info, const std::string& v) { info.access_key = v; }},
      {"secret-key", [](ClientDefinedCloudInfo& info, const std::string& v) { info.secret_key = v; }},
      {"cloud-secure",
       [](ClientDefinedCloudInfo& info, const std::string& v) { info.secure = v == "yes" || v == "true"; }},
  };
  const auto setter = setters.find(key);
  if (setter == setters.end()) return false;
  setter->second(*this, value);
  return true;
}

void ClientDefinedCloudInfo::fillFromJson(const boost::json::object& settings) {
  for (const auto& member : settings) {
    const std::string key(member.key());
    // as_string throws when the value is not a string, so {"cloud-port": 443} ends the loop with
    // an exception while "443" is taken. Fields set before that keep their values, and the caller
    // has to clear them.
    const std::string value(member.value().as_string());
    if (!setCloudInfoField(key, value)) {
      // The value of an unknown key may be a misspelt credential: only the name is logged.
      TsLog(TsLogLvl::Warning) << "The ClientDefinedCloudInfo structure failed to set key-value: " << key
                               << std::endl;
    }
  }
}
