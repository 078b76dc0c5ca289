// Numbers and bytes as text (integers, sizes, durations, hex, base64), bounded string copies, and
// environment variables.
#include "ts_include/ts_numbers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"

namespace {

using namespace ts_utils_common;
using ::testing::ElementsAre;

// Checks conversions between values and text, bounded copies and environment variables, largely as
// tables of inputs and expected results that a loop runs through. The integer parser reports
// through a bool and an out parameter, the copy through its returned pointer and a log line, the
// environment calls through exceptions. The environment tests change the variables of the test
// process itself, so they use names of their own and leave them unset at the end.
TEST(Numbers, StringToInt) {
  struct Case {
    std::string text;
    bool ok;
    int value;
  };
  // The number is read as unsigned and its low 32 bits are kept: 4294967295 gives -1, 4294967296
  // (2^32) gives 0. Refused are signs, leading zeros, blanks, empty text and 2^64, which no longer
  // fits 64 bits.
  const std::vector<Case> cases{
      {"0", true, 0},
      {"42", true, 42},
      {"2147483647", true, 2147483647},
      {"2147483648", true, INT32_MIN},
      {"4294967295", true, -1},
      {"4294967296", true, 0},
      {"", false, 99},
      {"-1", false, 99},
      {"+1", false, 99},
      {"007", false, 99},
      {" 1", false, 99},
      {"18446744073709551616", false, 99},
  };
  for (const Case& c : cases) {
    // 99 is a marker: a refused text must leave the caller's value as it was.
    int value = 99;
    EXPECT_EQ(string_to_int(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(Numbers, HumanReadableSize) {
  struct Case {
    float size;
    int decimals;
    std::string text;
  };
  // The size is divided by 1024 until it is below 1024 or the units run out: 1536 / 1024 = 1.5,
  // shown as "1.50" with two decimals. A whole result drops its decimals, so 1048576 with one
  // decimal is "1 MB".
  const std::vector<Case> cases{
      {1536, 2, "1.50 kB"},
      {1048576, 1, "1 MB"},
      {500, 0, "500 B"},
      {0, 2, "0 B"},
      {1023, 1, "1023 B"},
      {1024, 2, "1 kB"},
      {5.0f * 1024 * 1024 * 1024, 2, "5 GB"},
      {std::pow(1024.0f, 8.0f), 0, "1 YB"},
      {std::pow(1024.0f, 9.0f), 0, "1 Unknown"},
      {std::pow(1024.0f, 9.0f) * 3, 1, "3 Unknown"},
      {std::numeric_limits<float>::infinity(), 0, "inf Unknown"},  // past every unit, and it returns
  };
  for (const Case& c : cases) EXPECT_EQ(human_readable_size(c.size, c.decimals), c.text) << c.size;
}

TEST(Numbers, HumanReadableDuration) {
  // Parts that are zero are left out, so 3601 has no minutes and 0 gives an empty text. Hours are
  // the largest unit: 90000 / 3600 = 25, not a day and an hour.
  const std::vector<std::pair<std::uint32_t, std::string>> cases{
      {3661, "1h, 1m, 1s"}, {7200, "2h"},     {90000, "25h"}, {0, ""},
      {59, "59s"},          {3601, "1h, 1s"}, {120, "2m"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(human_readable_duration(seconds), text) << seconds;
}

TEST(Numbers, RandomNumberString) {
  // The range runs from 1 to the argument, both included, so an argument of 1 leaves a single
  // possible result.
  EXPECT_EQ(random_number_string(1), "1");
  for (int i = 0; i < 50; ++i) {
    const int value = std::stoi(random_number_string(6));
    EXPECT_GE(value, 1);
    EXPECT_LE(value, 6);
  }
}

TEST(Numbers, CeilDiv) {
  // The pair is the quotient rounded up and the plain remainder: 10 / 3 gives 4 and 1, while 9 / 3
  // divides evenly and stays 3.
  EXPECT_EQ(voduvuva_common::ceil_div(10, 3), std::make_pair(4ul, 1ul));
  EXPECT_EQ(voduvuva_common::ceil_div(9, 3), std::make_pair(3ul, 0ul));
  EXPECT_EQ(voduvuva_common::ceil_div(0, 5), std::make_pair(0ul, 0ul));
}

TEST(Bytes, HexForms) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes, 4), "000fa0ff");
  EXPECT_EQ(voduvuva_common::bytes_to_hex(bytes, 4), "000fa0ff");
  EXPECT_EQ(voduvuva_common::bytes_to_hex(bytes, 0), "");
  EXPECT_EQ(voduvuva_common::bytes_to_hex(bytes, -1), "");
  // The capture has to start before print_hex, which writes to standard output instead of
  // returning a text.
  testing::internal::CaptureStdout();
  print_hex(bytes, 24);  // bits: the first three bytes
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "00 0f a0 \n");
  // The result is 64 hex digits, two for each of the 32 digest bytes.
  EXPECT_EQ(hash_to_hex(reinterpret_cast<const unsigned char*>("abc"), 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Bytes, Base64) {
  const std::vector<std::pair<std::string, std::string>> vectors{
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    const std::string decoded = base64_decode(text);
    // Each "=" decodes as one more zero byte.
    const std::size_t pads = static_cast<std::size_t>(std::count(text.begin(), text.end(), '='));
    EXPECT_EQ(decoded, bytes + std::string(pads, '\0')) << text;
  }
  EXPECT_EQ(base64_decode("QQ=="), std::string("A\0\0", 3));
  EXPECT_EQ(base64_decode("QQ"), "A");
  // One character left over after the groups of four carries 6 bits, too few for a byte, so "Q"
  // and "QUJDQ" are refused. A character outside the alphabet empties the whole result, even after
  // a valid start.
  for (const char* bad : {"Q", "QUJDQ", "QU D", "QQ==\n", "QU*D"}) EXPECT_EQ(base64_decode(bad), "") << bad;
}

TEST(CStrings, Strncpy0) {
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  char buffer[6];
  EXPECT_EQ(voduvuva_common::strncpy0(buffer, "abcde", sizeof buffer), buffer);  // size - 1 characters fit
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(log.text(), "");
  // Six characters and the terminator need 7 bytes. The copy still leaves a terminated prefix of 5
  // characters, and the null result with the warning tells that it was cut.
  EXPECT_EQ(voduvuva_common::strncpy0(buffer, "abcdef", sizeof buffer), nullptr);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_THAT(
      test_support::log_messages(log.text()),
      ElementsAre("Warning: char* voduvuva_common::strncpy0(char*, const char*, size_t) : destination buffer "
                  "size : 6 is not enough. Data in destination buffer is truncated."));
  // With size 0 there is no room even for the terminator, so the buffer must keep its earlier
  // text.
  EXPECT_EQ(voduvuva_common::strncpy0(buffer, "x", 0), nullptr);
  EXPECT_STREQ(buffer, "abcde");
}

TEST(Environment, SetGetUnset) {
  const std::string name = "FOUNDATION_TEST_VARIABLE";
  set_env(name, "one", true);
  EXPECT_EQ(get_env(name), "one");
  // Without the overwrite flag an existing value stays, and this is not an error.
  set_env(name, "two", false);
  EXPECT_EQ(get_env(name), "one");
  set_env(name, "two", true);
  EXPECT_EQ(get_env(name), "two");
  unset_env(name);
  EXPECT_EQ(get_env(name), "");
  // get_env gives "" for an unset variable and for an empty one alike; only getenv tells them
  // apart.
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
  // A name containing "=" is refused by the system, which makes it a dependable way to reach the
  // failure path.
  try {
    set_env("BAD=NAME", "x", true);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "environment variable \"BAD=NAME\" set failure");
  }
  try {
    unset_env("BAD=NAME");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "environment variable \"BAD=NAME\" unset failure");
  }
}

TEST(Environment, ScopedVariable) {
  const std::string name = "FOUNDATION_TEST_SCOPED";
  {
    scoped_env_variable variable(name, "first");
    EXPECT_EQ(variable.name(), name);
    EXPECT_EQ(variable.value(), "first");
    variable.set("second");
    EXPECT_EQ(get_env(name), "second");
    variable.unset();
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    // Set again after unset, so that the end of the scope has a variable to remove.
    variable.set("third");
  }
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
  {
    // Without a value the variable is defined but empty, hence the null check on getenv before the
    // value is compared.
    scoped_env_variable variable(name);
    ASSERT_NE(std::getenv(name.c_str()), nullptr);
    EXPECT_EQ(variable.value(), "");
  }
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
  EXPECT_THROW(scoped_env_variable("BAD=NAME", "x"), std::runtime_error);
}

}  // namespace
