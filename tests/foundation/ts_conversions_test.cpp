// The conversions of ts_conversions.h: yes/no words, the split at a separator, the host of a URL, the
// UTC time, error texts, JSON members as texts and the parts of a full version.
#include "ts_include/ts_conversions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"

namespace {

using namespace voduvuva_common;

// Checks conversions between texts and other values, mostly through tables of inputs and expected
// results. Many cases are about refused input: output variables start with a marker value, so a
// test can tell whether a failure left them alone or overwrote them. The time tests share a
// fixture that changes the process's time zone and puts it back afterwards. The JSON tests also
// capture the log, because a failed parse gives only an empty map and its reason goes to the log.
TEST(WordTests, YesAndNoWords) {
  struct Case {
    std::string word;
    bool yes;
    bool no;
  };
  // Whole words count, in either case. The last rows are neither yes nor no, so a false result
  // from one function does not imply a true one from the other.
  const std::vector<Case> cases{
      {"yes", true, false},   {"Y", true, false},  {"TRUE", true, false},  {"T", true, false},
      {"t", true, false},     {"no", false, true}, {"NO", false, true},    {"n", false, true},
      {"False", false, true}, {"F", false, true},  {"", false, false},     {" yes", false, false},
      {"1", false, false},    {"0", false, false}, {"yess", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_true_string(c.word), c.yes) << c.word;
    EXPECT_EQ(is_false_string(c.word), c.no) << c.word;
  }
}

TEST(WordTests, IsOneOf) {
  const std::vector<std::string> words{"alpha", "Beta"};
  // With false as the last argument the key "ALPHA" is lowered and meets "alpha"; a list meant for
  // such a search has to be in lower case.
  EXPECT_TRUE(is_one_of(words, "ALPHA", false));
  EXPECT_FALSE(is_one_of(words, "ALPHA", true));
  EXPECT_TRUE(is_one_of(words, "Beta", true));
  EXPECT_FALSE(is_one_of(words, "Beta", false));  // the key is lowered, the words are not
  EXPECT_FALSE(is_one_of({}, "", false));
}

TEST(Conversions, BoolAndParentheses) {
  EXPECT_EQ(bool_to_string(true), "true");
  EXPECT_EQ(bool_to_string(false), "false");
  EXPECT_EQ(parenthesize(""), "()");
  EXPECT_EQ(parenthesize("x y"), "(x y)");
}

TEST(Conversions, SplitAt) {
  using Pieces = std::vector<std::string>;
  // Empty pieces are kept, so the count is the number of separators plus one: "a//b" gives three
  // pieces and an empty text gives one empty piece.
  const std::vector<std::pair<std::string, Pieces>> cases = {
      {"", {""}},        {"a", {"a"}},      {"a/b/c", {"a", "b", "c"}},
      {"/a", {"", "a"}}, {"a/", {"a", ""}}, {"a//b", {"a", "", "b"}},
      {"/", {"", ""}},   {"a.b", {"a.b"}},
  };
  for (const auto& [text, pieces] : cases) EXPECT_EQ(split_at(text, '/'), pieces) << text;
  EXPECT_EQ(split_at("1.2.3", '.'), (Pieces{"1", "2", "3"}));
}

TEST(Conversions, HostFromUrl) {
  struct Case {
    std::string url;
    bool result;
    std::string host;
  };
  // The scheme is matched in either case, and the host is lowered and cut before the port or path.
  // Failures differ: an http or https URL without a host clears the output, while another scheme
  // or none leaves it as it was.
  const std::vector<Case> cases{
      {"HTTPS://Example.COM/Path", true, "example.com"},
      {"http://host:8080/x", true, "host"},
      {"https://host", true, "host"},
      {"https://a:1", true, "a"},
      {"https://:8080/x", false, ""},
      {"https://", false, ""},
      {"ftp://host/", false, "unchanged"},
      {"host/path", false, "unchanged"},
  };
  for (const Case& c : cases) {
    std::string host = "unchanged";
    EXPECT_EQ(get_host_from_url(c.url, host), c.result) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
  }
}

class UtcZone : public ::testing::Test {
 protected:
  void TearDown() override {
    // The override has to end before tzset(), which reads TZ again; the other way round the C
    // library would keep the test's zone.
    zone_.reset();
    tzset();
  }
  void use_zone(const char* zone) {
    if (!zone_) zone_.emplace("TZ");
    zone_->set(zone);
    tzset();
  }

 private:
  std::optional<test_support::EnvOverride> zone_;
};

TEST_F(UtcZone, ParseUtcTime) {
  // With local time equal to UTC the result is the true number of seconds since the epoch.
  use_zone("UTC0");
  time_t time = 7;
  ASSERT_TRUE(parse_utc_time("2021-03-04T05:06:07.000000Z", time));
  EXPECT_EQ(time, 1614834367);
  // A text that ends inside the format lacks the fraction or the zone letter.
  for (const char* bad :
       {"2021-03-04T05:06:07.000001Z", "2021-03-04T05:06:07Z", "2021-03-04 05:06:07.000000Z", "2021-03-04",
        "2021-03-04T05:06:07", "2021-03-04T05:06:07.000000", "", "garbage"}) {
    // A fresh 7 for each text shows that a refused one does not write to the output, not even when
    // its beginning was readable.
    time_t untouched = 7;
    EXPECT_FALSE(parse_utc_time(bad, untouched)) << bad;
    EXPECT_EQ(untouched, 7) << bad;
  }
}

TEST_F(UtcZone, ParseUtcTimeIsOffByTheZoneAndCurrentUtcCorrectsIt) {
  // POSIX counts zone offsets westward, so the minus sign means east.
  use_zone("XST-3");  // three hours east of UTC, no daylight saving time
  time_t time = 0;
  ASSERT_TRUE(parse_utc_time("2021-03-04T05:06:07.000000Z", time));
  // The text is taken as local time: 05:06:07 in this zone is 02:06:07 UTC, which is 10800 seconds
  // less.
  EXPECT_EQ(time, 1614834367 - 3 * 3600);
  // current_utc_as_local_time() is short by the same three hours, so this difference is what has
  // to be added to a parsed time. The upper bound leaves room for the clock to move between the
  // two readings.
  const time_t offset = ::time(nullptr) - current_utc_as_local_time();
  EXPECT_GE(offset, 3 * 3600);
  EXPECT_LE(offset, 3 * 3600 + 5);
}

TEST(Conversions, StrerrorString) {
  EXPECT_EQ(strerror_string(ENOENT), std::string(std::strerror(ENOENT)));
  // A number that stands for no known error still gives some text.
  EXPECT_FALSE(strerror_string(123456).empty());
}

}  // namespace

