// Reading JSON files: the nesting limit and only regular files.
#include "module_framework/json_files.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <string>
#include <vector>

#include "temp_dir_test.h"

namespace {

// nested(2, "1") gives "[[1]]".
std::string nested(std::size_t levels, const std::string& inside = "") {
  return std::string(levels, '[') + inside + std::string(levels, ']');
}

TEST(JsonNesting, LineWhereTheTextFirstGoesDeeperThanTheLimit) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t line;
  };
  const std::vector<Row> rows = {
      {"flat", R"({"a": 1, "b": [1, 2]})", 0},
      {"at the limit", nested(32), 0},
      {"one level more", nested(33), 1},
      {"objects and arrays count alike", std::string(20, '[') + std::string(13, '{'), 1},
      {"closed levels are left", nested(32) + nested(32), 0},
      {"brackets inside strings", "[\"" + std::string(100, '[') + "\"]", 0},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(100, '{') + "\"]", 0},
      {"escaped backslash ends before the quote", "[\"\\\\\"" + std::string(40, '['), 1},
      {"line of the level too many", "[\n[\n" + nested(31), 3},
      {"stray closing brackets", "]]]]" + nested(32), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(modules_common::line_nesting_deeper_than(row.text, modules_common::max_json_nesting), row.line);
  }
}

TEST(JsonNesting, DeepTextIsRefusedBeforeTheParserSeesIt) {
  boost::property_tree::ptree tree;
  tree.put("kept", "yes");
  try {
    modules_common::read_json_text("{\"a\":\n" + nested(100000) + "}", "list.json", tree);
    FAIL() << "no exception";
  } catch (const boost::property_tree::json_parser_error& error) {
    EXPECT_EQ(error.message(), "nesting deeper than 32 levels");
    EXPECT_EQ(error.filename(), "list.json");
    EXPECT_EQ(error.line(), 2u);
  }
  EXPECT_EQ(tree.get<std::string>("kept"), "yes") << "a refused text leaves the tree alone";
}

TEST(JsonNesting, TextAtTheLimitIsReadAsTheParserReadsIt) {
  boost::property_tree::ptree tree;
  // The object, the list and 29 nested arrays make 31 levels, within the limit of 32.
  modules_common::read_json_text(R"({"info": {"type": "user"}, "list": [)" + nested(29, "1") + "]}", "g.json",
                                 tree);
  EXPECT_EQ(tree.get<std::string>("info.type"), "user");
  try {
    // One open brace passes the nesting check, so this error comes from the parser, which meets
    // the end of the text too early.
    modules_common::read_json_text(R"({"a": )", "g.json", tree);
    FAIL() << "no exception";
  } catch (const boost::property_tree::json_parser_error& error) {
    EXPECT_EQ(error.filename(), "g.json") << "the parser's own errors name the file too";
  }
}

using JsonFileReading = TempDirTest;

TEST_F(JsonFileReading, OnlyARegularFileIsRead) {
  boost::property_tree::ptree tree;
  modules_common::read_json_file(write("list.json", R"([{"path": "a"}])"), tree);
  EXPECT_EQ(tree.front().second.get<std::string>("path"), "a");

  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that simply
  // opened it would hang the test here.
  for (const std::string& path : {fifo, (dir_ / "missing").string()}) {
    SCOPED_TRACE(path);
    try {
      modules_common::read_json_file(path, tree);
      FAIL() << "no exception";
    } catch (const boost::property_tree::json_parser_error& error) {
      // rfind with position 0 gives 0 only when the message starts with this prefix; the rest of
      // the message is left open.
      EXPECT_EQ(error.message().rfind("cannot open file: ", 0), 0u) << error.message();
      EXPECT_EQ(error.filename(), path);
    }
  }
}

}  // namespace
