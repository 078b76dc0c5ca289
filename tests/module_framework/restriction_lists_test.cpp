// The local restriction list, the resource list file of a backup of a list, and two text helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "module_framework/modules_common.h"
#include "temp_dir_test.h"
#include "test_module.h"
#include "test_support/log_capture.h"

namespace {

// Log lines of parse_json_file start with its own signature, and the tests below build their
// expected texts from this copy. A change to the function's name or parameter type has to be
// repeated here.
const std::string parse_signature = "bool ResourceList::parse_json_file(const string&)";

using RestrictionList = TempDirTest;

TEST_F(RestrictionList, LinesInShellSingleQuotes) {
  TestModule module;
  // The newline that ends the last line adds no entry, so this text gives four: the empty line
  // counts as one and the space after "blank" stays. The quote inside O'Brien closes the quoted
  // text, is added escaped, and opens it again.
  module.options_.restriction_list_file = write("list", "mail.example\nO'Brien\nblank \n\n");
  EXPECT_EQ(module.read_local_restrictions(),
            (std::vector<std::string>{"'mail.example'", "'O'\\''Brien'", "'blank '", "''"}));
}

TEST_F(RestrictionList, MissingFileMeansNoRestriction) {
  TestModule module;
  module.options_.restriction_list_file = (dir_ / "missing").string();
  // A resource is set so that the check below has a name to look up; with no list file it must
  // pass, and without a log line.
  module.options_.resource = "mail.example";
  test_support::LogCapture log;
  EXPECT_TRUE(module.read_local_restrictions().empty());
  EXPECT_TRUE(module.is_resource_allowed());
  EXPECT_EQ(log.all(), "");
}

TEST_F(RestrictionList, FifoInPlaceOfTheListIsRefusedWithoutWaiting) {
  const std::string fifo = (dir_ / "list").string();
  // Nobody opens the other end of this FIFO, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TestModule module;
  module.options_.restriction_list_file = fifo;
  test_support::LogCapture log;
  EXPECT_TRUE(module.read_local_restrictions().empty());
  EXPECT_EQ(log.texts("Error"),
            (std::vector<std::string>{"std::vector<std::__cxx11::basic_string<char> > "
                                      "TsModuleUniversal::read_local_restrictions() const: unable to open " +
                                      fifo + ": not a regular file"}));
}

TEST_F(RestrictionList, WholeExactLineMatches) {
  const std::string list = write("list", "mail.example\nO'Brien\ntrailing \nCase.Example\n");
  struct Row {
    std::string resource;
    bool allowed;
  };
  // Resources are given unquoted, though the entries read from the list are quoted; O'Brien has to
  // match all the same. "trailing" passes because the listed line ends in a space, "mail" is only
  // the start of a line, and "mail.example.org" is longer than one.
  for (const auto& row : std::vector<Row>{{"mail.example", false},
                                          {"O'Brien", false},
                                          {"trailing", true},
                                          {"trailing ", false},
                                          {"case.example", true},
                                          {"mail.example.org", true},
                                          {"mail", true},
                                          {"", true}}) {
    SCOPED_TRACE(row.resource);
    TestModule module;
    module.options_.restriction_list_file = list;
    module.options_.resource = row.resource;
    EXPECT_EQ(module.is_resource_allowed(), row.allowed);
  }
}

TEST_F(RestrictionList, ResourceListRefusedWhenOneResourceIsRestricted) {
  TestModule module;
  module.options_.restriction_list_file = write("list", "b.example\nO'Brien\n");
  // These entries are in shell quotes, while ResourceList holds plain names, so the check has to
  // bridge the two forms.
  const auto restrictions = module.read_local_restrictions();
  ResourceList list;
  list.resources = {"a.example", "c.example"};
  EXPECT_TRUE(list.check_local_restrictions(restrictions));

  // O'Brien stands before b.example here but after it in the restriction file. Only a search led
  // by the restrictions reports b.example first.
  list.resources = {"a.example", "O'Brien", "b.example"};
  test_support::LogCapture log;
  EXPECT_FALSE(list.check_local_restrictions(restrictions));
  // The first restriction entry that matches any listed resource is the one reported.
  EXPECT_EQ(
      log.texts("Error"),
      (std::vector<std::string>{"bool ResourceList::check_local_restrictions(const "
                                "std::vector<std::__cxx11::basic_string<char> >&) const: Unable to backup "
                                "this resource from ResourceList: 'b.example'. Local restriction"}));
}

using ResourceListFile = TempDirTest;

TEST_F(ResourceListFile, Cases) {
  struct Row {
    std::string content;
    std::list<std::string> resources;
  };
  // A "path" counts only directly inside an element of the top-level array or object: "nested" and
  // "too deep" lie one level lower and are skipped. A repeated key gives both values in order, and
  // the number 5 becomes the text "5". The last row needs the j delimiter because its content
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  const std::vector<Row> rows = {
      {R"([{"path": "a.example"}, {"path": "b.example", "size": 3}])", {"a.example", "b.example"}},
      {R"([{"path": "a"}, {"name": "n"}])", {"a"}},
      {R"({"x": {"path": "a"}, "y": {"path": "b", "path": "c"}})", {"a", "b", "c"}},
      {R"([{"path": "it's \"quoted\""}])", {"it's \"quoted\""}},
      {R"([{"path": "trailing "}])", {"trailing "}},
      {R"([{"path": 5, "other": {"path": "nested"}}])", {"5"}},
      {R"([{"inner": {"path": "too deep"}}, {"path": "top"}])", {"top"}},
      {R"j([{"path": "mail.example (a-b)"}])j", {"mail.example (a-b)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content);
    ResourceList list;
    // An old entry shows that parsing replaces the list instead of adding to it.
    list.resources = {"left over"};
    EXPECT_TRUE(list.parse_json_file(write("list.json", row.content)));
    EXPECT_EQ(list.resources, row.resources);
  }
}

TEST_F(ResourceListFile, NothingToBackUp) {
  // All four texts are valid JSON. In the third, "path" belongs to the top-level object itself and
  // not to an element inside it, so it gives no resource.
  for (const char* content : {"[]", "{}", R"({"path": "top level"})", R"([{"name": "x"}])"}) {
    SCOPED_TRACE(content);
    const std::string path = write("list.json", content);
    ResourceList list;
    test_support::LogCapture log;
    EXPECT_FALSE(list.parse_json_file(path));
    EXPECT_TRUE(list.empty());
    // A readable file without resources fails with a Warning; the unusable files in the next test
    // log an Error.
    EXPECT_EQ(
        log.texts("Warning"),
        (std::vector<std::string>{parse_signature + ": there is no any resource in json file: " + path}));
  }
}

TEST_F(ResourceListFile, UnusableFiles) {
  ResourceList list;
  // The parse fails before reading any JSON, yet this entry must be gone afterwards, so a caller
  // never continues with an earlier list.
  list.resources = {"left over"};
  {
    test_support::LogCapture log;
    const std::string path = (dir_ / "missing.json").string();
    EXPECT_FALSE(list.parse_json_file(path));
    EXPECT_EQ(log.texts("Error"),
              (std::vector<std::string>{parse_signature + ": resource list file does not exist: " + path}));
  }
  EXPECT_TRUE(list.empty());
  // Files that exist but cannot be used: each one Error line, and no wait for a writer of a FIFO.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string fifo = (dir_ / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = (dir_ / "directory.json").string();
  boost::filesystem::create_directory(directory);
  struct Row {
    std::string path;
    std::string error;  // what follows ": json parser error: "
  };
  // An empty error text accepts whatever the parser says about the broken JSON, because only the
  // start of the log line is compared.
  for (const auto& row : std::vector<Row>{{write("bad.json", R"([{"path": "a"},)"), ""},
                                          {write("deep.json", deep), "nesting deeper than 32 levels"},
                                          {fifo, "cannot open file: not a regular file"},
                                          {directory, "cannot open file: not a regular file"}}) {
    SCOPED_TRACE(row.path);
    // Refilled on each pass, since the parse before it emptied the list and the check for
    // emptiness would then prove nothing.
    list.resources = {"left over"};
    test_support::LogCapture log;
    EXPECT_FALSE(list.parse_json_file(row.path));
    EXPECT_TRUE(list.empty());
    // Must be an ASSERT: the next check reads element 0, which does not exist if nothing was
    // logged.
    ASSERT_EQ(log.texts("Error").size(), 1u);
    // With start position 0, rfind can match only at the beginning, so a result of 0 means "starts
    // with".
    EXPECT_EQ(log.texts("Error")[0].rfind(parse_signature + ": json parser error: " + row.error, 0), 0u)
        << log.texts("Error")[0];
  }
}

TEST_F(ResourceListFile, ResourceWithAControlCharacterIsRefused) {
  ResourceList list;
  // In a raw string the \n stays as two characters, which JSON decodes to a real newline. The
  // refusal therefore has to look at the decoded value, not at the bytes of the file.
  const std::string path = write("list.json", R"([{"path": "a"}, {"path": "b\nrm -rf /"}])");
  test_support::LogCapture log;
  EXPECT_FALSE(list.parse_json_file(path));
  // The harmless "a" is dropped as well: one refused resource empties the whole list.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(log.texts("Error"),
            (std::vector<std::string>{parse_signature +
                                      ": a resource holds a control character in json file: " + path}));
}

TEST_F(ResourceListFile, BaseHookReadsTheRecordsResource) {
  TestModule module;
  TsModuleOptions options;
  // For this hook, options.resource holds the path of the list file, not the name of a resource.
  options.resource = write("list.json", R"([{"path": "a"}])");
  EXPECT_TRUE(module.parse_resource_list_file(options));
  EXPECT_EQ(options.resource_list.resources, (std::list<std::string>{"a"}));
  EXPECT_TRUE(module.options_.resource_list.empty()) << "only the record passed in is filled";
}

using TextHelpers = TempDirTest;

TEST_F(TextHelpers, ReadFileToString) {
  // The length is given because the text contains a NUL: without it the string would end after 11
  // of its 14 bytes, and the test would not show that reading goes past a NUL.
  const std::string content("line 1\nline\0 2", 14);
  EXPECT_EQ(read_file_to_string(write("f", content)), content);
  const std::string missing = (dir_ / "missing").string();
  // A failed open is reported through the returned text itself, with the system's message for the
  // error at its end.
  EXPECT_EQ(read_file_to_string(missing),
            "Unable to open file: '" + missing + "' with error: " + std::strerror(ENOENT));
}

TEST(JoinStrings, Separators) {
  const std::vector<std::string> none;
  const std::vector<std::string> one = {"a"};
  // The empty middle element keeps its place, so three elements always give two separators, here
  // side by side: "a,,c". An empty list gives no separator, and neither does a single element.
  const std::vector<std::string> three = {"a", "", "c"};
  EXPECT_EQ(join_with_comma(none), "");
  EXPECT_EQ(join_with_comma(one), "a");
  EXPECT_EQ(join_with_comma(three), "a,,c");
  EXPECT_EQ(join_with_comma_space(three), "a, , c");
  EXPECT_EQ(join_with_sep_marker(three), "a##SEP####SEP##c");
  EXPECT_EQ(join_with_newline(three), "a\n\nc");
  EXPECT_EQ(join_strings(three, "--"), "a----c");
}

}  // namespace
