// Version numbers: the product's, parsing, text round trips and compatibility.
#include "ts_include/ts_version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// The narrow and wide constants must agree with what the number itself prints. A new product
// version means changing all four literals here.
TEST(VersionNumber, ProductVersion) {
  EXPECT_EQ(to_string(product_version), "2.7.0");
  EXPECT_EQ(product_version_string, "2.7.0");
  EXPECT_EQ(to_wstring(product_version), L"2.7.0");
  EXPECT_EQ(product_version_wstring, L"2.7.0");
}

// The fields are written through the stream and obey its flags: under std::hex 10, 11 and 255 come
// out as a, b and ff.
TEST(VersionNumber, StreamOutputFollowsTheStreamsBase) {
  std::ostringstream out;
  out << std::hex << VersionNumber{10, 11, 255};
  EXPECT_EQ(out.str(), "a.b.ff");
  std::wostringstream wide;
  wide << VersionNumber{3, 12, 1};
  EXPECT_EQ(wide.str(), L"3.12.1");
}

struct ParseCase {
  std::string text;
  std::uint32_t major, minor, patch;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase.
void PrintTo(const ParseCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.text);
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, Parses) {
  const ParseCase& c = GetParam();
  const VersionNumber v = parse_version_number(c.text);
  EXPECT_EQ(v.major, c.major);
  EXPECT_EQ(v.minor, c.minor);
  EXPECT_EQ(v.patch, c.patch);
}

// Reading stops at the first field that fails, and that field and the rest become 0: "3..1" gives
// 3.0.0. Any single separator will do and blanks are skipped. 4294967296 is 2^32 and does not fit,
// so it yields 0, not the largest value.
INSTANTIATE_TEST_SUITE_P(Texts, ParseTable,
                         ::testing::Values(ParseCase{"3.12.1", 3, 12, 1}, ParseCase{"3.12", 3, 12, 0},
                                           ParseCase{"v3.12.1", 0, 0, 0}, ParseCase{"", 0, 0, 0},
                                           ParseCase{"3-12-1", 3, 12, 1}, ParseCase{"3/12/1", 3, 12, 1},
                                           ParseCase{" 3 . 12 . 1 ", 3, 12, 1}, ParseCase{"3..1", 3, 0, 0},
                                           ParseCase{"3.12.1-beta", 3, 12, 1},
                                           ParseCase{"4294967295.1.2", 4294967295u, 1, 2},
                                           ParseCase{"4294967296.1.2", 0, 0, 0},
                                           ParseCase{"1.2.99999999999", 1, 2, 0}));

TEST(VersionNumber, RoundTripThroughText) {
  for (const VersionNumber v : {VersionNumber{0, 0, 0}, VersionNumber{2, 7, 0}, VersionNumber{3, 12, 1},
                                VersionNumber{4294967295u, 0, 4294967295u}}) {
    const VersionNumber back = parse_version_number(to_string(v));
    EXPECT_EQ(back.major, v.major);
    EXPECT_EQ(back.minor, v.minor);
    EXPECT_EQ(back.patch, v.patch);
  }
}

// Unlike parse_version_number, the operator keeps what it could not read: with "5.6" the patch
// stays 9 and the stream is set to fail.
TEST(VersionNumber, InputOperatorLeavesUnreadFieldsAndReportsFailure) {
  VersionNumber v{9, 9, 9};
  std::istringstream in("5.6");
  in >> v;
  EXPECT_TRUE(in.fail());
  EXPECT_EQ(v.major, 5u);
  EXPECT_EQ(v.minor, 6u);
  EXPECT_EQ(v.patch, 9u);
}

struct CompatibilityCase {
  VersionNumber a, b;
  bool compatible;
};

void PrintTo(const CompatibilityCase& c, std::ostream* out) {
  *out << c.a << " against " << c.b;
}

class CompatibilityTable : public ::testing::TestWithParam<CompatibilityCase> {};

// The relation has a direction: a is asked about b, and swapping them can change the answer.
TEST_P(CompatibilityTable, IsCompatibleWith) {
  const CompatibilityCase& c = GetParam();
  EXPECT_EQ(c.a.is_compatible_with(c.b), c.compatible) << to_string(c.a) << " against " << to_string(c.b);
}

// With equal major and minor, a's patch must not be lower. One minor step up passes with patch 0
// (2.8.0 against 2.7.5) but not as 2.8.1; one major step passes as 3.0.0 but not as 3.1.0. Two
// minor steps fail.
INSTANTIATE_TEST_SUITE_P(Pairs, CompatibilityTable,
                         ::testing::Values(CompatibilityCase{{2, 7, 3}, {2, 7, 1}, true},
                                           CompatibilityCase{{2, 7, 1}, {2, 7, 3}, false},
                                           CompatibilityCase{{2, 7, 1}, {2, 7, 1}, true},
                                           CompatibilityCase{{2, 8, 0}, {2, 7, 5}, true},
                                           CompatibilityCase{{2, 8, 1}, {2, 7, 0}, false},
                                           CompatibilityCase{{3, 0, 0}, {2, 9, 9}, true},
                                           CompatibilityCase{{3, 1, 0}, {2, 9, 9}, false},
                                           CompatibilityCase{{2, 9, 0}, {2, 7, 0}, false},
                                           CompatibilityCase{{2, 6, 9}, {2, 7, 0}, false}));

}  // namespace
