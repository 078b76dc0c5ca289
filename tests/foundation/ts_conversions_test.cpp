#include "ts_include/ts_conversions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace voduvuva_common;

TEST(WordTests, YesAndNoWords) {
  struct Case {
    std::string word;
    bool yes;
    bool no;
  };
  const std::vector<Case> cases{
      {"yes", true, false}, {"Y", true, false},     {"TRUE", true, false}, {"T", true, false},
      {"t", true, false},   {"no", false, true},    {"NO", false, true},   {"n", false, true},
      {"False", false, true}, {"F", false, true},   {"", false, false},    {" yes", false, false},
      {"1", false, false},  {"0", false, false},    {"yess", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_true_string(c.word), c.yes) << c.word;
    EXPECT_EQ(is_false_string(c.word), c.no) << c.word;
  }
}

TEST(WordTests, IsOneOf) {
  const std::vector<std::string> words{"alpha", "Beta"};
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

TEST(Conversions, HostFromUrl) {
  struct Case {
    std::string url;
    bool result;
    std::string host;
  };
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
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (had_) saved_ = tz;
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST_F(UtcZone, ParseUtcTime) {
  use_zone("UTC0");
  time_t time = 7;
  ASSERT_TRUE(parse_utc_time("2021-03-04T05:06:07.000000Z", time));
  EXPECT_EQ(time, 1614834367);
  for (const char* bad : {"2021-03-04T05:06:07.000001Z", "2021-03-04T05:06:07Z", "2021-03-04 05:06:07.000000Z",
                          "", "garbage"}) {
    time_t untouched = 7;
    EXPECT_FALSE(parse_utc_time(bad, untouched)) << bad;
    EXPECT_EQ(untouched, 7) << bad;
  }
}

TEST_F(UtcZone, ParseUtcTimeIsOffByTheZoneAndCurrentUtcCorrectsIt) {
  use_zone("XST-3");  // three hours east of UTC, no daylight saving time
  time_t time = 0;
  ASSERT_TRUE(parse_utc_time("2021-03-04T05:06:07.000000Z", time));
  EXPECT_EQ(time, 1614834367 - 3 * 3600);
  const time_t offset = ::time(nullptr) - current_utc_as_local_time();
  EXPECT_GE(offset, 3 * 3600);
  EXPECT_LE(offset, 3 * 3600 + 5);
}

TEST(Conversions, StrerrorString) {
  EXPECT_EQ(strerror_string(ENOENT), std::string(std::strerror(ENOENT)));
  EXPECT_FALSE(strerror_string(123456).empty());
}

}  // namespace
