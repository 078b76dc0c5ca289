// Client-defined storages: names, types, the records of the task and the cloud settings.
#include "module_framework/client_defined_storage.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "test_support/log_capture.h"

namespace {

// The refusal tests put this text in front of each expected message and compare complete log
// lines. It has to match the logged text character for character, so a renamed function or changed
// parameter type means a change here too.
const std::string split_signature =
    "static bool ClientDefinedStorageInfo::splitClientDefinedStorageRecord(const string&, "
    "ClientDefinedStorageInfo&)";
// The long spelling of std::string is the one libstdc++ gives under its C++11 ABI. A build with
// another standard library may well spell it differently.
const std::string storages_signature =
    "static bool ClientDefinedStorageInfo::parseJsonOfClientDefinedStorage(const string&, "
    "std::vector<std::pair<int, std::__cxx11::basic_string<char> > >&)";

// A name is a known prefix, one separator character, a number, and the payload after the first
// '@'. For "cloud_12-extra text@a@b" that gives type 2 and id 12, the text between number and '@'
// is ignored, and the second '@' stays in the payload "a@b".
TEST(StorageName, Table) {
  struct Row {
    std::string name;
    bool result;
    int type;
    int id;
    std::string json;
  };
  // Refused names may still leave partial results: "cloud:12@" returns false with type 2 and id 12
  // already set, because only the payload is lacking. The id 99999999999 does not fit a 32-bit
  // int, so it stays 0 while the type is kept. A caller must therefore look at the result before
  // using the fields.
  const std::vector<Row> rows = {
      {"cloud:12@bucket/archive", true, 2, 12, "bucket/archive"},
      {"cloud#12@payload", true, 2, 12, "payload"},
      {"cloud_12-extra text@a@b", true, 2, 12, "a@b"},
      {"local-directory:3@/mnt/backup/arch", true, 1, 3, "/mnt/backup/arch"},
      {"default:0@archive", true, 3, 0, "archive"},
      {"default: -7@x", true, 3, -7, "x"},
      {"local-directory", false, 1, 0, ""},
      {"local-directory:", false, 1, 0, ""},
      {"cloud:12", false, 2, 12, ""},
      {"cloud:12@", false, 2, 12, ""},
      {"cloud:ab@payload", false, 2, 0, ""},
      {"cloud:99999999999@payload", false, 2, 0, ""},
      {"Cloud:1@payload", false, 0, 0, ""},
      {"s3:1@payload", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new record for each row, so the zeros expected from unknown prefixes are simply its
    // starting values.
    ClientDefinedStorageInfo info;
    test_support::LogCapture log;
    EXPECT_EQ(ClientDefinedStorageInfo::parseStorageName(row.name, info), row.result);
    EXPECT_EQ(info.type, row.type);
    EXPECT_EQ(info.id, row.id);
    EXPECT_EQ(info.json, row.json);
    EXPECT_EQ(log.all(), "") << "the name reader writes nothing to the log";
  }
}

TEST(StorageName, UnknownNameLeavesTheRecordUnchanged) {
  // The table above starts from zeros and cannot tell an untouched record from a reset one. Values
  // other than the defaults make that difference visible.
  ClientDefinedStorageInfo info;
  info.type = 1;
  info.id = 5;
  info.json = "kept";
  EXPECT_FALSE(ClientDefinedStorageInfo::parseStorageName("ftp:1@x", info));
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(info.id, 5);
  EXPECT_EQ(info.json, "kept");
}

TEST(StorageType, ValidTypes) {
  // The loop runs one step past the lower bound's neighbour 0 and one step above the upper bound
  // 3, and holds the member and the static form to the same answer.
  for (int type = -1; type <= 4; ++type) {
    ClientDefinedStorageInfo info;
    info.type = type;
    EXPECT_EQ(info.isValidType(), type >= 1 && type <= 3) << type;
    EXPECT_EQ(ClientDefinedStorageInfo::isValidType(info), type >= 1 && type <= 3) << type;
  }
}

TEST(StorageRecord, Accepted) {
  struct Row {
    std::string record;
    int type;
    int id;
    std::string json;
  };
  // An empty method object means the default storage, type 3, with no payload. Cloud settings are
  // serialized again without blanks, so the expected text differs from the input. An unknown key
  // such as "other" is tolerated beside a known one. Where both known methods occur, cloud is
  // taken; it also stands first in that row, so the row does not show whether precedence or order
  // decides.
  const std::vector<Row> rows = {
      {R"({"id": 7, "method": {}})", 3, 7, ""},
      {R"({"id": 2, "method": {"local-directory": "/mnt/backup"}})", 1, 2, "/mnt/backup"},
      {R"({"id": 2, "method": {"local-directory": "/mnt/with \"quotes\""}})", 1, 2, "/mnt/with \\quotes\\"},
      {R"({"id": 4, "method": {"other": 1, "cloud": {"cloud-host": "h", "secret-key": "s"}}})", 2, 4,
       R"({"cloud-host":"h","secret-key":"s"})"},
      {R"({"id": 5, "method": {"cloud": {"cloud-host": "h"}, "local-directory": "/x"}})", 2, 5,
       R"({"cloud-host":"h"})"},
      {R"({"id": -3, "extra": true, "method": {"local-directory": "/y"}})", 1, -3, "/y"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record);
    ClientDefinedStorageInfo info;
    test_support::LogCapture log;
    EXPECT_TRUE(ClientDefinedStorageInfo::splitClientDefinedStorageRecord(row.record, info));
    EXPECT_EQ(info.type, row.type);
    EXPECT_EQ(info.id, row.id);
    EXPECT_EQ(info.json, row.json);
    EXPECT_EQ(log.texts("Error"), std::vector<std::string>());
  }
}

