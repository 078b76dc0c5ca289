// The framework's common helpers: JSON values and files, texts in parentheses, passwords hidden in JSON,
// split_version and the safe-value checks.
#include "module_framework/modules_common.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <boost/optional/optional_io.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "module_framework/safe_values.h"
#include "module_framework/ts_module_universal.h"
#include "temp_dir_test.h"
#include "test_support/log_capture.h"

namespace {

// The logged texts start with the full signature, including the libstdc++ spelling of the string
// type. Changing a parameter of the function can therefore change the text these tests expect.
const std::string string_value_signature =
    "int modules_common::parse_string_value(const boost::json::value&, const string&, std::__cxx11::string&, "
    "bool)";
const std::string result_string_signature =
    "int modules_common::parse_result_string(const string&, boost::json::value&, bool)";
const std::string resource_id_signature =
    "bool modules_common::get_resource_id_from_json_file(std::__cxx11::string&)";

// A missing key gives 0 when optional and 2 when required, without a log entry. Null counts as
// missing when optional but is an error, 12, when required. A value of the wrong type is 12 in
// both modes. An empty string is refused when required; when optional it is accepted and does
// overwrite the output.
TEST(ParseStringValue, Table) {
  struct Row {
    std::string json;
    bool optional;
    int status;
    std::string out;  // "kept" when out is left as it was
    std::vector<std::string> errors;
  };
  const std::vector<Row> rows = {
      {R"({"name": "vm-7"})", false, 0, "vm-7", {}},
      {R"({"name": null})", true, 0, "kept", {}},
      {R"({"name": null})",
       false,
       12,
       "kept",
       {string_value_signature + ": internal string value name is null"}},
      {R"({"other": 1})", true, 0, "kept", {}},
      {R"({"other": 1})", false, 2, "kept", {}},
      {R"({"name": 5})", true, 12, "kept", {string_value_signature + ": internal name is not a string"}},
      {R"({"name": 5})", false, 12, "kept", {string_value_signature + ": internal name is not a string"}},
      {R"({"name": ""})", true, 0, "", {}},
      {R"({"name": ""})", false, 12, "", {string_value_signature + ": internal name is empty"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json + (row.optional ? " optional" : " required"));
    // A marker that differs from the values in the rows, so an output that was not touched can be
    // told from one set to an empty string.
    std::string out = "kept";
    test_support::LogCapture log;
    EXPECT_EQ(modules_common::parse_string_value(boost::json::parse(row.json), "name", out, row.optional),
              row.status);
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(log.texts("Error"), row.errors);
  }
}

// Making the value optional does not excuse a wrong container: an array gives 2 and an error even
// though the last argument is true.
TEST(ParseStringValue, NotAnObject) {
  std::string out;
  test_support::LogCapture log;
  EXPECT_EQ(modules_common::parse_string_value(boost::json::parse("[1]"), "name", out, true), 2);
  const auto errors = log.texts("Error");
  // A fatal check, since the lines below index the first entry.
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 tests whether the text starts with the prefix. The middle part is the
  // library's own exception text, which may vary, so just the beginning and the end are compared.
  EXPECT_EQ(errors[0].rfind(string_value_signature + ": exception ", 0), 0u) << errors[0];
  const std::string tail = " while getting 'name' string value";
  EXPECT_EQ(errors[0].compare(errors[0].size() - tail.size(), tail.size(), tail), 0) << errors[0];
}

// Broken text and valid JSON that is not an object get the same status, 12, and the same message.
// Parsing is strict: a trailing comment or a comma before the closing bracket is refused.
TEST(ParseResultString, ObjectsOnly) {
  struct Row {
    std::string text;
    int status;
  };
  for (const auto& row : std::vector<Row>{{"{}", 0},
                                          {R"({"a": [1, {"b": null}]})", 0},
                                          {"[1]", 12},
                                          {"{", 12},
                                          {"", 12},
                                          {"{} // comment", 12},
                                          {"[1,]", 12},
                                          {"\"text\"", 12}}) {
    SCOPED_TRACE(row.text);
    // The flag changes the severity of the message and nothing else: the status and the text stay
    // the same in both rounds.
    for (bool warnings_only : {false, true}) {
      boost::json::value out;
      test_support::LogCapture log;
      EXPECT_EQ(modules_common::parse_result_string(row.text, out, warnings_only), row.status);
      const std::vector<std::string> expected =
          row.status == 0
              ? std::vector<std::string>{}
              : std::vector<std::string>{result_string_signature + ": json value is not an object"};
      EXPECT_EQ(log.texts(warnings_only ? "Warning" : "Error"), expected);
      // The other severity must stay empty, so a message logged at both levels would fail here.
      EXPECT_TRUE(log.texts(warnings_only ? "Error" : "Warning").empty());
    }
  }
}

// The text is well-formed, with 40 arrays inside one object, 41 levels in all. The failure
// therefore comes from the nesting limit and not from the syntax.
TEST(ParseResultString, DepthLimit) {
  boost::json::value out;
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  EXPECT_EQ(modules_common::parse_result_string("{\"a\": " + deep + "}", out, true), 12);
}

class JsonFiles : public TempDirTest {
 protected:
  // Hides the two-argument write of the base fixture. The file name is fixed, so each call in a
  // test writes to the same path again.
  std::string write(const std::string& content) { return TempDirTest::write("resource.json", content); }
};

TEST_F(JsonFiles, ResourceIdFromAFile) {
  // The argument is both input and output. A text that names no file is taken as the resource id
  // itself, which counts as success and leaves it unchanged.
  std::string resource = "vm name, not a file";
  EXPECT_TRUE(modules_common::get_resource_id_from_json_file(resource));
  EXPECT_EQ(resource, "vm name, not a file");

  resource = write(R"({"ID": "vm-7", "name": "x"})");
  // The capture starts after the first call, so the debug list below holds the message of the
  // second call alone.
  test_support::LogCapture log;
  EXPECT_TRUE(modules_common::get_resource_id_from_json_file(resource));
  // The path that went in has been replaced by the id read from the file.
  EXPECT_EQ(resource, "vm-7");
  EXPECT_EQ(log.texts("Debug"), (std::vector<std::string>{"Resource provided as a file: '" +
                                                          (dir_ / "resource.json").string() + "'"}));
}

// The key is matched with its case, so id does not stand in for ID, and an id that is a number is
// refused instead of being converted. The messages quote the content just as it was written,
// blanks included.
TEST_F(JsonFiles, ResourceIdFailures) {
  struct Row {
    std::string content;
    std::string error;
  };
  const std::vector<Row> rows = {
      {R"({"ID": 7})", ": unable to get VM uuid from resource json string. json: '{\"ID\": 7}'"},
      {"{}", ": main json object is empty. Expected info for resource object"},
      {R"({"id": "x"})",
       ": main json object doesn't contain resource object key: 'ID'. json: '{\"id\": \"x\"}'"},
      {"[1]", ": unable to parse json: '[1]'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content);
    std::string resource = write(row.content);
    const std::string path = resource;
    test_support::LogCapture log;
    EXPECT_FALSE(modules_common::get_resource_id_from_json_file(resource));
    const auto errors = log.texts("Error");
    ASSERT_FALSE(errors.empty());
    // The last entry is compared, which leaves room for other errors logged before it on the way.
    EXPECT_EQ(errors.back(), resource_id_signature + row.error);
  }
}

// The text runs from the first opening to the last closing parenthesis, so "name (a(b)c) x" gives
// a(b)c. Without such a pair, in that order, the whole text is returned. The two failures differ:
// empty parentheses leave the output alone, while an empty text sets it to empty.
TEST(ExtractInParentheses, Table) {
  struct Row {
    std::string text;
    bool result;
    std::string out;
  };
  for (const auto& row : std::vector<Row>{{"name (a(b)c) x", true, "a(b)c"},
                                          {"name ()", false, "kept"},
                                          {"name", true, "name"},
                                          {"", false, ""},
                                          {")x(", true, ")x("},
                                          {"mail.example (a@x-...)", true, "a@x-..."},
                                          {"(open", true, "(open"}}) {
    SCOPED_TRACE(row.text);
    std::string out = "kept";
    EXPECT_EQ(modules_common::extract_in_parentheses(row.text, out), row.result);
    EXPECT_EQ(out, row.out);
  }
}

TEST_F(JsonFiles, ReadJsonStringValue) {
  const std::string path = write(R"({"key": "value", "number": 1, "empty": ""})");
  // Success is the one case with a value. A wrong type, an empty string, a missing key, a missing
  // file and broken JSON all give none, so the caller cannot tell them apart.
  EXPECT_EQ(modules_common::read_json_string_value(path, "key"), boost::optional<std::string>("value"));
  EXPECT_EQ(modules_common::read_json_string_value(path, "number"), boost::none);
  EXPECT_EQ(modules_common::read_json_string_value(path, "empty"), boost::none);
  EXPECT_EQ(modules_common::read_json_string_value(path, "missing"), boost::none);
  EXPECT_EQ(modules_common::read_json_string_value((dir_ / "missing.json").string(), "key"), boost::none);
  // This rewrites the file behind path, so the checks that need the first content have to come
  // before it.
  EXPECT_EQ(modules_common::read_json_string_value(write("{}"), "key"), boost::none);
  EXPECT_EQ(modules_common::read_json_string_value(write("not json"), "key"), boost::none);
}

// The key is matched as a whole word and without regard to case, at each depth shown: PASSWORD is
// masked, pass is not. The value's type does not matter; a number or a nested object is replaced
// as a whole. Text that is not JSON comes back as null, so its content does not reach the output.
TEST(HidePasswordInJson, Table) {
  struct Row {
    std::string json;
    std::string masked;
  };
  for (const auto& row : std::vector<Row>{
           {R"({"Password": 5, "user": {"password": "p", "name": "n"}})",
            R"({"Password":"XXX","user":{"password":"XXX","name":"n"}})"},
           {R"([{"PASSWORD": {"deep": "x"}}, {"pass": "kept"}])", R"([{"PASSWORD":"XXX"},{"pass":"kept"}])"},
           {"not json", "null"},
           {"[1, 2]", "[1,2]"},
       }) {
    SCOPED_TRACE(row.json);
    // The result is written anew from the parsed value, which is why "[1, 2]" loses its blank. It
    // is not the input with some parts cut out.
    EXPECT_EQ(modules_common::hide_password_in_json(row.json), row.masked);
  }
}

// The first two parts are joined with a dot even when they are missing, so "2" gives "2." and an
// empty text gives ".". Empty parts count: "1..3" has an empty second part and 3 as the third.
// Parts after the fourth are dropped.
TEST(SplitVersion, Table) {
  struct Row {
    std::string version;
    std::string first_two;
    std::string third;
    std::string fourth;
  };
  for (const auto& row : std::vector<Row>{{"2.7.0.123", "2.7", "0", "123"},
                                          {"2", "2.", "", ""},
                                          {"1.2.3.4.5", "1.2", "3", "4"},
                                          {"", ".", "", ""},
                                          {"1..3", "1.", "3", ""}}) {
    SCOPED_TRACE(row.version);
    std::string first_two, third, fourth;
    // The status is 0 for the short and empty versions too, so a caller has to look at the parts
    // themselves.
    EXPECT_EQ(TsModuleUniversal::split_version(row.version, first_two, third, fourth), 0);
    EXPECT_EQ(first_two, row.first_two);
    EXPECT_EQ(third, row.third);
    EXPECT_EQ(fourth, row.fourth);
  }
}

TEST(SafeValues, ControlCharacters) {
  // The bytes \xc3\xa9 are one UTF-8 letter. Where char is signed they are negative numbers, so a
  // plain "less than 0x20" test would wrongly take them for control characters.
  for (const char* value : {"plain", "with blank", "quote ' \" $ ` \\", "utf-8 \xc3\xa9", ""})
    EXPECT_FALSE(modules_common::has_control_character(value)) << value;
  // The value with a zero byte is built with its length, 3; without it the string would end at
  // "a". The delete character 0x7f counts as a control character although it lies above the
  // printable range.
  for (const std::string& value : {std::string("a\nb"), std::string("a\rb"), std::string("a\tb"),
                                   std::string("a\0b", 3), std::string("\x1b[0m"), std::string("del\x7f")})
    EXPECT_TRUE(modules_common::has_control_character(value));
}

TEST(SafeValues, SinglePathComponent) {
  struct Row {
    std::string value;
    // Bytes to be kept free for text that is added to the name. Name and affix together may take
    // 255: 245 + 10 passes, 246 + 10 does not.
    std::size_t affix;
    bool ok;
  };
  // A single and a double dot are refused because they name directories, while three dots are an
  // ordinary name. In the last row the affix alone is over the limit; computing 255 - 300 in an
  // unsigned type would wrap to a huge number and let the name through.
  for (const auto& row : std::vector<Row>{{"task-5", 0, true},
                                          {"archive 'x' $y", 10, true},
                                          {"", 0, false},
                                          {".", 0, false},
                                          {"..", 0, false},
                                          {"...", 0, true},
                                          {"a/b", 0, false},
                                          {"/", 0, false},
                                          {"a\nb", 0, false},
                                          {std::string(255, 'a'), 0, true},
                                          {std::string(256, 'a'), 0, false},
                                          {std::string(245, 'a'), 10, true},
                                          {std::string(246, 'a'), 10, false},
                                          {"a", 300, false}}) {
    // The value is cut to 20 characters so that the rows with about 250 letters stay readable; the
    // affix tells those rows apart.
    SCOPED_TRACE(row.value.substr(0, 20) + " affix " + std::to_string(row.affix));
    EXPECT_EQ(modules_common::is_single_path_component(row.value, row.affix), row.ok);
  }
}

}  // namespace