namespace {

using test_support::log_messages;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The log message starts with the function's full signature, so changing its return type,
// namespace or parameter has to be repeated here.
const std::string json_map_signature =
    "Error: std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> > "
    "voduvuva_common::parse_json_string_map(const string&)";

TEST(JsonStringMap, MembersAsTexts) {
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  const auto members = voduvuva_common::parse_json_string_map(
      R"({"a":"x","b":2,"c":{"d":"e"},"e":null,"f":true,"g":[1, 2],"h":"say \"hi\"","a2":"","\"q\"":"first"})");
  // Strings lose their outer quotes but keep their escapes, so the backslashes in "h" stay. Other
  // values become compact JSON text: "[1, 2]" loses its blank and null becomes "null". A key
  // wrapped in escaped quotes loses them, which turns the last one into q.
  const std::map<std::string, std::string> expected{
      {"a", "x"},    {"b", "2"},     {"c", R"({"d":"e"})"},  {"e", "null"},
      {"f", "true"}, {"g", "[1,2]"}, {"h", R"(say \"hi\")"}, {"a2", ""},
      {"q", "first"}};
  EXPECT_EQ(members, expected);
  EXPECT_EQ(log.text(), "");
}

TEST(JsonStringMap, FirstOfCollidingKeysStays) {
  // Both keys are k once the quotes are stripped, so the order in the text decides which value
  // stays.
  const auto members = voduvuva_common::parse_json_string_map(R"({"k":"first","\"k\"":"second"})");
  EXPECT_EQ(members.at("k"), "first");
}

TEST(JsonStringMap, FailuresAreLoggedAndGiveAnEmptyMap) {
  struct Case {
    std::string json;
    std::string message_start;
  };
  // The first two are valid JSON of the wrong kind; the parser itself refuses the rest. Forty
  // nested arrays exceed boost::json's default depth limit of 32.
  const std::vector<Case> cases{
      {"[1,2]", json_map_signature + ": json value is not an object"},
      {"\"text\"", json_map_signature + ": json value is not an object"},
      {R"({"a":1)", json_map_signature + ": boost::json: "},
      {"{/*c*/}", json_map_signature + ": boost::json: "},
      {R"({"a":1,})", json_map_signature + ": boost::json: "},
      {std::string(40, '[') + std::string(40, ']'), json_map_signature + ": boost::json: "},  // too deep
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that exactly one message can be demanded of it.
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    EXPECT_TRUE(voduvuva_common::parse_json_string_map(c.json).empty()) << c.json;
    const auto messages = log_messages(log.text());
    ASSERT_EQ(messages.size(), 1u) << c.json;
    // rfind() with position 0 tests for a prefix; what follows "boost::json: " is the library's
    // own wording and is left open.
    EXPECT_EQ(messages[0].rfind(c.message_start, 0), 0u) << messages[0];
  }
}

TEST(JsonStringMap, ValueByPath) {
  const std::string json = R"({"c":{"d":"e","n":{"m":5}},"s":"t"})";
  // Each step of the path looks inside the value found by the step before. A missing name gives
  // "", the same as an empty string would, and an empty path returns the text unchanged.
  EXPECT_EQ(voduvuva_common::get_json_value_by_path(json, {"c", "d"}), "e");
  EXPECT_EQ(voduvuva_common::get_json_value_by_path(json, {"c", "n", "m"}), "5");
  EXPECT_EQ(voduvuva_common::get_json_value_by_path(json, {"c", "x"}), "");
  EXPECT_EQ(voduvuva_common::get_json_value_by_path(json, {}), json);
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  EXPECT_EQ(voduvuva_common::get_json_value_by_path(json, {"s", "t"}), "");  // "t" is no object
}

TEST(Conversions, SplitFullVersion) {
  struct Case {
    std::string full, first, second, third;
  };
  // The first output joins two parts and always has the dot, so "2" gives "2." and an empty text
  // gives ".". Parts after the fourth are dropped, and nothing requires digits.
  const std::vector<Case> cases{
      {"1.2.3.4.5", "1.2", "3", "4"}, {"2.7.0", "2.7", "0", ""},    {"2", "2.", "", ""}, {"", ".", "", ""},
      {"1..3", "1.", "3", ""},        {"a.b.c.d", "a.b", "c", "d"},
  };
  for (const Case& c : cases) {
    // Starting from "x" shows that parts missing from the text are set to "" and not left alone;
    // the return value is 0 even then.
    std::string first = "x", second = "x", third = "x";
    EXPECT_EQ(voduvuva_common::split_full_version(c.full, first, second, third), 0);
    EXPECT_EQ(first, c.first) << c.full;
    EXPECT_EQ(second, c.second) << c.full;
    EXPECT_EQ(third, c.third) << c.full;
  }
}

}  // namespace