TEST(StorageRecord, RefusedWithTheirLines) {
  struct Row {
    std::string record;
    std::string error;
  };
  // Messages that quote the record quote its serialized form, so blanks vanish and 7.5 appears as
  // 7.5E0. The id 4294967303 is 2^32 + 7: cut to 32 bits it would pass as 7, so this row guards
  // against silent narrowing.
  const std::vector<Row> rows = {
      {"[1, 2]", ": json value is not an object"},
      {R"({"method": {}})", R"(: storage record format is invalid: {"method":{}})"},
      {R"({"id": 1})", R"(: storage record format is invalid: {"id":1})"},
      {R"({"id": "7", "method": {}})", R"(: id is not a number: {"id":"7","method":{}})"},
      {R"({"id": 7.5, "method": {}})", R"(: id is not a number: {"id":7.5E0,"method":{}})"},
      {R"({"id": 4294967303, "method": {}})", R"(: id is not a number: {"id":4294967303,"method":{}})"},
      {R"({"id": 1, "method": "local-directory"})", ": method is not an object"},
      {R"({"id": 1, "method": {"ftp": "x"}})",
       R"(: can't parse client defined storage json string: {"id":1,"method":{"ftp":"x"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record);
    ClientDefinedStorageInfo info;
    test_support::LogCapture log;
    EXPECT_FALSE(ClientDefinedStorageInfo::splitClientDefinedStorageRecord(row.record, info));
    // Comparing the whole vector also demands that a refusal logs exactly one Error line.
    EXPECT_EQ(log.texts("Error"), (std::vector<std::string>{split_signature + row.error}));
  }
}

TEST(StorageRecord, CredentialsNeverReachTheLog) {
  // Some refusals quote the record, so each of these takes a different way to fail while carrying
  // credentials: an id that is no number, an unknown method, an absent id, and two texts that end
  // before the outer object is closed.
  const std::vector<std::string> records = {
      R"({"id": "x", "method": {"cloud": {"access-key": "AKIA-SECRET-1", "secret-key": "SECRET-2"}}})",
      R"({"id": 1, "method": {"s3": {"access-key": "AKIA-SECRET-1", "secret-key": "SECRET-2"}}})",
      R"({"method": {"cloud": {"access-key": "AKIA-SECRET-1", "secret-key": "SECRET-2"}}})",
      R"({"id": 1, "method": {"cloud": {"access-key": "AKIA-SECRET-1", "secret-key": "SECRET-2"}}, )",
      R"({"id": 1, "method": {"cloud": {"access-key": "AKIA-SECRET-1", "secret-key": "SECRET-2"}})",
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record);
    ClientDefinedStorageInfo info;
    test_support::LogCapture log;
    EXPECT_FALSE(ClientDefinedStorageInfo::splitClientDefinedStorageRecord(record, info));
    // One Error line is still required; otherwise a reader that logged nothing at all would pass
    // the two checks below.
    ASSERT_EQ(log.texts("Error").size(), 1u);
    EXPECT_FALSE(log.contains("SECRET-1")) << log.all();
    EXPECT_FALSE(log.contains("SECRET-2")) << log.all();
  }
}

