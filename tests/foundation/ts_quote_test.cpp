// Quoting of texts for log lines and messages.
#include "ts_include/ts_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks how texts are wrapped in a delimiter, with the delimiter and the escape character inside
// them escaped. A table of cases runs through one parameterized test that compares the string and
// character-pointer forms, and separate tests cover other delimiters, embedded NUL bytes, the
// length and integers.
struct QuoteCase {
  std::string input;
  std::string quoted;         // quote with the defaults
  std::string single_quoted;  // single_quote
};

// GoogleTest finds this function by the argument's type and uses it to name the failing case by
// its input.
void PrintTo(const QuoteCase& c, std::ostream* out) {
  *out << "input " << ::testing::PrintToString(c.input);
}

class QuoteTable : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTable, QuotesAndEscapesDelimiterAndBackslash) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(quote(c.input), c.quoted);
  EXPECT_EQ(single_quote(c.input), c.single_quoted);
  // Without NUL bytes the character-pointer forms agree with the string forms.
  if (c.input.find('\0') == std::string::npos) {
    EXPECT_EQ(quote(c.input.c_str()), c.quoted);
    EXPECT_EQ(single_quote(c.input.c_str()), c.single_quoted);
  }
}

// Newline, tab and UTF-8 bytes pass unchanged. A double quote is escaped by quote alone, a single
// quote by single_quote alone, and a backslash by both.
INSTANTIATE_TEST_SUITE_P(
    Values, QuoteTable,
    ::testing::Values(QuoteCase{"", "\"\"", "''"}, QuoteCase{"plain", "\"plain\"", "'plain'"},
                      QuoteCase{"a\"b", "\"a\\\"b\"", "'a\"b'"}, QuoteCase{"a'b", "\"a'b\"", "'a\\'b'"},
                      QuoteCase{"back\\slash", "\"back\\\\slash\"", "'back\\\\slash'"},
                      QuoteCase{"line\nfeed\ttab", "\"line\nfeed\ttab\"", "'line\nfeed\ttab'"},
                      QuoteCase{" padded ", "\" padded \"", "' padded '"},
                      QuoteCase{"/opt/a b/\xd0\xbf", "\"/opt/a b/\xd0\xbf\"", "'/opt/a b/\xd0\xbf'"}));

TEST(Quote, OtherDelimiterAndEscape) {
  EXPECT_EQ(quote("a|b%c", '|', '%'), "|a%|b%%c|");
  EXPECT_EQ(quote(std::string("x"), '<', '\\'), "<x<");
}

TEST(Quote, StringKeepsEmbeddedNulWhilePointerStopsThere) {
  // The explicit length keeps the bytes after the NUL; the quoted form is then 5 + 2 = 7 bytes.
  const std::string text("ab\0cd", 5);
  EXPECT_EQ(quote(text), std::string("\"ab\0cd\"", 7));
  EXPECT_EQ(single_quote(text), std::string("'ab\0cd'", 7));
  EXPECT_EQ(quote(text.c_str()), "\"ab\"");
}

TEST(Quote, LengthIsInputPlusTwoPlusOnePerSpecialCharacter) {
  // Four characters, three of them special (two quotes and a backslash), so the result has 4 + 2 +
  // 3 = 9.
  const std::string text = "\"\\x\"";
  EXPECT_EQ(quote(text).size(), text.size() + 2 + 3);
}

TEST(SingleQuote, Integers) {
  EXPECT_EQ(single_quote(42), "'42'");
  EXPECT_EQ(single_quote(-5), "'-5'");
  EXPECT_EQ(single_quote(0), "'0'");
}

}  // namespace
