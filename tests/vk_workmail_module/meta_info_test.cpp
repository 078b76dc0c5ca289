// The meta-information file of a backup: its line, the e-mail bounds, and the incremental chain it
// continues or breaks.
#include "vk_workmail_module/meta_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "test_support/environment.h"
#include "test_support/log_capture.h"

namespace {

using Bounds = std::pair<std::string, std::string>;
using vk_workmail::Context;

using test_support::read_file;
using test_support::write_file;

// Makes the context of a current backup: a full one whose start time is left unset, which the
// tests see as 0. The default url equals the default host of previous_info, so both describe the
// same source unless a test changes one of them. The token is there so that tests can check that
// it is not logged.
std::shared_ptr<Context> make_context(const std::string& domain, int64_t end_ts, const Bounds& bounds,
                                      const std::string& url = "mail.example:443") {
  vk_workmail::ConnectionSettings settings;
  settings.token = "secret-token";
  settings.url = url;
  auto context = std::make_shared<Context>(settings);
  context->set_domain(domain);
  context->set_operation(vk_workmail::full_backup);
  context->set_end_ts(end_ts);
  context->set_bounds(bounds);
  return context;
}

// Joins the JSON text by hand so that a case can also make it wrong. The end time and the host go
// in raw, which allows a quoted number or null; the domain and the bounds are put between quotes
// without escaping, so they must not contain quotes or backslashes.
std::string previous_info(const std::string& domain, const std::string& end_ts, const Bounds& bounds,
                          const std::string& host = "\"mail.example:443\"") {
  return "{\"domain\":\"" + domain + "\",\"operation\":1,\"start_ts\":0,\"end_ts\":" + end_ts +
         ",\"host\":" + host + ",\"left_bound_of_emails\":\"" + bounds.first +
         "\",\"right_bound_of_emails\":\"" + bounds.second + "\"}";
}

// An open end is shown as three dots, and a range open at both ends as no text at all.
TEST(BoundsToString, TextOfEveryKindOfRange) {
  EXPECT_EQ(bounds_to_string("", ""), "");
  EXPECT_EQ(bounds_to_string("", "m"), "(...-m)");
  EXPECT_EQ(bounds_to_string("a", ""), "(a-...)");
  EXPECT_EQ(bounds_to_string("a", "m"), "(a-m)");
}

// The new range must lie within the old one, ends included. With b to y before, a to x is outside
// because a sorts before b, and c to z because z sorts after y. An open end reaches further than
// any closed one, so it fits only where the old range is open on the same side.
TEST(IsOutsidePreviousBounds, Table) {
  struct Case {
    Bounds previous;
    Bounds current;
    bool outside;
  };
  const Case cases[] = {
      {{"b", "y"}, {"c", "x"}, false}, {{"b", "y"}, {"a", "x"}, true}, {{"b", "y"}, {"c", "z"}, true},
      {{"b", "y"}, {"c", ""}, true},   {{"b", "y"}, {"", "x"}, true},  {{"b", "y"}, {"b", "y"}, false},
      {{"", ""}, {"", ""}, false},     {{"", ""}, {"c", "x"}, false},  {{"", "y"}, {"", "x"}, false},
      {{"b", ""}, {"c", ""}, false},   {{"b", ""}, {"a", ""}, true},
  };
  for (const auto& c : cases) {
    // Prints both ranges on failure, because the cases have no names.
    EXPECT_EQ(is_outside_previous_bounds(c.previous, c.current), c.outside)
        << bounds_to_string(c.previous.first, c.previous.second) << " / "
        << bounds_to_string(c.current.first, c.current.second);
  }
}

// Gives each test its own directory and log; the parameterised suites below build on it, so files
// of one case are not seen by another.
class MetaInfoFile : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::LogCapture log;
};

TEST_F(MetaInfoFile, WritesOneCompactLineInTheFixedOrder) {
  auto context = make_context("example.ru", 100, {"", ""});
  const auto file = dir / "info.json";
  write_meta_info_file(context, file);
  // Compares the whole text, so a changed order of members, an added blank or a timestamp written
  // as a string fails.
  EXPECT_EQ(read_file(file),
            "{\"domain\":\"example.ru\",\"operation\":1,\"start_ts\":0,\"end_ts\":100,\"host\":\"mail."
            "example:443\","
            "\"left_bound_of_emails\":\"\",\"right_bound_of_emails\":\"\"}");
}