TEST(StorageRecord, SyntaxErrorGivesTheParserTextOnly) {
  ClientDefinedStorageInfo info;
  test_support::LogCapture log;
  EXPECT_FALSE(ClientDefinedStorageInfo::splitClientDefinedStorageRecord(R"({"id": 1,)", info));
  const auto errors = log.texts("Error");
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the line is the library's wording and is left open.
  EXPECT_EQ(errors[0].rfind(split_signature + ": boost::json: ", 0), 0u) << errors[0];
  // The key from the input must not turn up, which shows that the broken text itself is not
  // quoted.
  EXPECT_EQ(errors[0].find("\"id\""), std::string::npos) << errors[0];
}

TEST(StorageJson, NamesOfAnObject) {
  // Each pair holds the type and the payload, in document order; the id is dropped, so 12 from
  // "cloud:12@bucket/a" appears nowhere.
  std::vector<std::pair<int, std::string>> storages;
  test_support::LogCapture log;
  EXPECT_TRUE(ClientDefinedStorageInfo::parseJsonOfClientDefinedStorage(
      R"({"first": "cloud:12@bucket/a", "empty": "", "second": "local-directory:1@/mnt/b", "third": "default:2@c"})",
      storages));
  EXPECT_EQ(storages, (std::vector<std::pair<int, std::string>>{{2, "bucket/a"}, {1, "/mnt/b"}, {3, "c"}}));
  // The empty value adds no pair and is no failure, yet it still gets its Debug line.
  EXPECT_EQ(log.texts("Debug"),
            (std::vector<std::string>{"Key: first, value: cloud:12@bucket/a",
                                      "Key: empty, value: ", "Key: second, value: local-directory:1@/mnt/b",
                                      "Key: third, value: default:2@c"}));
}

