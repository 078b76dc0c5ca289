// One log line: its prefix, the level mask and the lists of destinations a level goes to, colouring, the
// dispatch modes and the redirection that tests use.
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>

#include "logger_test_support.h"

namespace logger_test {
namespace {

using TsDestination::File;
using TsDestination::Stderr;
using TsDestination::Stdout;
using TsDestination::Syslog;

// These strings are compared byte for byte with the captured text, so they must match the logger's
// escape sequences exactly.
const std::string red = "\033[1;31m";
const std::string yellow = "\033[1;33m";
const std::string white = "\033[1;97m";
const std::string reset = "\033[0m";

// Anchored at the start, so a coloured line fails to match until its leading colour sequence has
// been cut off.
const boost::regex time_prefix(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");

// The text after the time stamp.
std::string after_time(const std::string& text) {
  // The match holds iterators into the text, not a copy. The suffix becomes a string of its own on
  // return, while the caller's text is still alive.
  boost::smatch match;
  // A line without a stamp comes back as a marker text, so the caller's comparison fails and shows
  // the offending line.
  if (!boost::regex_search(text, match, time_prefix)) return "<no time prefix in: " + text + ">";
  return match.suffix();
}

using LineTest = LoggerTest;

TEST_F(LineTest, PrefixWithProgramName) {
  auto sink = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(recorder(Syslog, sink));
  TsLogStream::set_program_name("probe-name");
  TsLog(TsLogLvl::Info) << "hello " << 42 << std::endl;
  // A fatal check, because indexing an empty vector on the next line would be undefined behaviour.
  ASSERT_EQ(sink->texts().size(), 1u);
  EXPECT_EQ(after_time(sink->texts()[0]), "probe-name[" + std::to_string(::getpid()) + "] Info: hello 42\n");
}

// The level name is looked up for the whole value and not put together from its bits: 0x7 has the
// name InfoMask, while 0x5 has none and prints Unknown, yet its line is still delivered.
TEST_F(LineTest, PrefixWithoutProgramNameAndLevelNames) {
  auto sink = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(recorder(Syslog, sink));
  TsLog(TsLogLvl::Info) << "x" << std::endl;
  TsLog(0x7) << "mask" << std::endl;
  TsLog(0x5) << "odd" << std::endl;
  const auto texts = sink->texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(after_time(texts[0]), "Info: x\n");
  EXPECT_EQ(after_time(texts[1]), "InfoMask: mask\n");
  EXPECT_EQ(after_time(texts[2]), "Unknown: odd\n");
}

// The starting mask drops Debug. The sink keeps its texts between the steps, so the sizes checked
// here are running totals.
TEST_F(LineTest, LevelMask) {
  auto sink = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(recorder(Syslog, sink));
  EXPECT_FALSE(TsLog::is_enabled(TsLogLvl::Debug));
  TsLog(TsLogLvl::Debug) << "hidden" << std::endl;
  EXPECT_TRUE(sink->texts().empty());
  ts_log_state::set_log_level_mask(TsLogLvl::DebugMask);
  TsLog(TsLogLvl::Debug) << "shown" << std::endl;
  ASSERT_EQ(sink->texts().size(), 1u);
  // Measure alone: not even Error lines.
  ts_log_state::set_log_level_mask(TsLogLvl::Measure);
  TsLog(TsLogLvl::Error) << "error" << std::endl;
  TsLog(TsLogLvl::Measure) << "measure" << std::endl;
  // One text is left from the Debug step and one is the Measure line; a total of 3 would mean that
  // the Error line had passed the mask.
  ASSERT_EQ(sink->texts().size(), 2u);
  EXPECT_EQ(after_time(sink->texts()[1]), "Measure: measure\n");
}

TEST_F(LineTest, DisabledLogging) {
  auto sink = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(recorder(Syslog, sink));
  disable_logging();
  EXPECT_FALSE(TsLog::is_enabled(TsLogLvl::Error));
  TsLog(TsLogLvl::Error) << "dropped" << std::endl;
  // Switched on again before the checks, so that a failing check cannot leave logging off for
  // later tests in the same process.
  enable_logging();
  EXPECT_TRUE(sink->texts().empty());
  // A dropped line must not stay counted as in flight.
  EXPECT_EQ(ts_log_state::lines_in_flight(), 0);
}

// The program entry's set-up: a log file for everything, Error also to standard error, Info also to
// standard output.
struct RouteCase {
  int level;
  // Whether the default list, the Error list and the Info list each receive the line; they hold a
  // File, a Stderr and a Stdout recorder.
  bool to_file, to_stderr, to_stdout;
  std::string color;  // on the coloured destinations; empty for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RouteCase. Without it a failing case would be printed as raw bytes and not as a level name.
void PrintTo(const RouteCase& c, std::ostream* out) {
  *out << log_level_to_string(c.level);
}

class StartupRoutes : public LoggerTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(StartupRoutes, LevelGoesWhereAndHow) {
  const RouteCase& c = GetParam();
  // Opens the low 20 bits, since Debug would not pass the starting mask.
  ts_log_state::set_log_level_mask(0xFFFFF);
  auto file = std::make_shared<Sink>();
  auto err = std::make_shared<Sink>();
  auto out = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(recorder(File, file));
  TsLogStream::set_log_level_logger(TsLogLvl::Error, recorder(Stderr, err));
  TsLogStream::set_log_level_logger(TsLogLvl::Info, recorder(Stdout, out));
  TsLog(c.level) << "text" << std::endl;

  const std::string plain_tail = log_level_to_string(c.level) + ": text\n";
  // Pairs each sink with its flag, so that an unexpected copy is caught as well as a missing one.
  for (const auto& [sink, expected] : {std::make_pair(file, c.to_file), std::make_pair(err, c.to_stderr),
                                       std::make_pair(out, c.to_stdout)}) {
    const auto texts = sink->texts();
    ASSERT_EQ(texts.size(), expected ? 1u : 0u);
    if (!expected) continue;
    if (c.color.empty()) {
      EXPECT_EQ(after_time(texts[0]), plain_tail);
    } else {
      // The colour stands before the time stamp. For Error the first 7 characters must equal the
      // red sequence; cutting them off leaves text that starts with the stamp, as after_time
      // needs. The reset sequence comes before the line feed, not after it.
      ASSERT_EQ(texts[0].compare(0, c.color.size(), c.color), 0) << texts[0];
      EXPECT_EQ(after_time(texts[0].substr(c.color.size())),
                log_level_to_string(c.level) + ": text" + reset + "\n");
    }
  }
}

// Error and Info have lists of their own, so they reach a second destination; the other levels
// reach the file alone. Info and Debug1 carry no colour.
INSTANTIATE_TEST_SUITE_P(Levels, StartupRoutes,
                         ::testing::Values(RouteCase{TsLogLvl::Error, true, true, false, red},
                                           RouteCase{TsLogLvl::Warning, true, false, false, yellow},
                                           RouteCase{TsLogLvl::Info, true, false, true, ""},
                                           RouteCase{TsLogLvl::Debug, true, false, false, white},
                                           RouteCase{TsLogLvl::Debug1, true, false, false, ""}));

// The same Error line goes to four kinds of destination in one default list. The red file copy
// shows that the level is a coloured one, so the plain copies must come from the kind of
// destination.
TEST_F(LineTest, NoColourOnSyslogKindsEvenForErrors) {
  auto file = std::make_shared<Sink>();
  auto syslog = std::make_shared<Sink>();
  auto remote = std::make_shared<Sink>();
  auto server = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(recorder(File, file), recorder(Syslog, syslog),
                                   recorder(TsDestination::RemoteSyslog, remote),
                                   recorder(TsDestination::Server, server));
  TsLog(TsLogLvl::Error) << "e" << std::endl;
  EXPECT_EQ(file->texts()[0].compare(0, red.size(), red), 0);
  for (const auto& sink : {syslog, remote, server}) EXPECT_EQ(after_time(sink->texts()[0]), "Error: e\n");
}

// As a two's complement mask, -2 has every bit set except bit 0, so it matches Info but not Error.
// The keys are ordered as signed numbers, which is why this list is served before the Info list
// although it was set last.
TEST_F(LineTest, NegativeKeySortsFirstAndTakesAllButError) {
  auto all_but_error = std::make_shared<Sink>("all_but_error");
  auto error = std::make_shared<Sink>("error");
  auto info = std::make_shared<Sink>("info");
  TsLogStream::set_log_level_logger(TsLogLvl::Info, recorder(Syslog, info));
  TsLogStream::set_log_level_logger(TsLogLvl::Error, recorder(Syslog, error));
  TsLogStream::set_log_level_logger(-2, recorder(Syslog, all_but_error));
  TsLog(TsLogLvl::Info) << "i" << std::endl;
  EXPECT_EQ(journal(), (std::vector<std::string>{"all_but_error", "info"}));
  // The journal collects sink names across lines, so it is emptied to let the next check see the
  // Error line alone.
  journal().clear();
  TsLog(TsLogLvl::Error) << "e" << std::endl;
  EXPECT_EQ(journal(), (std::vector<std::string>{"error"}));
}

TEST_F(LineTest, SettingALevelTwiceReplaces) {
  auto first = std::make_shared<Sink>();
  auto second = std::make_shared<Sink>();
  TsLogStream::set_log_level_logger(TsLogLvl::Info, recorder(Syslog, first));
  TsLogStream::set_log_level_logger(TsLogLvl::Info, recorder(Syslog, second));
  TsLog(TsLogLvl::Info) << "i" << std::endl;
  EXPECT_TRUE(first->texts().empty());
  EXPECT_EQ(second->texts().size(), 1u);
  // Looks at the stored list too: the second call must replace the first recorder, not append to
  // it.
  ASSERT_EQ(ts_log_state::level_loggers().at(TsLogLvl::Info).size(), 1u);
}

TEST_F(LineTest, OneDestinationInTwoListsGetsTheLineTwice) {
  auto sink = std::make_shared<Sink>();
  const std::shared_ptr<TsDestination::TsLogger> shared = recorder(Syslog, sink);
  // Arguments are the default list, the lists by level and the mask; passing the current mask
  // leaves the filtering as it was. Lists are not compared with each other, so the shared
  // destination gets the line once from the default list and once from the Info list.
  const TsLogRedirect both({shared}, {{TsLogLvl::Info, {shared}}}, ts_log_state::log_level_mask());
  TsLog(TsLogLvl::Info) << "i" << std::endl;
  EXPECT_EQ(sink->texts().size(), 2u);
}

TEST_F(LineTest, RedirectTakesEveryLineAndPutsTheDestinationsAndMaskBack) {
  auto defaults = std::make_shared<Sink>("defaults");
  auto errors = std::make_shared<Sink>("errors");
  auto captured = std::make_shared<Sink>("captured");
  auto set_meanwhile = std::make_shared<Sink>("set meanwhile");
  TsLogStream::set_default_loggers(recorder(Syslog, defaults));
  TsLogStream::set_log_level_logger(TsLogLvl::Error, recorder(Syslog, errors));
  {
    // While this object lives, the captured sink is the one default destination, the lists by
    // level are empty and Debug passes the mask. Its destructor puts the earlier state back, so
    // the block's end is part of the test.
    const TsLogRedirect redirect(recorder(Syslog, captured), TsLogLvl::DebugMask);
    EXPECT_TRUE(ts_log_state::level_loggers().empty());
    TsLog(TsLogLvl::Error) << "e" << std::endl;
    TsLog(TsLogLvl::Debug) << "d" << std::endl;
    // What the unit changes meanwhile goes with the redirect.
    TsLogStream::set_log_level_logger(TsLogLvl::Warning, recorder(Syslog, set_meanwhile));
  }
  ASSERT_EQ(captured->texts().size(), 2u);
  EXPECT_EQ(after_time(captured->texts()[1]), "Debug: d\n");
  EXPECT_TRUE(defaults->texts().empty());
  EXPECT_TRUE(errors->texts().empty());
  EXPECT_EQ(ts_log_state::log_level_mask(), TsLogLvl::InfoMask);
  EXPECT_EQ(ts_log_state::level_loggers().count(TsLogLvl::Warning), 0u);

  TsLog(TsLogLvl::Error) << "after" << std::endl;
  TsLog(TsLogLvl::Warning) << "after" << std::endl;
  TsLog(TsLogLvl::Debug) << "hidden again" << std::endl;
  // Error and Warning both reach the restored default list, which makes 2. Error also reaches its
  // own list, which makes 1. Debug is masked again, and the Warning list set inside the block is
  // gone.
  EXPECT_EQ(defaults->texts().size(), 2u);
  EXPECT_EQ(errors->texts().size(), 1u);
  EXPECT_TRUE(set_meanwhile->texts().empty());
  EXPECT_EQ(captured->texts().size(), 2u);
}

TEST_F(LineTest, NoDestinationAnywhereGoesToStandardOutput) {
  testing::internal::CaptureStdout();
  TsLog(TsLogLvl::Info) << "fallback" << std::endl;
  // Ends the capture before anything is checked, so that failure messages reach the real standard
  // output.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(after_time(out), "Info: fallback\n");
  // The fallback serves the line without being stored as a default destination.
  EXPECT_TRUE(ts_log_state::default_loggers().empty());
}

TEST_F(LineTest, EmptyMatchingListCountsAsUnmatched) {
  // Called without destinations, this leaves Info with an empty list. Such a list must not swallow
  // the line, which still reaches the standard output fallback.
  TsLogStream::set_log_level_logger(TsLogLvl::Info);
  testing::internal::CaptureStdout();
  TsLog(TsLogLvl::Info) << "fallback" << std::endl;
  EXPECT_EQ(after_time(testing::internal::GetCapturedStdout()), "Info: fallback\n");
}

TEST_F(LineTest, ColouringOfMultiLineAndUnterminatedLines) {
  auto file = std::make_shared<Sink>();
  auto syslog = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(recorder(File, file), recorder(Syslog, syslog));
  // One log line with two physical lines. In the file each is wrapped in red and reset, the time
  // stamp stands on the first alone, and the space after "second" is dropped. The syslog copy
  // keeps the text as written, space included.
  TsLog(TsLogLvl::Error) << "first" << '\n' << "second " << std::endl;
  // Without a line end, colouring adds a line feed after the reset sequence; the plain copy stays
  // unterminated. The Info line below has no colour, so it stays unterminated in the file too.
  TsLog(TsLogLvl::Error) << "no end";
  TsLog(TsLogLvl::Info) << "no end";
  const auto colored = file->texts();
  const auto plain = syslog->texts();
  ASSERT_EQ(colored.size(), 3u);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(after_time(colored[0].substr(red.size())),
            "Error: first" + reset + "\n" + red + "second" + reset + "\n");
  EXPECT_EQ(after_time(plain[0]), "Error: first\nsecond \n");
  EXPECT_EQ(after_time(colored[1].substr(red.size())), "Error: no end" + reset + "\n");
  EXPECT_EQ(after_time(plain[1]), "Error: no end");
  EXPECT_EQ(after_time(colored[2]), "Info: no end");
}

TEST_F(LineTest, DispatchModes) {
  ts_log_state::set_log_level_mask(0xFFFFF);
  auto defaults = std::make_shared<Sink>("default");
  auto level = std::make_shared<Sink>("level");
  TsLogStream::set_default_loggers(recorder(Syslog, defaults));
  TsLogStream::set_log_level_logger(TsLogLvl::Info, recorder(Syslog, level));
  auto extra = std::make_shared<Sink>("extra");

  // The second argument is the dispatch mode and the third is a destination of the line's own.
  // Mode 0 serves the default list, then the matching level list, then the line's own.
  TsLog(TsLogLvl::Info, 0, recorder(Syslog, extra)) << "mode 0" << std::endl;
  EXPECT_EQ(journal(), (std::vector<std::string>{"default", "level", "extra"}));
  journal().clear();

  // In mode 1 a line with its own destination goes there and skips both the default and the level
  // list.
  TsLog(TsLogLvl::Info, 1, recorder(Syslog, extra)) << "mode 1 with own" << std::endl;
  EXPECT_EQ(journal(), (std::vector<std::string>{"extra"}));
  journal().clear();

  {
    // A named stream delivers its line when it is destroyed, so the block has to close before the
    // journal is read.
    TsLogStream line(TsLogLvl::Info);
    line << "mode 0 plain";
  }
  EXPECT_EQ(journal(), (std::vector<std::string>{"default", "level"}));
  journal().clear();

  // Mode 2 delivers to none of the three, not even to the line's own destination.
  TsLog(TsLogLvl::Info, 2, recorder(Syslog, extra)) << "nowhere" << std::endl;
  EXPECT_TRUE(journal().empty());
}

TEST_F(LineTest, ModeOneWithoutOwnDestinations) {
  auto defaults = std::make_shared<Sink>("default");
  auto level = std::make_shared<Sink>("level");
  TsLogStream::set_default_loggers(recorder(Syslog, defaults));
  TsLogStream::set_log_level_logger(TsLogLvl::Info, recorder(Syslog, level));
  ts_log_state::set_log_level_mask(0xFF);
  {
    // Matched: the level list only, not the default list.
    TsLogStream line(TsLogLvl::Info, 1);
  }
  {
    // Unmatched: the default list only.
    TsLogStream line(TsLogLvl::Warning, 1);
  }
  // This is the order of the two lines, not of two lists serving one line: the Info line reached
  // "level", then the Warning line reached "default". Both are delivered although nothing was
  // streamed into them.
  EXPECT_EQ(journal(), (std::vector<std::string>{"level", "default"}));
}

TEST_F(LineTest, EveryListIsFlushedAfterEachLine) {
  auto defaults = std::make_shared<Sink>();
  auto other_level = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(recorder(Syslog, defaults));
  TsLogStream::set_log_level_logger(TsLogLvl::Error, recorder(Syslog, other_level));
  TsLog(TsLogLvl::Info) << "i" << std::endl;
  EXPECT_EQ(defaults->flushes, 1);
  // The Error list did not receive the Info line but is still flushed once, so flushing does not
  // depend on a match.
  EXPECT_EQ(other_level->flushes, 1);
  EXPECT_TRUE(other_level->texts().empty());
}

// ---- values streamed into a line --------------------------------------------------------------------

struct Noisy {
  // Points to a counter in the test, so that formatting a const object can still be noticed.
  int* touched;
};
// Has to be in the same namespace as Noisy, so that the logger's own streaming code can find it by
// argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Noisy& noisy) {
  ++*noisy.touched;
  return out << "noisy";
}

TEST_F(LineTest, DisabledLineFormatsNothing) {
  auto sink = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(recorder(Syslog, sink));
  int touched = 0;
  // The Noisy object is still built, because its expression is evaluated as usual; what a disabled
  // line skips is the call of its output operator.
  TsLog(TsLogLvl::Debug) << Noisy{&touched} << std::endl;
  EXPECT_EQ(touched, 0);
  TsLog(TsLogLvl::Info) << Noisy{&touched} << std::endl;
  EXPECT_EQ(touched, 1);
  EXPECT_TRUE(sink->texts().size() == 1u);
}

TEST_F(LineTest, StreamedKinds) {
  auto sink = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(recorder(Syslog, sink));
  // The explicit length 5 keeps the NUL and the "cd" after it in the string. The line shows just
  // "ab", so the text is cut at the first NUL while the values streamed after it still appear.
  const std::string with_nul("ab\0cd", 5);
  const std::string constant = "const";
  std::string mutable_text = "mutable";
  // The same number in two types: unsigned char 65 is written as the character A, unsigned short
  // 65 as the digits 65.
  unsigned char status = 65;
  unsigned short count = 65;
  const unsigned int unsigned_value = 7;
  const long stamp = -1234567890123L;
  const unsigned long size = 18446744073709551615UL;
  // The cast is there to stream a non-const char pointer; the literal behind it must not be
  // written to.
  char* c_text = const_cast<char*>("ptr");
  enum Code { Unavailable = 14 };
  boost::smatch match;
  // A named string, because the match keeps iterators into it and is read later in the streamed
  // line.
  const std::string subject = "key=";
  // The optional second group takes no part in matching "key=", so match[2] prints as nothing and
  // leaves two bars side by side after "key".
  boost::regex_match(subject, match, boost::regex("(key)=(value)?"));

  // Boost writes a path in double quotes and puts an ampersand before each ampersand or quote
  // inside it, so &x"y becomes &&x&"y. The std::hex setting turns the first 255 into ff, and
  // std::dec ends it before the second.
  TsLog(TsLogLvl::Info) << with_nul << "|" << std::string("tmp") << "|" << constant << "|" << mutable_text
                        << "|" << status << "|" << count << "|" << unsigned_value << "|" << stamp << "|"
                        << size << "|" << c_text << "|" << static_cast<const char*>("cptr") << "|"
                        << Unavailable << "|" << std::hex << 255 << "|" << std::dec << 255 << "|" << 'c'
                        << "|" << match[1] << "|" << match[2] << "|" << boost::filesystem::path("/a b/&x\"y")
                        << std::endl;
  TsLog(TsLogLvl::Info) << 255 << std::endl;
  const auto texts = sink->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(after_time(texts[0]),
            "Info: ab|tmp|const|mutable|A|65|7|-1234567890123|18446744073709551615|ptr|cptr|14|ff|255|c|key||"
            "\"/a b/&&x&\"y\"\n");
  EXPECT_EQ(after_time(texts[1]), "Info: 255\n");
  // Streaming a non-const string must leave it intact, not move its contents away.
  EXPECT_EQ(mutable_text, "mutable");
}

TEST_F(LineTest, CharLineFeedStartsPhysicalLine) {
  auto sink = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(recorder(Syslog, sink));
  // A line feed given as a single character stays inside the same log line: the sink's first text
  // holds both parts, with one prefix.
  TsLog(TsLogLvl::Info) << "a" << '\n' << "b" << std::endl;
  EXPECT_EQ(after_time(sink->texts()[0]), "Info: a\nb\n");
}

// ---- programming errors -----------------------------------------------------------------------------

using LineDeathTest = LoggerTest;

TEST_F(LineDeathTest, SetOperationsRefuseWhileQueuedLoggingRuns) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The controller is created inside the death statement, so queued logging starts in the child
  // process and not in the test process. The pattern matches the text of the failed assertion,
  // with its parentheses escaped for the regular expression.
  EXPECT_DEATH(
      {
        TsLogStream::LogsQueueHandlerController controller;
        TsLogStream::set_default_loggers();
      },
      "!LogsQueueHandlerController::isAsyncLoggingEnabled\\(\\)");
  // The setter for one level has the same precondition and needs its own child process, since the
  // first one ended at the failed assertion.
  EXPECT_DEATH(
      {
        TsLogStream::LogsQueueHandlerController controller;
        TsLogStream::set_log_level_logger(TsLogLvl::Info);
      },
      "!LogsQueueHandlerController::isAsyncLoggingEnabled\\(\\)");
}

}  // namespace
}  // namespace logger_test