// The counterpart with a start time other than zero: operation is 3 for an incremental backup
// where a full one has 1. The quote in the domain must be escaped, or the next backup could not
// parse the file.
TEST_F(MetaInfoFile, WritesAContinuedChainAndEscapesStrings) {
  auto context = make_context("ex\"ample", 200, {"a", "m"});
  context->set_operation(vk_workmail::incremental_backup);
  context->set_start_ts(150);
  const auto file = dir / "info.json";
  write_meta_info_file(context, file);
  EXPECT_EQ(read_file(file),
            "{\"domain\":\"ex\\\"ample\",\"operation\":3,\"start_ts\":150,\"end_ts\":200,\"host\":\"mail."
            "example:443\","
            "\"left_bound_of_emails\":\"a\",\"right_bound_of_emails\":\"m\"}");
  // The connection settings hold the token next to the url that becomes the host, so it is checked
  // that writing the file does not log it.
  EXPECT_FALSE(log.contains("secret-token"));
}

TEST_F(MetaInfoFile, WriteIntoMissingDirectoryThrows) {
  auto context = make_context("example.ru", 100, {"", ""});
  // Caught by hand because the text of the exception is checked too. FAIL leaves the test at once
  // if nothing was thrown, so the log checks below run only after an exception.
  try {
    write_meta_info_file(context, boost::filesystem::path(dir.path()) / "absent" / "info.json");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "can't create meta information file");
  }
  // The failure is logged twice: first with the system's reason where the file is opened, then
  // with the text of the exception that is passed on to the caller.
  EXPECT_EQ(log.count("Error", ": can't create meta information file "), 1);
  EXPECT_EQ(log.count("Error", ", errno: No such file or directory"), 1) << log.text();
  EXPECT_EQ(
      log.count("Error", ": Can't write info file due to the error: can't create meta information file"), 1);
}

// Writes a file with the real writer and reads it back, so the two must agree on the format. The
// range c to x lies inside b to y and the end time 100 is before 300, so the new backup becomes
// incremental and starts at 100, where the previous one ended.
TEST_F(MetaInfoFile, WrittenFileContinuesTheChainOfTheNextBackup) {
  write_meta_info_file(make_context("example.ru", 100, {"b", "y"}), dir / "info.json");
  auto next = make_context("example.ru", 300, {"c", "x"});
  unsigned int backup_type = 2;
  // Standard output is captured because a broken chain is announced there. GoogleTest allows one
  // capture at a time, so each must be fetched before the next begins.
  testing::internal::CaptureStdout();
  read_previous_meta_info_file(next, dir.path(), "info.json", backup_type);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(next->get_operation(), vk_workmail::incremental_backup);
  EXPECT_EQ(next->get_start_ts(), 100);
  EXPECT_EQ(backup_type, 2u);
  EXPECT_EQ(log.count("Info", "Incremental backup. Previous timestamp: 100"), 1);
}

// Without a directory there is no previous backup to look for: the context and the type stay as
// they were and nothing is logged. This differs from a directory given without the file in it,
// which throws in PreviousFileFailure.
TEST_F(MetaInfoFile, EmptyDirectoryReadsNothing) {
  auto context = make_context("example.ru", 300, {"", ""});
  unsigned int backup_type = 2;
  testing::internal::CaptureStdout();
  read_previous_meta_info_file(context, boost::filesystem::path(), "info.json", backup_type);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(context->get_operation(), vk_workmail::full_backup);
  EXPECT_EQ(context->get_start_ts(), 0);
  EXPECT_EQ(backup_type, 2u);
  EXPECT_TRUE(log.raw_lines().empty());
}