TEST(StorageJson, Failures) {
  struct Row {
    std::string json;
    std::string error_prefix;
    // Number of pairs left in the vector after the failure. In the second row "a" is stored, "b"
    // is refused and "c" is never stored, which leaves 1. A false result thus does not mean an
    // empty vector.
    std::size_t kept;
  };
  const std::vector<Row> rows = {
      {"[]", storages_signature + ": json value is not an object", 0},
      {R"({"a": "cloud:1@x", "b": "ftp:2@y", "c": "cloud:3@z"})",
       storages_signature + ": wrong client defined storage type here: ftp:2@y", 1},
      {R"({"a": "cloud:1"})", storages_signature + ": wrong client defined storage type here: cloud:1", 0},
      {R"({"a": )", storages_signature + ": exception: ", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    std::vector<std::pair<int, std::string>> storages;
    test_support::LogCapture log;
    EXPECT_FALSE(ClientDefinedStorageInfo::parseJsonOfClientDefinedStorage(row.json, storages));
    EXPECT_EQ(storages.size(), row.kept);
    const auto errors = log.texts("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(row.error_prefix, 0), 0u) << errors[0];
  }
}

TEST(CloudSettings, NewAndCleared) {
  ClientDefinedCloudInfo info;
  EXPECT_TRUE(info.host.empty() && info.port.empty() && info.bucket.empty() && info.access_key.empty() &&
              info.secret_key.empty());
  EXPECT_TRUE(info.secure);
  info.host = "h";
  info.secret_key = "s";
  info.secure = false;
  info.clear();
  EXPECT_TRUE(info.host.empty() && info.secret_key.empty());
  // Clearing brings back the default, which is true, and not the zero value of a bool.
  EXPECT_TRUE(info.secure);
}

TEST(CloudSettings, FieldsByKey) {
  struct Row {
    std::string key;
    std::string value;
    bool result;
    bool secure;
  };
  // Only the exact values "yes" and "true" switch the secure flag on. Any other value tried here,
  // the empty one included, is accepted with true but switches it off. Keys are case-sensitive,
  // and an unknown key returns false and leaves the flag at its default.
  for (const auto& row : std::vector<Row>{{"cloud-secure", "yes", true, true},
                                          {"cloud-secure", "true", true, true},
                                          {"cloud-secure", "True", true, false},
                                          {"cloud-secure", "1", true, false},
                                          {"cloud-secure", "", true, false},
                                          {"cloud-region", "x", false, true},
                                          {"Cloud-Host", "x", false, true}}) {
    SCOPED_TRACE(row.key + "=" + row.value);
    ClientDefinedCloudInfo info;
    EXPECT_EQ(info.setCloudInfoField(row.key, row.value), row.result);
    EXPECT_EQ(info.secure, row.secure);
    EXPECT_TRUE(info.host.empty());
  }

  // The second object is written after the first is complete and before the first is read, so
  // fields shared between objects would show up as "h2" in the first.
  ClientDefinedCloudInfo first;
  ClientDefinedCloudInfo second;
  EXPECT_TRUE(first.setCloudInfoField("cloud-host", "h1"));
  EXPECT_TRUE(first.setCloudInfoField("cloud-port", "9000"));
  EXPECT_TRUE(first.setCloudInfoField("cloud-bucket", "b1"));
  EXPECT_TRUE(first.setCloudInfoField("access-key", "a1"));
  EXPECT_TRUE(first.setCloudInfoField("secret-key", "s1"));
  EXPECT_TRUE(second.setCloudInfoField("cloud-host", "h2"));
  EXPECT_EQ(first.host, "h1");
  EXPECT_EQ(first.port, "9000");
  EXPECT_EQ(first.bucket, "b1");
  EXPECT_EQ(first.access_key, "a1");
  EXPECT_EQ(first.secret_key, "s1");
  EXPECT_EQ(second.host, "h2");
  EXPECT_TRUE(second.port.empty() && second.access_key.empty());
}

TEST(CloudSettings, FillFromJson) {
  const auto settings = boost::json::parse(R"({"cloud-host": "s3.example", "cloud-port": "9000",
      "cloud-bucket": "b", "access-key": "AK-1", "secret-key": "SK-2", "cloud-secure": "no",
      "scret-key": "MISSPELT-3"})")
                            .as_object();
  ClientDefinedCloudInfo info;
  test_support::LogCapture log;
  info.fillFromJson(settings);
  EXPECT_EQ(info.host, "s3.example");
  EXPECT_EQ(info.port, "9000");
  EXPECT_EQ(info.bucket, "b");
  EXPECT_EQ(info.access_key, "AK-1");
  EXPECT_EQ(info.secret_key, "SK-2");
  EXPECT_FALSE(info.secure);
  // An unknown key does not stop the filling. The warning gives the key alone, since the value
  // under a misspelt name may be a credential.
  EXPECT_EQ(
      log.texts("Warning"),
      (std::vector<std::string>{"The ClientDefinedCloudInfo structure failed to set key-value: scret-key"}));
  EXPECT_FALSE(log.contains("MISSPELT-3"));
  EXPECT_FALSE(log.contains("SK-2"));
}

TEST(CloudSettings, NonStringValueThrowsToTheCaller) {
  ClientDefinedCloudInfo info;
  const auto settings =
      boost::json::parse(R"({"cloud-host": "h", "cloud-port": 9000, "cloud-bucket": "b"})").as_object();
  // The members are taken in document order: the host is stored, the numeric port throws, and the
  // bucket is never reached. After the exception the object is half filled, so a caller should not
  // go on using it.
  EXPECT_THROW(info.fillFromJson(settings), std::exception);
  EXPECT_EQ(info.host, "h");
  EXPECT_TRUE(info.bucket.empty());
}

}  // namespace
