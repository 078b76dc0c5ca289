// The framework's command line: the table of accepted and refused command lines, the usage text, the
// resource list file, the module parameters, and the module properties (--show-module-properties).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir_test.h"
#include "test_module.h"
#include "test_support/files.h"
#include "test_support/log_capture.h"

namespace {

// Expected errors are compared as whole strings, so this prefix must match the logged text
// character by character, argument types and blanks included. A changed parameter list of the
// parser would show up in every row that uses it.
const std::string parse_signature =
    "bool TsModuleUniversal::parse_module_options(int, char**, TsModuleOptions&)";
// Goes in as argv[0]. The table test expects it back in module_name, and the archiving notice
// quotes it, so both follow when this path is changed.
const std::string program = "/usr/local/bin/test_module";

// What one parse leaves behind outside the module. The parsed options are not copied here; tests
// read them from module.options_ afterwards.
struct ParseOutcome {
  bool result = false;
  // Texts logged at the "Error" level during the parse. An empty list next to a false result means
  // that the command line was refused without an error line.
  std::vector<std::string> errors;
  std::string standard_output;
};

// Parses program + args into module.options_, as init does.
ParseOutcome parse(TestModule& module, const std::vector<std::string>& args) {
  // Holds writable copies of the words, because argv needs char* and the arguments are const. The
  // pointers below lead into these strings, so nothing may be added to the vector once argv is
  // being filled.
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  // Ends the array with a null pointer, as main receives it. It is not counted: for {"-b", "r"}
  // argv has four entries, while the count passed on is words.size(), which is 3.
  argv.push_back(nullptr);

  // Has to exist before the parse starts, and its texts are taken out before it goes out of scope
  // at the end of this function.
  test_support::LogCapture log;
  ParseOutcome outcome;
  // GoogleTest allows one stdout capture at a time. GetCapturedStdout ends this one, so a caller
  // may start its own capture, or parse again, after this function returns.
  testing::internal::CaptureStdout();
  outcome.result = module.parse_module_options(static_cast<int>(words.size()), argv.data(), module.options_);
  outcome.standard_output = testing::internal::GetCapturedStdout();
  outcome.errors = log.texts("Error");
  return outcome;
}

// Builds the trace text for a failing row. The brackets keep empty arguments and arguments with
// blanks apart: {"-b", ""} becomes "[-b] []".
std::string join(const std::vector<std::string>& args) {
  std::string text;
  // The parentheses around the bracketed part make it a std::string first. Without them two plain
  // character pointers would be added, which does not compile.
  for (const auto& arg : args) text += (text.empty() ? "" : " ") + ("[" + arg + "]");
  return text;
}

using test_support::read_file;

// One row of the table: the words after the program name and what must hold after parsing them.
// Rows don't depend on each other, since the runner builds a new module for each.
struct Case {
  std::vector<std::string> args;
  bool result;
  // The operation stored when the parse ends, compared for refused lines too. {"-1", "-2"} fails
  // and still expects 6, the operation that "-1" had selected.
  int operation;
  std::vector<std::string> errors;
  // Looks at further option fields. Rows that leave it out keep the null function, which the
  // runner skips; a row that has one gets it called whatever the result was.
  std::function<void(const TsModuleOptions&)> check = nullptr;
};

// The middle part shared by the file name errors. A row puts the option in front and the limit
// behind, as in "option --task-id (-T)" + component_limits + "231 bytes", because the limit
// differs from option to option.
const std::string component_limits =
    ": the value must be one file name: not \".\" or \"..\", without \"/\" and at most ";

// The rows use parse_signature and component_limits while the table is being built. Objects at
// namespace scope are initialised in the order of their definitions within a source file, so both
// strings must stay above it.
const std::vector<Case> cases = {
    // Backup types and the operations they lead to.
    {{"-1"}, true, 6, {}, [](const TsModuleOptions& o) { EXPECT_EQ(o.backup_type, 1); }},
    {{"-2"}, true, 6, {}, [](const TsModuleOptions& o) { EXPECT_EQ(o.backup_type, 2); }},
    {{"-3"}, true, 6, {}, [](const TsModuleOptions& o) { EXPECT_EQ(o.backup_type, 3); }},
    {{"-1", "-b", "r"},
     true,
     9,
     {},
     [](const TsModuleOptions& o) {
       EXPECT_EQ(o.resource, "r");
       // "-1" alone leads to operation 6; together with "-b" the operation is 9 and the type
       // remains 1. The next row gets the same type from "-b" without any type option.
       EXPECT_EQ(o.backup_type, 1);
     }},
    {{"-b", "r"}, true, 9, {}, [](const TsModuleOptions& o) { EXPECT_EQ(o.backup_type, 1); }},
    {{"--backup=r"}, true, 9, {}, [](const TsModuleOptions& o) { EXPECT_EQ(o.resource, "r"); }},
    {{"-br"}, true, 9, {}, [](const TsModuleOptions& o) { EXPECT_EQ(o.resource, "r"); }},
    {{"-2", "-b", "r", "-s", "snap"},
     true,
     9,
     {},
     [](const TsModuleOptions& o) {
       EXPECT_EQ(o.backup_type, 2);
       // The snapshot is accepted because "-2" makes this backup type 2. Without it "-b" means
       // type 1, and a later row shows the same "-s snap" refused for a full backup.
       EXPECT_EQ(o.reference_snapshot, "snap");
     }},
    {{"-2", "-A", "r"}, true, 12, {}, [](const TsModuleOptions& o) { EXPECT_EQ(o.backup_type, 2); }},
    // A second operation fails without a line of its own; what was stored stays.
    {{"-1", "-2"}, false, 6, {}},
    {{"-b", "r", "-t"}, false, 1, {}},
    {{"-V", "-t"}, false, 15, {}},
    {{"-b", "r", "-r", "5"}, false, 9, {}},
    {{"--autonomous", "-t"}, false, 1, {}},
    // Every operation option alone.
    {{"-V"}, true, 15, {}},
    {{"-u", "old:new:update"},
     true,
     2,
     {},
     [](const TsModuleOptions& o) { EXPECT_EQ(o.configs_list, "old:new:update"); }},
    {{"-c"}, true, 5, {}},
    {{"-L"}, true, 4, {}},
    {{"--delete_from_client_defined_storage", "{\"a\": \"default:1@x\"}"},
     true,
     21,
     {},
     [](const TsModuleOptions& o) { EXPECT_EQ(o.client_defined_storage_json, "{\"a\": \"default:1@x\"}"); }},
    {{"--verify_in_client_defined_storage"}, true, 22, {}},
    {{"--show-backup-options"}, true, 16, {}},
    {{"--show-module-properties"}, true, 18, {}},
    {{"-t"}, true, 1, {}},
    {{"-l"}, true, 3, {}},
    {{"-D"}, true, 7, {}},
    {{"-a"}, true, 8, {}},
    {{"--autonomous"}, true, 17, {}},
    {{"-o"}, true, 19, {}, [](const TsModuleOptions& o) { EXPECT_EQ(o.restore_parameters, ""); }},
    {{"-o", "full_replacement"},
     true,
     19,
     {},
     [](const TsModuleOptions& o) { EXPECT_EQ(o.restore_parameters, "full_replacement"); }},
    {{"-O"}, true, 20, {}},
    {{"-P"}, true, 25, {}},
    {{"-o", "-t"}, false, 1, {}},
    // Empty values.
    {{"-b", ""}, false, 9, {"Resource is empty"}},
    {{"-A", ""}, false, 12, {"Resource is empty"}},
    {{"-B", ""}, false, 10, {parse_signature + ": resource is empty"}},
    {{"-E", ""}, false, 13, {parse_signature + ": resource is empty"}},
    {{"-r", ""},
     false,
     11,
     {"You must define restore object, record ID in server mode or archive file for authonomous mode"}},
    {{"-R", ""}, false, 14, {"Record ID is empty"}},
    {{"-B", "/nonexistent/list.json"},
     false,
     10,
     {"bool ResourceList::parse_json_file(const string&): resource list file does not exist: "
      "/nonexistent/list.json",
      parse_signature + ": can't parse json file: /nonexistent/list.json"}},
    // Reference snapshots, archiving, autonomous mode and media servers.
    {{"-b", "r", "-s", "snap"}, false, 9, {"Reference snapshot cannot be defined for full backup."}},
    {{"-A", "r", "-s", "snap"}, false, 12, {}},
    {{"-r", "5", "-s", "snap"}, false, 11, {}},
    {{"-b", "r", "-a"}, true, 9, {}, [](const TsModuleOptions& o) { EXPECT_TRUE(o.archiving); }},
    {{"-2", "-b", "r", "-a"}, false, 9, {}},
    {{"-A", "r", "-a"}, false, 12, {}},
    {{"--autonomous", "-b", "r", "-m", "host"}, false, 9, {"Can't use media server with autonomous mode"}},
    {{"--autonomous", "-b", "r", "-m", ""}, false, 9, {"Can't use a media server with autonomous mode"}},
    {{"--autonomous", "-A", "r"}, false, 12, {}},
    {{"--autonomous", "-b", "r", "-T", "5"},
     true,
     9,
     {},
     [](const TsModuleOptions& o) {
       // "--autonomous" alone selects operation 17, but here "-b" decides and gives 9. The mode
       // therefore has to be checked through its own field.
       EXPECT_TRUE(o.autonomous);
       // A task id without a media server passes here. The same line without "--autonomous" is
       // refused with "You must define media-server before task ID".
       EXPECT_EQ(o.task_id, "5");
     }},
    {{"--autonomous", "-r", "/backups/host_full_day1.tsfd"},
     true,
     11,
     {},
     [](const TsModuleOptions& o) { EXPECT_EQ(o.record_id, "/backups/host_full_day1.tsfd"); }},
    {{"-t", "-m", "host"}, false, 1, {}},
    // Task ids.
    {{"-b", "r", "-T", "5"}, false, 9, {"You must define media-server before task ID"}},
    {{"-b", "r", "-m", "host", "-T", "5"},
     true,
     9,
     {},
     [](const TsModuleOptions& o) {
       EXPECT_EQ(o.media_server, "host");
       // Counterpart of the row before it: with "-m host" on the line, the same task id is
       // accepted.
       EXPECT_EQ(o.task_id, "5");
     }},
    {{"-t", "-T", "5"}, false, 1, {"Operation 1 incompatible with task ID"}},
    {{"-V", "-T", "5"}, false, 15, {"Operation 15 incompatible with task ID"}},
    {{"--verify_in_client_defined_storage", "-T", "5"}, true, 22, {}},
    {{"--delete_from_client_defined_storage", "{}", "-T", "5", "-d", "/tmp/x"}, true, 21, {}},
    // Directories.
    {{"-R", "7", "-d", "/x"},
     true,
     14,
     {},
     [](const TsModuleOptions& o) {
       EXPECT_EQ(o.tmp_operation_directory, "/x");
       // With "-R" the single "-d" value fills both directory fields. The next row gives the same
       // option to "-r", where destination_directory must stay empty.
       EXPECT_EQ(o.destination_directory, "/x");
     }},
    {{"-r", "7", "-d", "/x"},
     true,
     11,
     {},
     [](const TsModuleOptions& o) { EXPECT_EQ(o.destination_directory, ""); }},
    {{"-t", "-d", "/x"}, false, 1, {}},
    {{"--verify_in_client_defined_storage", "-d", "/x"}, false, 22, {}},
    // A relative directory is taken from the working directory: the agent runs from "/".
    {{"-b", "r", "-d", "task/sub"},
     true,
     9,
     {},
     [](const TsModuleOptions& o) {
       // The expected path is worked out when the check runs, so the row holds wherever the tests
       // are started: from /w it is /w/task/sub.
       EXPECT_EQ(o.tmp_operation_directory, (boost::filesystem::current_path() / "task/sub").string());
     }},
    {{"-R", "7", "-d", "x"},
     true,
     14,
     {},
     [](const TsModuleOptions& o) {
       // The destination has to be made absolute as well, not just the temporary directory:
       // started from /w, "x" becomes /w/x.
       EXPECT_EQ(o.destination_directory, (boost::filesystem::current_path() / "x").string());
     }},
    // Compression.
    {{"-b", "r", "-z", "0"}, true, 9, {}, [](const TsModuleOptions& o) { EXPECT_EQ(o.compress_type, 1); }},
    {{"-b", "r", "-z", "9"}, true, 9, {}, [](const TsModuleOptions& o) { EXPECT_EQ(o.compress_type, 1); }},
    {{"-b", "r", "-z", "3"}, true, 9, {}, [](const TsModuleOptions& o) { EXPECT_EQ(o.compress_type, 3); }},
    {{"-r", "5", "-z", "4"}, true, 11, {}, [](const TsModuleOptions& o) { EXPECT_EQ(o.compress_type, 4); }},
    {{"-t", "-z", "2"}, false, 1, {}},
    // Modifiers allowed with some operations only.
    {{"-b", "r", "-j"}, true, 9, {}, [](const TsModuleOptions& o) { EXPECT_TRUE(o.local_restrictions); }},
    {{"-r", "5", "-j"}, false, 11, {}},
    {{"-b", "r", "-n", "arch"},
     true,
     9,
     {},
     [](const TsModuleOptions& o) { EXPECT_EQ(o.archive_name, "arch"); }},
    {{"-r", "5", "-n", "arch"}, false, 11, {}},
    {{"-r", "5", "--client-archive", "/x/host_full_a.tsfd"},
     true,
     11,
     {},
     [](const TsModuleOptions& o) { EXPECT_EQ(o.archive_name, "/x/host_full_a.tsfd"); }},
    {{"-t", "-e", "a:1"}, false, 1, {}},
    {{"--verify_in_client_defined_storage", "-e", "a:1"}, true, 22, {}},
    {{"-f", "list"}, false, 0, {"The '-r' option must also be specified for granular restore\n"}},
    {{"-b", "r", "-f", "list"}, false, 9, {"The '-r' option must also be specified for granular restore\n"}},
    {{"-r", "5", "-f", "list"},
     true,
     11,
     {},
     [](const TsModuleOptions& o) { EXPECT_EQ(o.granular_list, "list"); }},
    {{"-r", "5", "--dgst"}, true, 11, {}, [](const TsModuleOptions& o) { EXPECT_FALSE(o.dgst); }},
    {{"-E", "/nonexistent", "--dgst"},
     false,
     13,
     {"bool ResourceList::parse_json_file(const string&): resource list file does not exist: /nonexistent",
      parse_signature + ": can't parse json file: /nonexistent"}},
    {{"-A", "r", "--dgst"}, true, 12, {}, [](const TsModuleOptions& o) { EXPECT_TRUE(o.dgst); }},
    {{"-b", "r", "--need_esign"}, true, 9, {}, [](const TsModuleOptions& o) { EXPECT_TRUE(o.need_esign); }},
    {{"-t", "-O"}, false, 1, {}},
    {{"-t", "-P"}, false, 1, {}},
    // Stored values, accepted with any operation.
    {{"-t",          "-C", "aes",    "-k", "/k",     "-p",          "4",      "-G",
      "100",         "-M", "m.snap", "-g", "g.json", "--sign_hash", "sha256", "--esign",
      "{\"a\":\n1}", "-F", "part",   "-S", "ids",    "-i",          "patch"},
     true,
     1,
     {},
     [](const TsModuleOptions& o) {
       EXPECT_EQ(o.crypto_algorithm, "aes");
       EXPECT_EQ(o.key_file, "/k");
       // The unsigned literals here and in the next check match unsigned fields, which avoids a
       // comparison between signed and unsigned values.
       EXPECT_EQ(o.parallelism, 4u);
       EXPECT_EQ(o.memory_threshold, 100u);
       EXPECT_EQ(o.meta_file, "m.snap");
       EXPECT_EQ(o.granular_entities, "g.json");
       EXPECT_EQ(o.sign_hash, "sha256");
       // The line break inside this value must survive. The control character check that refuses
       // "5\n" for "-T" further down does not apply to this option.
       EXPECT_EQ(o.esign, "{\"a\":\n1}");
       // "part" here and "patch" below are plain file names, so they pass the check that refuses
       // "../secret" for "-F" and "a/b" for "-i" in later rows.
       EXPECT_EQ(o.part_filename, "part");
       EXPECT_EQ(o.secret_ids, "ids");
       EXPECT_EQ(o.archive_to_patch, "patch");
     }},
    // Help wins over everything else and selects no operation.
    {{"-h", "-b", "r", "-t"}, true, 0, {}},
    // Parameter string errors end the parse.
    {{"-b", "r", "-e", "tsd_block_size:abc"}, false, 9, {parse_signature + ": stoi"}},
    // Values from outside: control characters and file names.
    {{"-b", "r", "-m", "host", "-T", "5/../x"},
     false,
     9,
     {parse_signature + ": option --task-id (-T)" + component_limits + "231 bytes"}},
    {{"-b", "r", "-m", "host", "-T", ".."},
     false,
     9,
     {parse_signature + ": option --task-id (-T)" + component_limits + "231 bytes"}},
    {{"-b", "r", "-m", "host", "-T", "5\n"},
     false,
     9,
     {parse_signature + ": option --task-id (-T): the value holds a control character"}},
    {{"-b", "r", "-n", "a/b"},
     false,
     9,
     {parse_signature + ": option --archive-name (-n)" + component_limits + "245 bytes"}},
    {{"-b", "r", "-n", std::string(245, 'a')}, true, 9, {}},
    {{"-b", "r", "-n", std::string(246, 'a')},
     false,
     9,
     {parse_signature + ": option --archive-name (-n)" + component_limits + "245 bytes"}},
    {{"-b", "r", "-n", ""}, true, 9, {}},
    {{"-r", "../x"},
     false,
     11,
     {parse_signature + ": option --restore (-r)" + component_limits + "250 bytes"}},
    {{"-r", "."}, false, 11, {parse_signature + ": option --restore (-r)" + component_limits + "250 bytes"}},
    {{"--autonomous", "-r", "/x/a\tb.tsfd"},
     false,
     11,
     {parse_signature + ": option --restore (-r): the value holds a control character"}},
    {{"-r", "5", "-i", "a/b"},
     false,
     11,
     {parse_signature + ": option --archive-to-patch (-i)" + component_limits + "250 bytes"}},
    {{"-l", "-F", "../secret"},
     false,
     3,
     {parse_signature + ": option --part-filename (-F)" + component_limits + "239 bytes"}},
    {{"-b", "mail.example\nx"},
     false,
     9,
     {parse_signature + ": option --backup (-b): the value holds a control character"}},
    {{"-b", "r", "-d", "/tmp/a\rb"},
     false,
     9,
     {parse_signature + ": option --tmp-operation-directory (-d): the value holds a control character"}},
    {{"-b", "r", "-e", "a:1\n,b:2"},
     false,
     9,
     {parse_signature + ": option --module-params (-e): the value holds a control character"}},
    {{"-r", "5", "--client-archive", "a\nb"},
     false,
     11,
     {parse_signature + ": option --client-archive: the value holds a control character"}},
    {{"-b", "mail.example (a-b)", "-d", "/tmp/a b '$`\"", "-n", "arch 'x'$"}, true, 9, {}},
};

// Runs each row against a module of its own, so no option stored by one command line can reach the
// next. The checks are EXPECTs, so one wrong row doesn't hide those after it, and the trace names
// the words of the row that failed.
TEST(CommandLine, TableOfCommandLines) {
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    TestModule module;
    const ParseOutcome outcome = parse(module, c.args);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(module.options_.operation, c.operation);
    // Compares the complete list: an additional line, a missing one or another order fails. Rows
    // with {} therefore also demand that nothing was logged as an error.
    EXPECT_EQ(outcome.errors, c.errors);
    // Holds for refused lines and for "-h" too, so the module name must be stored before the parse
    // can end early.
    EXPECT_EQ(module.options_.module_name, program);
    if (c.check) c.check(module.options_);
  }
}