struct ChainCase {
  // Becomes part of the test's name, so it must be unique in its list and made of letters, digits
  // and underscores only.
  const char* name;
  Bounds previous;
  Bounds current;
  bool continues;
};

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in Test a second time.
class ChainByBounds : public MetaInfoFile, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainByBounds, ContinuesOnlyInsideThePreviousRange) {
  const ChainCase& c = GetParam();
  write_file(dir / "info.json", previous_info("example.ru", "100", c.previous));
  auto context = make_context("example.ru", 300, c.current);
  // Passed by reference and changed only when the chain breaks: it stays 2 if the backup continues
  // and becomes 1 if a full one has to start.
  unsigned int backup_type = 2;
  testing::internal::CaptureStdout();
  read_previous_meta_info_file(context, dir.path(), "info.json", backup_type);
  const std::string out = testing::internal::GetCapturedStdout();
  if (c.continues) {
    EXPECT_EQ(out, "");
    EXPECT_EQ(context->get_operation(), vk_workmail::incremental_backup);
    EXPECT_EQ(context->get_start_ts(), 100);
    EXPECT_EQ(backup_type, 2u);
  } else {
    // This line must be all that is printed, and it has to agree with the type set to 1 and the
    // operation left as a full backup.
    EXPECT_EQ(out, "SET BACKUP TYPE TO FULL\n");
    EXPECT_EQ(context->get_operation(), vk_workmail::full_backup);
    EXPECT_EQ(context->get_start_ts(), 0);
    EXPECT_EQ(backup_type, 1u);
    EXPECT_EQ(log.count("Warning", "Can't use previous backup with new bounds. Previous bounds: \"" +
                                       bounds_to_string(c.previous.first, c.previous.second) +
                                       "\". Current bounds: \"" +
                                       bounds_to_string(c.current.first, c.current.second) +
                                       "\". Starting a new backup chain."),
              1);
  }
}

