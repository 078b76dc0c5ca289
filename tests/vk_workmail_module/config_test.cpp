// The module's configuration file, its optional variables, and the choice of the number of threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "ts_include/ts_paths.h"
#include "vk_workmail_module/module.h"

namespace {

// Stands for the token in the files these tests write, so a test can search the log for it and
// prove that loading and error reporting never print it.
constexpr const char* secret = "tok-SECRET-1";
// Expected error lines carry the signature of the method that logs them, so this text and the one
// below must match the log to the letter, including the closing colon and blank.
const std::string load_prefix = "virtual bool TsModuleVkWorkmail::load_module_config(): ";
const std::string valid_prefix = "bool TsModuleVkWorkmail::is_config_valid() const: ";

// Truncation lets a loop write one case over another with nothing left of the earlier text. The
// stream closes when the function returns, so the whole text is in the file before a module opens
// it.
void write_config(const std::string& text) {
  std::ofstream out(TsModuleVkWorkmail::config_file_path(), std::ios::trunc);
  out << text;
}

// Gives the four keys without which is_config_valid refuses a file. The text ends with a newline,
// so a case can append further lines directly, and a repeated threads_number replaces the 2 given
// here.
std::string mandatory() {
  return std::string("url localhost:1\ntoken ") + secret + "\nmax_message_size 1000\nthreads_number 2\n";
}

// Builds the options a module is constructed from. Tests that only care about the file use the
// defaults, while the log file and thread tests pass their own operation or parameters.
TsModuleOptions options_with(int operation = 0, const std::string& params = std::string()) {
  TsModuleOptions options;
  options.operation = operation;
  options.module_params = params;
  return options;
}

// Every test shares one configuration path, so the file has to go after each of them:
// MissingFileIsReported relies on finding none. Removing a path that does not exist is no error in
// Boost, so tests that write no file end normally too, and a FIFO left at the path is removed in
// the same way.
class ModuleConfig : public ::testing::Test {
 protected:
  void TearDown() override { boost::filesystem::remove(TsModuleVkWorkmail::config_file_path()); }
  test_support::LogCapture log;
};

TEST_F(ModuleConfig, MandatoryKeysWithCommentsAndBlankLinesLoadWithDefaults) {
  // Besides the mandatory keys, the text holds comment lines, an empty line and a line of blanks
  // only; none of them may be taken for a definition.
  write_config("# module settings\n\n" + mandatory() + "   \n# end\n");
  TsModuleVkWorkmail module(options_with());
  ASSERT_TRUE(module.load_module_config()) << log.text();
  const auto& config = module.get_config();
  EXPECT_EQ(config.settings.url, "localhost:1");
  EXPECT_EQ(config.settings.token, secret);
  EXPECT_EQ(config.settings.max_message_size, 1000);
  // Neither keepalive key is in the file, so both values must still be the defaults after loading.
  EXPECT_EQ(config.settings.keepalive_time_ms, 10000);
  EXPECT_EQ(config.settings.keepalive_timeout_ms, 5000);
  EXPECT_EQ(config.threads_number, 2);
  EXPECT_TRUE(config.left_bound_of_emails.empty());
  EXPECT_TRUE(config.right_bound_of_emails.empty());
  EXPECT_FALSE(config.allow_work_with_incompatible_versions);
  // The token was loaded a few lines above, so this shows that a successful load does not write it
  // to the log.
  EXPECT_FALSE(log.contains(secret));
}

// The values a module holds before it reads a file. A size of -1 and a thread count of 0 cannot
// result from a successful load, because sizes below 1 are refused and 0 threads become 1, so they
// can stand for a key not given yet.
TEST_F(ModuleConfig, DefaultRecordBeforeLoading) {
  TsModuleVkWorkmail module(options_with());
  const auto& config = module.get_config();
  EXPECT_EQ(config.settings.max_message_size, -1);
  EXPECT_EQ(config.settings.keepalive_time_ms, 10000);
  EXPECT_EQ(config.settings.keepalive_timeout_ms, 5000);
  EXPECT_EQ(config.threads_number, 0);
  EXPECT_FALSE(config.allow_work_with_incompatible_versions);
}

// Files that load, with what they must give.
TEST_F(ModuleConfig, AcceptedFiles) {
  struct Case {
    const char* name;
    std::string text;
    // A function instead of an expected value, because each case looks at a different field of a
    // different type.
    std::function<void(const TsModuleVkWorkmail::Config&)> check;
  };
  // The cases fix how lenient the parser is. A url line without a value leaves the url unset, so
  // the next url line is not a duplicate. Keepalive values and threads_number may be repeated and
  // the last one wins, unlike the keys refused as duplicates in RefusedFiles. Numbers are read as
  // std::stoi does, up to the first character that is no digit, so 12abc gives 12.
  const Case cases[] = {
      {"tabs and blanks around words",
       "\t url\t localhost:2 \t\n  token\t" + std::string(secret) +
           "  \nmax_message_size\t5\nthreads_number 1\n",
       [](const auto& c) {
         EXPECT_EQ(c.settings.url, "localhost:2");
         EXPECT_EQ(c.settings.token, secret);
         EXPECT_EQ(c.settings.max_message_size, 5);
       }},
      {"zero threads become one", "url u\ntoken t\nmax_message_size 1\nthreads_number 0\n",
       [](const auto& c) { EXPECT_EQ(c.threads_number, 1); }},
      {"empty url line then a url", "url\nurl later:1\ntoken t\nmax_message_size 1\nthreads_number 1\n",
       [](const auto& c) { EXPECT_EQ(c.settings.url, "later:1"); }},
      {"negative keepalive values", mandatory() + "keepalive_time_ms -5\nkeepalive_timeout_ms -7\n",
       [](const auto& c) {
         // Only zero is refused for the two keepalive values; negative numbers pass through
         // unchanged.
         EXPECT_EQ(c.settings.keepalive_time_ms, -5);
         EXPECT_EQ(c.settings.keepalive_timeout_ms, -7);
       }},
      {"later keepalive replaces", mandatory() + "keepalive_time_ms 1\nkeepalive_time_ms 2\n",
       [](const auto& c) { EXPECT_EQ(c.settings.keepalive_time_ms, 2); }},
      {"later threads replace", mandatory() + "threads_number 3\n",
       [](const auto& c) { EXPECT_EQ(c.threads_number, 3); }},
      {"digits then letters", "url u\ntoken t\nmax_message_size 12abc\nthreads_number 1\n",
       [](const auto& c) { EXPECT_EQ(c.settings.max_message_size, 12); }},
      {"left bound alone", mandatory() + "left_bound_of_emails a\n",
       [](const auto& c) { EXPECT_EQ(c.left_bound_of_emails, "a"); }},
      {"both bounds", mandatory() + "left_bound_of_emails a\nright_bound_of_emails m\n",
       [](const auto& c) {
         // The left bound must sort before the right one, as a does before m; equal and inverted
         // pairs are refused in RefusedFiles.
         EXPECT_EQ(c.left_bound_of_emails, "a");
         EXPECT_EQ(c.right_bound_of_emails, "m");
       }},
      {"switch by a yes-word", mandatory() + "allow_work_with_incompatible_versions YES\n",
       [](const auto& c) { EXPECT_TRUE(c.allow_work_with_incompatible_versions); }},
      {"switch not by 1", mandatory() + "allow_work_with_incompatible_versions 1\n",
       [](const auto& c) { EXPECT_FALSE(c.allow_work_with_incompatible_versions); }},
      {"further words ignored", "url u extra words\ntoken t\nmax_message_size 1\nthreads_number 1\n",
       [](const auto& c) { EXPECT_EQ(c.settings.url, "u"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.text);
    // A new module for each case, because values loaded by an earlier case would make the url,
    // token or size of the next one a duplicate.
    TsModuleVkWorkmail module(options_with());
    // A failed assertion leaves the whole test, so later cases do not run; the trace above names
    // the case that stopped it.
    ASSERT_TRUE(module.load_module_config()) << log.text();
    c.check(module.get_config());
  }
  // The log belongs to the fixture and gathers the lines of all the cases, so exactly one of them
  // may set zero threads. Another such case would raise this count.
  EXPECT_EQ(log.count("Warning", "Specified threads number 0 is not allowed. Process will run in 1 thread"),
            1);
  EXPECT_FALSE(log.contains(secret));
}

// Files that are refused, each with the one Error line it must give.
TEST_F(ModuleConfig, RefusedFiles) {
  // The errors of is_config_valid end with the path of the file, so the expected texts need it.
  const std::string path = TsModuleVkWorkmail::config_file_path();
  struct Case {
    const char* name;
    std::string text;
    // The complete message that follows the level, not just a piece of it.
    std::string error;
  };
  const Case cases[] = {
      {"second token counts comment lines", "# c\nurl u\n\ntoken " + std::string(secret) + "\ntoken other\n",
       load_prefix + "Config parsing error: token is duplicated at line: 5"},
      {"second url", "url a\nurl b\n", load_prefix + "Config parsing error: url is duplicated at line: 2"},
      {"size after a positive size", "max_message_size 4\nmax_message_size 5\n",
       load_prefix + "Config parsing error: max_message_size is duplicated at line: 2"},
      {"second left bound", "left_bound_of_emails a\nleft_bound_of_emails b\n",
       load_prefix + "Config parsing error: left_bound_of_emails is duplicated at line: 2"},
      {"second right bound", "right_bound_of_emails a\nright_bound_of_emails b\n",
       load_prefix + "Config parsing error: right_bound_of_emails is duplicated at line: 2"},
      {"size zero", "max_message_size 0\n", load_prefix + "Max message size is too small: 0"},
      {"size negative", "max_message_size -3\n", load_prefix + "Max message size is too small: -3"},
      {"size of letters", "max_message_size abc\n", load_prefix + "stoi"},
      {"size without value", "max_message_size\n", load_prefix + "stoi"},
      {"size out of range", "max_message_size 99999999999\n", load_prefix + "stoi"},
      {"keepalive zero", "keepalive_time_ms 0\n", load_prefix + "Keepalive time is too small: 0"},
      {"keepalive timeout zero", "keepalive_timeout_ms 0\n",
       load_prefix + "Keepalive timeout is too small: 0"},
      {"negative threads", "threads_number -2\n", load_prefix + "Number of threads is too small: -2"},
      {"unknown key", "url u\n# x\ntokn " + std::string(secret) + "\n",
       load_prefix + "Unrecognized definition in the config file: 3, tokn ******"},
      {"unknown key without value", "\nsomething\n",
       load_prefix + "Unrecognized definition in the config file: 2, something"},
      // A word written without the blank shows its name part only, and nothing when it names the token.
      {"token with an equals sign", "token=" + std::string(secret) + "\n",
       load_prefix + "Unrecognized definition in the config file: 1, ******"},
      {"token with a colon", "token:" + std::string(secret) + "\n",
       load_prefix + "Unrecognized definition in the config file: 1, ******"},
      {"token with a non-breaking space", "token\xC2\xA0" + std::string(secret) + "\n",
       load_prefix + "Unrecognized definition in the config file: 1, ******"},
      {"token in capitals inside a word", "MY_TOKEN=" + std::string(secret) + "\n",
       load_prefix + "Unrecognized definition in the config file: 1, ******"},
      {"other name with an equals sign", "tokn=" + std::string(secret) + "\n",
       load_prefix + "Unrecognized definition in the config file: 1, tokn ******"},
      {"word without a name part", "=" + std::string(secret) + "\n",
       load_prefix + "Unrecognized definition in the config file: 1, ******"},
      {"url without value only", "url\ntoken t\nmax_message_size 1\nthreads_number 1\n",
       valid_prefix + "<url> should be provided in the module config file: " + path},
      {"everything missing", "# nothing\n",
       valid_prefix +
           "<url> <token> <max_message_size> <threads_number> should be provided in the module "
           "config file: " +
           path},
      {"equal bounds", mandatory() + "left_bound_of_emails a\nright_bound_of_emails a\n",
       valid_prefix + "incorrect bounds: \"(a-a)\" in the module config file: " + path},
      {"inverted bounds", mandatory() + "left_bound_of_emails m\nright_bound_of_emails a\n",
       valid_prefix + "incorrect bounds: \"(m-a)\" in the module config file: " + path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture of its own for each case, so the line count below is not raised by the errors of
    // earlier cases.
    test_support::LogCapture case_log;
    write_config(c.text);
    TsModuleVkWorkmail module(options_with());
    EXPECT_FALSE(module.load_module_config());
    // One line of any level is allowed, so an added Info or Warning line fails too. The assertion
    // also protects the index 0 used next.
    ASSERT_EQ(case_log.raw_lines().size(), 1u) << case_log.text();
    // The level in front and the newline behind pin both ends of the message, so extra text before
    // or after it is not accepted.
    EXPECT_NE(case_log.raw_lines()[0].find("] Error: " + c.error + "\n"), std::string::npos)
        << case_log.text();
    EXPECT_FALSE(case_log.contains(secret)) << case_log.text();
  }
}

// Validation does not stop at its first finding. The url is given, so the list of missing keys
// starts with the token, and the bounds z and b are reported as well because z sorts after b.
TEST_F(ModuleConfig, MissingKeysAndBadBoundsAreBothReported) {
  write_config("url u\nleft_bound_of_emails z\nright_bound_of_emails b\n");
  TsModuleVkWorkmail module(options_with());
  EXPECT_FALSE(module.load_module_config());
  EXPECT_EQ(log.count("Error", "<token> <max_message_size> <threads_number> should be provided"), 1);
  EXPECT_EQ(log.count("Error", "incorrect bounds: \"(z-b)\""), 1);
}

// No file is written here, so opening fails and the message must carry the system's text for that
// error.
TEST_F(ModuleConfig, MissingFileIsReported) {
  TsModuleVkWorkmail module(options_with());
  EXPECT_FALSE(module.load_module_config());
  EXPECT_EQ(
      log.count("Error", load_prefix + "Can't open config file: " + TsModuleVkWorkmail::config_file_path() +
                             ", error: No such file or directory"),
      1)
      << log.text();
}

// Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody does
// here. If the loader lost its check for a regular file, this test would hang instead of failing.
TEST_F(ModuleConfig, FifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(TsModuleVkWorkmail::config_file_path().c_str(), 0600), 0);
  TsModuleVkWorkmail module(options_with());
  EXPECT_FALSE(module.load_module_config());
  EXPECT_EQ(log.count("Error", load_prefix + "Can't open config file: " +
                                   TsModuleVkWorkmail::config_file_path() + ", error: not a regular file"),
            1)
      << log.text();
}

// Loading the configuration also sets up logging by operation: the first list of operations must
// get one file logger under level -2, the second list none.
TEST_F(ModuleConfig, ListingOperationsAlsoLogIntoTheModuleLogFile) {
  write_config(mandatory());
  for (int operation : {3, 4, 5, 15, 16, 19}) {
    test_support::LogCapture case_log;
    TsModuleVkWorkmail module(options_with(operation));
    ASSERT_TRUE(module.load_module_config());
    // This state lives outside the module, so an entry made by one operation must not survive into
    // the next. The second loop would otherwise find a logger left by the first.
    const auto& levels = ts_log_state::level_loggers();
    const auto found = levels.find(-2);
    ASSERT_NE(found, levels.end()) << operation;
    ASSERT_EQ(found->second.size(), 1u);
    // The cast gives null for a logger of another kind, which the assertion below catches before
    // the path is read.
    const auto* file = dynamic_cast<const TsDestination::FileLogger*>(found->second.front().get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->file_path(), ts_paths::log_dir() + "/vu_zoreri_ro_zorazede.log");
  }
  for (int operation : {1, 9, 11}) {
    test_support::LogCapture case_log;
    TsModuleVkWorkmail module(options_with(operation));
    ASSERT_TRUE(module.load_module_config());
    EXPECT_EQ(ts_log_state::level_loggers().count(-2), 0u) << operation;
  }
}

// Only the four mandatory names give false. A name that is no key at all gives true as well, so
// true does not mean that the key is known.
TEST(ConfigVariables, OptionalTable) {
  TsModuleVkWorkmail module(options_with());
  for (const char* name : {"url", "token", "max_message_size", "threads_number"}) {
    EXPECT_FALSE(module.is_config_variable_optional(name)) << name;
  }
  for (const char* name :
       {"keepalive_time_ms", "keepalive_timeout_ms", "left_bound_of_emails", "right_bound_of_emails",
        "allow_work_with_incompatible_versions", "not_a_key", ""}) {
    EXPECT_TRUE(module.is_config_variable_optional(name)) << name;
  }
}

// The function changes its argument in place. Values below 1 become 1, while a value above the
// hardware's count is kept and only warned about. A configuration file with a negative count is
// refused outright, as RefusedFiles shows, but here -4 is corrected.
TEST(ThreadsNumber, CheckTurnsNonPositiveIntoOneAndWarnsAboveTheHardware) {
  test_support::LogCapture log;
  int n = -4;
  check_threads_number(n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(log.count("Warning", "Specified threads number -4 is not allowed. Process will run in 1 thread"),
            1);
  // The standard lets this return 0 when the count is unknown; there is then no limit to exceed,
  // and the second half is skipped.
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware > 0) {
    // The smallest value that must warn: with 8 hardware threads it is 9, and it stays 9 after the
    // call.
    int many = static_cast<int>(hardware) + 1;
    check_threads_number(many);
    EXPECT_EQ(many, static_cast<int>(hardware) + 1);
    EXPECT_EQ(log.count("Warning", "The recommended number of threads on this machine is " +
                                       std::to_string(hardware) +
                                       ", the "
                                       "specified value: " +
                                       std::to_string(hardware + 1)),
              1);
  }
}

// The thread count from the parameters is used only if set_threads_number holds a yes-word. An
// empty result means that the parameters decide nothing, and choose_threads_number then takes the
// number from the file.
TEST(ThreadsNumber, FromParameters) {
  struct Case {
    const char* params;
    std::optional<int> expected;
    const char* warning;  // a piece of the Warning line, or nullptr for none
  };
  // In the case with T and 0, the number goes through the same correction as in the test above and
  // comes back as 1 with a warning. A missing or unreadable number gives a warning and no value,
  // not an error.
  const Case cases[] = {
      {"", std::nullopt, nullptr},
      {"threads_number:4", std::nullopt, nullptr},
      {"set_threads_number:no,threads_number:4", std::nullopt, nullptr},
      {"set_threads_number:yes,threads_number:4", 4, nullptr},
      {"set_threads_number:T,threads_number:0", 1, "Specified threads number 0 is not allowed"},
      {"set_threads_number:yes", std::nullopt, "Can't find special parameter \"threads_number\""},
      {"set_threads_number:yes,threads_number:many", std::nullopt,
       "Can't parse 'threads_number' from parameters  due to the parse error: stoi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    test_support::LogCapture log;
    TsModuleVkWorkmail module(options_with(9, c.params));
    // The parameter string has to be parsed before the lookup in the next line, which takes its
    // values from the module.
    module.parce_param_string();
    EXPECT_EQ(get_threads_number_from_parameters(module), c.expected);
    if (c.warning != nullptr) {
      EXPECT_EQ(log.count("Warning", c.warning), 1) << log.text();
    } else {
      EXPECT_EQ(log.count("Warning", ""), 0) << log.text();
    }
  }
}

// A number from the parameters wins over the one from the file: 3 is chosen although the file says
// 5. The newline in the expected text ends the number, so 30 would not pass for 3.
TEST(ThreadsNumber, ChoiceLogsItsSource) {
  test_support::LogCapture log;
  EXPECT_EQ(choose_threads_number(std::optional<int>(3), 5), 3u);
  EXPECT_EQ(log.count("Info", "Number of threads (from parameters): 3\n"), 1);
  EXPECT_EQ(choose_threads_number(std::nullopt, 5), 5u);
  EXPECT_EQ(log.count("Info", "Number of threads (from config file): 5\n"), 1);
}

}  // namespace
