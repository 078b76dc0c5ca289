// The validators of texts from outside: numbers, times, host names, e-mails, URLs, addresses, base64,
// UUIDs, names and the password policy.
#include "ts_include/ts_validators.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
// The reference engine below; GCC 12 warns falsely inside its automaton code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

namespace {

using ts_utils_common::check_password_policy;

// One row of a table: the text handed to a validator and the answer it must give. Rows are written
// as a braced pair, so the order of the two fields matters.
struct Case {
  std::string text;
  bool expected;
};

// Takes the validator as a std::function so that plain functions and lambdas both fit. EXPECT_EQ
// goes on after a mismatch, so one run reports each wrong row with the validator's name and the
// text.
void expect_table(const char* name, const std::function<bool(const std::string&)>& test,
                  const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(test(c.text), c.expected) << name << "(\"" << c.text << "\")";
}

// The bound is the value, not the number of digits: 18446744073709551615 is 2^64 - 1 and passes,
// while the next number has the same 20 digits and fails. A leading zero is refused unless the
// text is "0" itself.
TEST(Validators, DecimalNumber) {
  // The lambda picks the std::string form. The function also takes std::wstring, so its bare name
  // could not be turned into a std::function.
  expect_table("is_decimal_number",
               [](const std::string& t) { return ts_utils_common::is_decimal_number(t); },
               {{"0", true},
                {"42", true},
                {"18446744073709551615", true},
                {"18446744073709551616", false},
                {"", false},
                {"00", false},
                {"01", false},
                {" 1", false},
                {"1 ", false},
                {"+1", false},
                {"-1", false},
                {"1a", false},
                {"a", false}});
}

// The wide form must keep the same rules as the narrow one: the same 64-bit limit, no empty text,
// no leading zeros and no sign.
TEST(Validators, WideDecimalNumber) {
  EXPECT_TRUE(ts_utils_common::is_decimal_number(std::wstring(L"0")));
  EXPECT_TRUE(ts_utils_common::is_decimal_number(std::wstring(L"18446744073709551615")));
  EXPECT_FALSE(ts_utils_common::is_decimal_number(std::wstring(L"18446744073709551616")));
  EXPECT_FALSE(ts_utils_common::is_decimal_number(std::wstring(L"")));
  EXPECT_FALSE(ts_utils_common::is_decimal_number(std::wstring(L"007")));
  EXPECT_FALSE(ts_utils_common::is_decimal_number(std::wstring(L"-5")));
}

// Only the start of the text is judged: "12:30:45 and more" passes, so true does not mean that the
// whole text is a time. Fields may have one digit, as in "1:2:3", but all three must be there.
TEST(Validators, Time) {
  expect_table("is_valid_time", ts_utils_common::is_valid_time,
               {{"00:00:00", true},
                {"23:59:59", true},
                {"12:30:45 and more", true},
                {"24:00:00", false},
                {"12:60:00", false},
                {"12:30", false},
                {"12:30:", false},
                {"12", false},
                {"1:2:3", true},
                {"", false},
                {"ab:cd:ef", false}});
}

// Each label has 1 to 63 characters, and a hyphen may stand only inside a label. A dot must have a
// label on both sides, so the trailing dot of "a.b." is refused.
TEST(Validators, Hostname) {
  // The longest label allowed; the row with 64 letters is the first length beyond it.
  const std::string label63(63, 'a');
  expect_table("is_valid_hostname", ts_utils_common::is_valid_hostname,
               {{"a", true},
                {"a-b.c", true},
                {label63, true},
                {label63 + "." + label63 + ".x1", true},
                {"host-01.example.com", true},
                {std::string(64, 'a'), false},
                {"-ab", false},
                {"ab-", false},
                {"a..b", false},
                {"a.b.", false},
                {".a", false},
                {"a_b", false},
                {"", false},
                {"a b", false}});
}

TEST(Validators, Email) {
  expect_table("is_valid_email", ts_utils_common::is_valid_email,
               {{"user@example.com", true},
                {"first.last+tag%x@mail.sub-domain.museum", true},
                {"a@b.cd", true},
                {"a@b.c.de", true},
                {"a@b.abcdefg", false},
                {"a@b.c", false},
                {"@b.cd", false},
                {"a@.cd", false},
                {"a@@b.cd", false},
                {"a@b@c.de", false},
                {"a@b.c1", false},
                {"a b@c.de", false},
                {"a@b_c.de", false},
                {"a@bcd", false}});
}

TEST(Validators, Url) {
  expect_table("is_valid_url", ts_utils_common::is_valid_url,
               {{"https://example.com", true},
                {"example.com", true},
                {"http://example.com", true},
                {"https://example.com/path/to=x", true},
                {"example.com/a.b-c", true},
                {"https://sub.example.org:8080", false},  // ':' is not allowed after the letters
                {"a.com", false},                         // the part before the dot needs 2 characters
                {"example.c", false},
                {"example.comabcd", false},  // 7 letters without a boundary
                {"example.COM", false},
                {"example.com_x", false},  // no word boundary before '_'
                {"", false}});
}

// The address must end the text, so a port or a path is refused. An IPv4 part has no leading zero,
// hence "010" fails. IPv6 is taken only written out as eight groups of 1 to 4 hex digits, without
// "::" or brackets.
TEST(Validators, HttpsIpUrl) {
  expect_table("is_valid_https_ip_url", ts_utils_common::is_valid_https_ip_url,
               {{"https://192.168.0.1", true},
                {"https://0.0.0.0", true},
                {"https://255.255.255.255", true},
                {"https://256.1.1.1", false},
                {"https://010.1.1.1", false},
                {"https://192.168.0.1:8080", false},
                {"https://192.168.0.1/x", false},
                {"http://192.168.0.1", false},
                {"https://1.2.3", false},
                {"https://1.2.3.4.5", false},
                {"https://fe80:0:0:0:202:b3ff:fe1e:8329", true},
                {"https://FE80:0000:0000:0000:0202:B3FF:FE1E:8329", true},
                {"https://fe80::202:b3ff:fe1e:8329", false},
                {"https://[fe80:0:0:0:202:b3ff:fe1e:8329]", false},
                {"https://fe80:0:0:0:202:b3ff:fe1e:83290", false}});
}

// Unlike the https check above, this one takes the shortened IPv6 forms, such as "::1".
TEST(Validators, IpAddress) {
  expect_table("is_valid_ip_address", ts_utils_common::is_valid_ip_address,
               {{"127.0.0.1", true},
                {"::1", true},
                {"fe80::202:b3ff:fe1e:8329", true},
                {"256.0.0.1", false},
                {"example.com", false},
                {"", false}});
}

// The length must be a multiple of 4, with at most two '=' and only at the very end. Empty text is
// valid, so a caller that needs data must test for emptiness itself.
TEST(Validators, Base64) {
  expect_table("is_valid_base64", ts_utils_common::is_valid_base64,
               {{"", true},
                {"QQ==", true},
                {"QUI=", true},
                {"QUJD", true},
                {"QUJDQQ==", true},
                {"QQ", false},
                {"QQ=", false},
                {"Q===", false},
                {"QQ==QUJD", false},
                {"QU=D", false},
                {"QUJ*", false}});
}

// The first digit of the third group decides the version: 1, 4 and 5 pass in these rows, 0 and 6
// fail. Hyphens stand at all four places or at none, so a text that lacks just one of them is
// refused.
TEST(Validators, Uuid) {
  expect_table("is_valid_uuid", ts_utils_common::is_valid_uuid,
               {{"123e4567-e89b-42d3-a456-426614174000", true},
                {"123E4567-E89B-42D3-A456-426614174000", true},
                {"123e4567e89b42d3a456426614174000", true},
                {"{123e4567-e89b-42d3-a456-426614174000}", true},
                {"123e4567-e89b-12d3-a456-426614174000", true},
                {"123e4567-e89b-52d3-a456-426614174000", true},
                {"123e4567-e89b-02d3-a456-426614174000", false},
                {"123e4567-e89b-62d3-a456-426614174000", false},
                {"123e4567-e89b42d3-a456-426614174000", false},
                {"123e4567-e89b-42d3-a456-426614174000x", false},
                {"123e4567-e89b-42d3-a456-42661417400g", false},
                {"", false}});
}

// 4 to 63 lower-case letters, digits, '-' and '_', with a letter or digit at both ends: one
// character, 2 to 61 in the middle, one more.
TEST(Validators, Name) {
  expect_table("is_valid_name", voduvuva_common::is_valid_name,
               {{"abcd", true},
                {"a-_b", true},
                {std::string(63, 'a'), true},
                {std::string(64, 'a'), false},
                {"abc", false},
                {"abCd", false},
                {"-abc", false},
                {"abc-", false},
                {"_abc", false},
                {"abc_", false}});
}

TEST(Validators, PasswordPolicy) {
  // The message is compared word for word, so a new wording or limit in the policy has to be
  // repeated here.
  const std::string policy =
      "Password minimum length must be no shorter than 12 symbols and must contain at least 1 upper case "
      "letter, 1 special character, 1 digit";
  struct PasswordCase {
    std::string password;
    // Passed as the third argument; when true, even a password that meets the policy is refused
    // with the same message, as the last row shows against the first.
    bool reject;
    bool expected;
  };
  // Apart from the 11-character row, the passwords have at least 12 characters, so each refusal
  // has a single cause. The one ending in \xc3\xa9 has 13 bytes and fails for lack of a special
  // character, not for its length.
  const std::vector<PasswordCase> cases{
      {"Abcdefghij1!", false, true},          // 12 characters with all three classes
      {"Abcdefghi1!", false, false},          // 11 characters
      {"abcdefghij1!", false, false},         // no upper-case letter
      {"Abcdefghijk!", false, false},         // no digit
      {"Abcdefghij1 ", false, false},         // a blank is not special
      {"Abcdefghij1\xc3\xa9", false, false},  // neither is a non-ASCII letter
      {"Abcdefghij1!", true, false},
  };
  for (const PasswordCase& c : cases) {
    // A marker value: an accepted password must leave the caller's message as it was.
    std::string message = "untouched";
    EXPECT_EQ(check_password_policy(c.password, message, c.reject), c.expected) << c.password;
    EXPECT_EQ(message, c.expected ? "untouched" : policy) << c.password;
  }
}

// The matchers answer as the system's patterns do under whole-text ECMAScript matching. Short random
// texts over each pattern's characters are compared with std::regex, which is safe at these lengths.
TEST(Validators, SameAnswersAsThePatterns) {
  // A text counts as accepted when at least one of the patterns matches it. The seeds must be
  // texts that the patterns accept, since the edits below start from them.
  struct PatternCase {
    const char* name;
    std::function<bool(const std::string&)> test;
    std::vector<std::string> patterns;
    std::string alphabet;
    std::vector<std::string> seeds;
  };
  const std::vector<PatternCase> cases{
      {"hostname",
       ts_utils_common::is_valid_hostname,
       {"^([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])(\\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]{"
        "0,61}"
        "[a-zA-Z0-9]))*$"},
       "aZ9-._",
       {"ab.cd", "a-b.c"}},
      {"email",
       ts_utils_common::is_valid_email,
       {"^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,6}$"},
       "aZ9._%+-@",
       {"a@b.cd", "x.y@z.q.rs"}},
      {"url",
       ts_utils_common::is_valid_url,
       {"(https://)?[a-zA-Z0-9@:%._\\-\\+~#?&//=]{2,256}\\.[a-z]{2,6}\\b([-a-zA-Z0-9@%._\\-\\//=]*)"},
       "aZ9.:/-_~=@h",
       {"https://ab.cd", "ab.cd/e", "https://a.bc", "ab.cde-f"}},
      {"https ip url",
       ts_utils_common::is_valid_https_ip_url,
       {"https://"
        "(([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])\\.){3}([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|"
        "25["
        "0-5])",
        "https://((([0-9a-fA-F]){1,4})\\:){7}([0-9a-fA-F]){1,4}"},
       "0125.:aF",
       {"https://1.2.3.4", "https://1:2:3:4:5:6:7:8", "https://25.0.10.255"}},
      {"base64",
       ts_utils_common::is_valid_base64,
       {"^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$"},
       "aZ9+/=-",
       {"QUJD", "QQ=="}},
      {"name", voduvuva_common::is_valid_name, {"^[a-z0-9][a-z0-9-_]{2,61}[a-z0-9]$"}, "a9-_Z", {"abcd"}},
  };
  // The fixed seed gives the same texts in each run, so a failure can be repeated. The cases share
  // the generator, so a new or moved case changes the texts of those after it.
  std::mt19937 random(20240607);
  for (const PatternCase& c : cases) {
    std::vector<std::regex> regexes;
    // Compiled once per case, as building a std::regex 20000 times would be slow.
    for (const std::string& pattern : c.patterns) regexes.emplace_back(pattern);
    // regex_match must cover the whole text, so patterns without ^ and $ are held to the same rule
    // as those with them.
    auto reference = [&regexes](const std::string& text) {
      for (const std::regex& r : regexes)
        if (std::regex_match(text, r)) return true;
      return false;
    };
    int passed = 0;
    for (int i = 0; i < 20000; ++i) {
      std::string text;
      if (i % 2 == 0) {
        // A seed with a few random edits keeps many texts near the accepted ones.
        text = c.seeds[random() % c.seeds.size()];
        // 0 to 3 edits. About a quarter of the 10000 seeded texts stay unedited, which gives some
        // 2500 accepted ones.
        for (int edits = random() % 4; edits > 0; --edits) {
          // One position more than the text has characters, so that an insertion can also land at
          // the very end.
          const std::size_t at = random() % (text.size() + 1);
          const char ch = c.alphabet[random() % c.alphabet.size()];
          // Replacing needs an existing character; at the end position the edit is an insertion
          // whatever the draw says.
          if (random() % 2 == 0 && at < text.size())
            text[at] = ch;
          else
            text.insert(at, 1, ch);
        }
      } else {
        // 0 to 13 characters, so the empty text is tried as well.
        for (std::size_t n = random() % 14; n > 0; --n) text += c.alphabet[random() % c.alphabet.size()];
      }
      const bool expected = reference(text);
      passed += expected ? 1 : 0;
      // Stops the whole test at the first difference, so one wrong rule does not print thousands
      // of failures.
      ASSERT_EQ(c.test(text), expected) << c.name << "(\"" << text << "\")";
    }
    // Without this floor a validator that refuses everything could agree with the patterns on
    // texts that are nearly all invalid.
    EXPECT_GT(passed, 100) << c.name << ": too few accepted texts to compare";
  }
}

// Texts far longer than any backtracking engine takes on its stack.
TEST(Validators, VeryLongTextsDoNotCrash) {
  // A multiple of 4, which the base64 lines below rely on.
  const std::size_t n = 100000;
  EXPECT_FALSE(ts_utils_common::is_valid_hostname(std::string(n, 'a')));
  std::string labels;
  while (labels.size() < n) labels += "abc.";
  // Closes the text with a label, because a trailing dot is refused. The result is 25000 times
  // "abc." and then "d".
  labels += "d";
  EXPECT_TRUE(ts_utils_common::is_valid_hostname(labels));
  // The hyphen makes the last label "d-", so the fault shows only at the very end of the text.
  EXPECT_FALSE(ts_utils_common::is_valid_hostname(labels + "-"));
  EXPECT_TRUE(ts_utils_common::is_valid_email(std::string(n, 'a') + "@" + std::string(n, 'b') + ".com"));
  EXPECT_FALSE(ts_utils_common::is_valid_url(std::string(n, 'a')));
  // The part before the dot is limited to 256 characters, but the path after the ending has no
  // limit.
  EXPECT_TRUE(ts_utils_common::is_valid_url("ab.cd/" + std::string(n, 'x')));
  EXPECT_FALSE(ts_utils_common::is_valid_https_ip_url("https://" + std::string(n, '1')));
  EXPECT_TRUE(ts_utils_common::is_valid_base64(std::string(n, 'Q')));
  // 100001 characters are no multiple of 4, so the added '=' cannot be padding.
  EXPECT_FALSE(ts_utils_common::is_valid_base64(std::string(n, 'Q') + "="));
  EXPECT_FALSE(voduvuva_common::is_valid_name(std::string(n, 'a')));
}

}  // namespace