// Covers the kinds of mistakes found by the option library: an unknown option, a repeated one, a
// stray word, a missing value, a repeated flag and a value that is no number. Just the prefix and
// the count are checked here; the next test pins down the wording.
TEST(CommandLine, LibraryErrorsAreLoggedBehindTheSignature) {
  const std::vector<std::vector<std::string>> lines = {
      {"--bogus"}, {"-b", "r", "-b", "s"}, {"-b", "r", "word"}, {"-b"}, {"-t", "-t"}, {"-p", "four", "-t"}};
  for (const auto& args : lines) {
    SCOPED_TRACE(join(args));
    TestModule module;
    const ParseOutcome outcome = parse(module, args);
    EXPECT_FALSE(outcome.result);
    // Must be an ASSERT, because the next line reads errors[0] and would go out of bounds on an
    // empty list.
    ASSERT_EQ(outcome.errors.size(), 1u);
    // Searching backwards from position 0 can match at the very start only, so this is a "starts
    // with" test.
    EXPECT_EQ(outcome.errors[0].rfind(parse_signature + ": ", 0), 0u) << outcome.errors[0];
  }
}

// The library's error texts, each with the word as it was given, also when the word holds one of the
// placeholders of those texts (the library's own rendering would loop forever on them).
TEST(CommandLine, LibraryErrorTextsShowTheWordAsGiven) {
  struct Row {
    std::vector<std::string> args;
    std::string text;  // after the signature and ": "
  };
  // The last row depends on long options being matched by their beginning: "--list" fits three
  // names. Adding or renaming an option that starts this way changes the expected text.
  const std::vector<Row> rows = {
      {{"--bogus"}, "unrecognised option '--bogus'"},
      {{"-%original_token%"}, "unrecognised option '-%original_token%'"},
      {{"--%canonical_option%"}, "unrecognised option '--%canonical_option%'"},
      {{"-t", "-%value%%prefix%"}, "unrecognised option '-%value%%prefix%'"},
      {{"-p", "four", "-t"}, "the argument ('four') for option '--parallelism' is invalid"},
      {{"-p", "%value%", "-t"}, "the argument ('%value%') for option '--parallelism' is invalid"},
      {{"-p", "%canonical_option%", "-t"},
       "the argument ('%canonical_option%') for option '--parallelism' is invalid"},
      {{"-b", "r", "-b", "s"}, "option '--backup' cannot be specified more than once"},
      {{"-b"}, "the required argument for option '--backup' is missing"},
      {{"--list"},
       "option '--list' is ambiguous and matches '--list-all-resource', '--list-all-resource--with-headers', "
       "and '--list-headers'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(join(row.args));
    TestModule module;
    const ParseOutcome outcome = parse(module, row.args);
    EXPECT_FALSE(outcome.result);
    // A list with a single element, so the library's mistake must produce exactly one error line,
    // with nothing logged before or after it.
    EXPECT_EQ(outcome.errors, std::vector<std::string>{parse_signature + ": " + row.text});
  }
}

// With no arguments the parser sees a count of 1, the program name alone. It prints the same usage
// text as "-h" but without the option table, returns false and leaves the operation at 0.
TEST(CommandLine, BareCommandLinePrintsTheUsageAndFails) {
  TestModule module;
  const ParseOutcome outcome = parse(module, {});
  EXPECT_FALSE(outcome.result);
  // The directory macro has to expand to a quoted literal, because it is joined with the file name
  // by placing the two literals side by side.
  EXPECT_EQ(outcome.standard_output, read_file(MODULE_FRAMEWORK_GOLDEN_DIR "/usage.txt"));
  EXPECT_EQ(module.options_.operation, 0);
}

TEST(CommandLine, HelpPrintsTheUsageAndTheOptionTable) {
  TestModule module;
  const ParseOutcome outcome = parse(module, {"-h"});
  EXPECT_TRUE(outcome.result);
  const std::string usage = read_file(MODULE_FRAMEWORK_GOLDEN_DIR "/usage.txt");
  // Stops the test if the output doesn't begin with the usage text. A shorter output also ends
  // here, before substr below could throw for a start position beyond its end.
  ASSERT_EQ(outcome.standard_output.compare(0, usage.size(), usage), 0);
  const std::string table = outcome.standard_output.substr(usage.size());
  EXPECT_EQ(table.rfind("Options description:\n", 0), 0u) << table;
  // Looks for fragments instead of comparing the entire table, so column widths and the order of
  // the options may change without breaking the test.
  for (const char* option : {"-h [ --help ]", "--list-all-resource--with-headers", "-S [ --SECRET_IDS ] arg",
                             "-o [ --restore-parameters ] arg", "--delete_from_client_defined_storage arg",
                             "Is restore possible on current client"})
    EXPECT_NE(table.find(option), std::string::npos) << option;
  EXPECT_EQ(module.after_param_string_parsed_calls, 0) << "help returns before the parameter string";
}

TEST(CommandLine, UsageCallsTheModuleHooksInOrder) {
  TestModule module;
  testing::internal::CaptureStdout();
  module.print_usage(program);
  // Ends the capture and drops the text. The wording is compared with the golden file in the tests
  // above; this one is about the hooks.
  testing::internal::GetCapturedStdout();
  // Compares the full list of recorded calls, so a third hook or a swapped order fails as well.
  EXPECT_EQ(module.calls, (std::vector<std::string>{"module_version", "print_module_usage"}));
}

TEST(CommandLine, ArchivingNotice) {
  TestModule module;
  const ParseOutcome outcome = parse(module, {"-b", "r", "-a"});
  // Equality also shows that an accepted backup line with "-a" prints nothing to standard output
  // besides this notice.
  EXPECT_EQ(outcome.standard_output, "Archiving mode: the module '" + program +
                                         "' will delete the resource after the task is completed\n");
}

using CommandLineFiles = TempDirTest;

TEST_F(CommandLineFiles, ResourceListFileIsReadThroughTheHook) {
  // The second entry carries a "size" besides its path. It must not stop the reading, and just the
  // two paths are expected in the list below.
  const std::string path = write("list.json", R"([{"path": "a.example"}, {"path": "b.example", "size": 3}])");
  TestModule module;
  const ParseOutcome outcome = parse(module, {"-B", path, "-m", "host", "-T", "5"});
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(module.options_.operation, 10);
  // For "-B" the resource field holds the path of the list file itself, while the names read from
  // it go to resource_list, in the order of the file.
  EXPECT_EQ(module.options_.resource, path);
  EXPECT_EQ(module.options_.resource_list.resources, (std::list<std::string>{"a.example", "b.example"}));
}

TEST(CommandLine, ParameterStringIsTakenApartAtTheEnd) {
  TestModule module;
  // "-e" stands before "-b" on purpose: the string must be taken apart no matter which options
  // follow it.
  const ParseOutcome outcome = parse(module, {"-e", "tsd_block_size:4096,x:1", "-b", "r"});
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(module.block_size, 4096);
  std::string value;
  // "x" is no name the framework has a field for in this test, so it is fetched by name and comes
  // back as text, unlike the block size, which is compared as a number.
  EXPECT_TRUE(module.get_special_parameter("x", value));
  EXPECT_EQ(value, "1");
  // The hook runs once for the whole string, not once per parameter: the string above holds two.
  EXPECT_EQ(module.after_param_string_parsed_calls, 1);
}

TEST(ModuleProperties, MatchesTheGoldenTable) {
  // The golden table belongs to this set of options. Whoever changes a value here, or the printed
  // properties, has to bring the golden file in line.
  TsModuleOptions options;
  options.one_source_at_a_time = true;
  options.supports_autonomous = true;
  options.supports_incremental = true;
  options.supports_deduplication = true;
  options.restriction_list_file = "/etc/test_module/restriction.list";
  TestModule module(options);
  testing::internal::CaptureStdout();
  module.print_module_properties();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            read_file(MODULE_FRAMEWORK_GOLDEN_DIR "/module_properties.txt"));
}

}  // namespace