// Ranges equal to the previous one continue the chain, and so does any range after an unbounded
// backup, since that one covered everything.
INSTANTIATE_TEST_SUITE_P(Cases, ChainByBounds,
                         ::testing::Values(ChainCase{"inside", {"b", "y"}, {"c", "x"}, true},
                                           ChainCase{"equal", {"b", "y"}, {"b", "y"}, true},
                                           ChainCase{"lower_outside", {"b", "y"}, {"a", "x"}, false},
                                           ChainCase{"upper_outside", {"b", "y"}, {"c", "z"}, false},
                                           ChainCase{"upper_open", {"b", "y"}, {"c", ""}, false},
                                           ChainCase{"previous_unbounded", {"", ""}, {"c", "x"}, true},
                                           ChainCase{"both_unbounded", {"", ""}, {"", ""}, true}),
                         [](const ::testing::TestParamInfo<ChainCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A chain may only continue from a backup of the same domain on the same service: another service's
// clock or another domain's changes would give the wrong start time.
struct SourceCase {
  const char* name;
  std::string domain;
  // Raw JSON, so a text brings its own quotes and null can be given as well.
  std::string host_json;
};

class ChainBySource : public MetaInfoFile, public ::testing::WithParamInterface<SourceCase> {};

// The source has to be compared before the times. Otherwise the end time 500, later than the
// current 300, would throw as in PreviousFileFailure instead of starting a full backup.
TEST_P(ChainBySource, AnotherSourceStartsAFullBackup) {
  const SourceCase& c = GetParam();
  // The previous end time lies after the current one: only a backup of the same source is held to it.
  write_file(dir / "info.json", previous_info(c.domain, "500", {"", ""}, c.host_json));
  auto context = make_context("example.ru", 300, {"", ""});
  unsigned int backup_type = 2;
  testing::internal::CaptureStdout();
  read_previous_meta_info_file(context, dir.path(), "info.json", backup_type);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SET BACKUP TYPE TO FULL\n");
  EXPECT_EQ(context->get_operation(), vk_workmail::full_backup);
  EXPECT_EQ(context->get_start_ts(), 0);
  EXPECT_EQ(backup_type, 1u);
  EXPECT_EQ(log.count("Warning", "Can't use previous backup of another source."), 1);
  EXPECT_FALSE(log.contains("secret-token"));
}

// Each case differs from the current source in one point only. A host of null counts as another
// source, not as a damaged file, so it does not throw.
INSTANTIATE_TEST_SUITE_P(Cases, ChainBySource,
                         ::testing::Values(SourceCase{"other_domain", "other.ru", "\"mail.example:443\""},
                                           SourceCase{"other_host", "example.ru", "\"backup.other:443\""},
                                           SourceCase{"host_not_a_text", "example.ru", "null"}),
                         [](const ::testing::TestParamInfo<SourceCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The domain matches and the end time 100 is before 300, so only the absent host can break the
// chain here. A file without it cannot show which service it came from and is treated like one
// from another source.
TEST_F(MetaInfoFile, HostMemberMissingStartsAFullBackup) {
  write_file(dir / "info.json",
             "{\"domain\":\"example.ru\",\"end_ts\":100,\"left_bound_of_emails\":\"\",\"right_bound_of_"
             "emails\":\"\"}");
  auto context = make_context("example.ru", 300, {"", ""});
  unsigned int backup_type = 2;
  testing::internal::CaptureStdout();
  read_previous_meta_info_file(context, dir.path(), "info.json", backup_type);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SET BACKUP TYPE TO FULL\n");
  EXPECT_EQ(backup_type, 1u);
}

// Failures of the previous file: the exception's text and the lines logged.
struct FailureCase {
  const char* name;
  std::string content;  // empty: no file at all; "<fifo>": a FIFO in its place
  std::string what;     // exact text, or empty to only require an exception
  std::string error_piece;
};

class PreviousFileFailure : public MetaInfoFile, public ::testing::WithParamInterface<FailureCase> {};

// A file that is there but cannot be used must stop the backup with an exception, unlike one from
// another source or with narrower bounds, which only starts a new chain.
TEST_P(PreviousFileFailure, ThrowsAndLogs) {
  const FailureCase& c = GetParam();
  if (c.content == "<fifo>") {
    // Nobody writes to this FIFO, so a plain blocking open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "info.json").c_str(), 0600), 0);
  } else if (!c.content.empty()) {
    write_file(dir / "info.json", c.content);
  }
  auto context = make_context("example.ru", 100, {"", ""});
  unsigned int backup_type = 2;
  testing::internal::CaptureStdout();
  std::string what;
  try {
    read_previous_meta_info_file(context, dir.path(), "info.json", backup_type);
  } catch (const std::exception& e) {
    // Stays empty if nothing is thrown, which the assertion below uses to detect a missing
    // exception.
    what = e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(what.empty()) << "no exception";
  if (!c.what.empty()) {
    EXPECT_EQ(what, c.what);
  }
  EXPECT_EQ(log.count("Error", c.error_piece), 1) << log.text();
  // The exception's own text must appear in the general error line, whichever check failed. For
  // the cases of unparsable content this is the same line that the piece above finds.
  EXPECT_EQ(log.count("Error", ": Failed to parse backup parameters due to: " + what), 1) << log.text();
  // A failed read must not leave the context or the type half changed.
  EXPECT_EQ(context->get_operation(), vk_workmail::full_backup);
  EXPECT_EQ(backup_type, 2u);
}

// The current end time is 100. An equal one is refused as well as 101, so the previous backup must
// have ended strictly earlier; the inverted bounds use 50 so that the time is not what fails.
// Where the expected text is left empty, any exception will do, because its wording is not fixed
// by this test.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviousFileFailure,
    ::testing::Values(
        FailureCase{"missing", "", "previous meta info file not found", ": Previous meta info file "},
        FailureCase{"fifo", "<fifo>", "can't open previous meta info file", ", errno: not a regular file"},
        FailureCase{"equal_end_time", previous_info("example.ru", "100", {"", ""}),
                    "previous timestamp greater than next",
                    ": Previous timestamp \"100\" is greater then current one \"100\""},
        FailureCase{"later_end_time", previous_info("example.ru", "101", {"", ""}),
                    "previous timestamp greater than next", ": Previous timestamp \"101\""},
        FailureCase{"inverted_bounds", previous_info("example.ru", "50", {"y", "b"}),
                    "previous left bound is greater than the right one",
                    ": Previous bounds are incorrect. Left bound: \"y\", right bound: \"b\""},
        FailureCase{"end_ts_is_text", previous_info("example.ru", "\"50\"", {"", ""}), "",
                    ": Failed to parse backup parameters due to: "},
        FailureCase{"not_json", "{\"domain\":", "", ": Failed to parse backup parameters due to: "},
        FailureCase{"not_an_object", "[1,2]", "", ": Failed to parse backup parameters due to: "}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
