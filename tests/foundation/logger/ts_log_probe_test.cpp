// Runs of the small program ts_log_probe in a fresh process under a temporary root.
#include <boost/regex.hpp>

#include "logger_test_support.h"
#include "test_support/child.h"

namespace logger_test {
namespace {

// Each test starts ts_log_probe as a child with its root variable pointing at a temporary
// directory, waits for it to end, and compares the exit status, both output streams and the files
// left under that root. run_probe starts the child, waits and returns the results in a ProbeRun,
// while the fixture owns the directory. A process per run is needed because the configuration is
// read on the first line logged, which happens once in a process. A test that needs its own
// configuration therefore writes or removes it before calling run_probe.
struct ProbeRun {
  int status = -1;
  pid_t pid = 0;
  std::string out;
  std::string err;
};

ProbeRun run_probe(const std::string& root, const std::string& scenario) {
  test_support::ChildOptions options;
  options.environment[ts_paths::root_variable] = root;
  test_support::Child probe({TS_LOG_PROBE_PATH, scenario}, options);
  const test_support::ChildResult result = probe.wait();
  ProbeRun run;
  // A child ended by a signal counts as -1 whatever its exit code says, so the check for status 0
  // also catches a crash.
  run.status = result.signal == 0 ? result.exit_code : -1;
  run.pid = probe.pid();
  run.out = result.out;
  run.err = result.err;
  return run;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root.empty()); }
  TempRoot temp_root;
  // Declared after temp_root because members are initialised in order and this one copies its
  // path.
  const std::string root = temp_root.path;
};

TEST_F(ProbeTest, StartupSetUpWritesThePrefixToTheRightDestinations) {
  const ProbeRun run = run_probe(root, "startup");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string time = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";
  // The id in the prefix is the child's, so the pattern can only be built after the run.
  const std::string who = "ts_log_probe\\[" + std::to_string(run.pid) + "\\] ";
  const std::string red = "\\x1b\\[1;31m";
  const std::string yellow = "\\x1b\\[1;33m";
  const std::string reset = "\\x1b\\[0m";
  // regex_match has to cover the whole text, so a warning line on either stream would fail here:
  // the warning is expected in the log file alone.
  EXPECT_TRUE(
      boost::regex_match(run.err, boost::regex(red + time + who + "Error: error line" + reset + "\n")))
      << run.err;
  EXPECT_TRUE(boost::regex_match(run.out, boost::regex(time + who + "Info: info line\n"))) << run.out;
  const std::string log = read_file(root + "/log/ts_log_probe.log");
  EXPECT_TRUE(boost::regex_match(
      log, boost::regex(red + time + who + "Error: error line" + reset + "\n" + time + who +
                        "Info: info line\n" + yellow + time + who + "Warning: warning line" + reset + "\n")))
      << log;
  // No configuration file: the first line wrote the defaults.
  EXPECT_EQ(read_file(root + "/etc/ts_logger.config"), default_config_file);
}

TEST_F(ProbeTest, NoConfigurationFileGivesTheDefaults) {
  const ProbeRun run = run_probe(root, "report");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "REPORT mask=0x7 size=1048576 rotate=10 defaults=5;\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(root + "/etc/ts_logger.config"), default_config_file);
  EXPECT_NE(read_file(root + "/log/ts_log_probe.log").find("] Info: first line\n"), std::string::npos);
}

TEST_F(ProbeTest, FileIsReadOnceOnTheFirstLine) {
  write_file(
      root + "/etc/ts_logger.config",
      "log_level DebugMask\nlog_file_max_size 5\nlog_file_max_rotate 3\nlog_locally no\ntype RemoteServer\n");
  const ProbeRun run = run_probe(root, "report");
  ASSERT_EQ(run.status, 0) << run.err;
  // Five times 1048576 is 5242880. Each value differs from the report without a file, so none can
  // be a default that slipped through.
  EXPECT_EQ(run.out, "REPORT mask=0xf size=5242880 rotate=3 defaults=4;\n");
}

TEST_F(ProbeTest, MissingRequiredKeyReplacesTheFileWithDefaults) {
  // The level given here is valid but is not kept: Debug would give the mask 0xf, and the report
  // shows 0x7.
  write_file(root + "/etc/ts_logger.config", "log_level Debug\nlog_file_max_size 5\n");
  const ProbeRun run = run_probe(root, "report");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Warning: TsLogStream config variable is absent: log_file_max_rotate\n");
  EXPECT_EQ(run.out, "REPORT mask=0x7 size=1048576 rotate=10 defaults=5;\n");
  EXPECT_EQ(read_file(root + "/etc/ts_logger.config"), default_config_file);
}

TEST_F(ProbeTest, MissingEtcDirectoryStillLogs) {
  // With no directory to save defaults in, they must still take effect in memory.
  fs::remove_all(root + "/etc");
  const ProbeRun run = run_probe(root, "report");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "REPORT mask=0x7 size=1048576 rotate=10 defaults=5;\n");
  EXPECT_NE(read_file(root + "/log/ts_log_probe.log").find("] Info: first line\n"), std::string::npos);
}

}  // namespace
}  // namespace logger_test
