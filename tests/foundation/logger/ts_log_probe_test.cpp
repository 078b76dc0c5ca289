// Runs of the small program ts_log_probe in a fresh process under a temporary root.
#include <boost/regex.hpp>
#include <fcntl.h>
#include <spawn.h>

#include "logger_test_support.h"

extern char** environ;

namespace logger_test {
namespace {

struct ProbeRun {
  int status = -1;
  pid_t pid = 0;
  std::string out;
  std::string err;
};

ProbeRun run_probe(const std::string& root, const std::string& scenario) {
  ProbeRun run;
  const std::string out_path = root + "/probe.out";
  const std::string err_path = root + "/probe.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind(std::string(ts_paths::root_variable) + "=", 0) != 0) env_texts.push_back(*entry);
  }
  env_texts.push_back(std::string(ts_paths::root_variable) + "=" + root);
  std::vector<char*> env;
  for (auto& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  std::string program = TS_LOG_PROBE_PATH;
  std::string argument = scenario;
  char* argv[] = {program.data(), argument.data(), nullptr};
  if (posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv, env.data()) == 0) {
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root.empty()); }
  TempRoot temp_root;
  const std::string root = temp_root.path;
};

TEST_F(ProbeTest, StartupSetUpWritesThePrefixToTheRightDestinations) {
  const ProbeRun run = run_probe(root, "startup");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string time = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";
  const std::string who = "ts_log_probe\\[" + std::to_string(run.pid) + "\\] ";
  const std::string red = "\\x1b\\[1;31m";
  const std::string yellow = "\\x1b\\[1;33m";
  const std::string reset = "\\x1b\\[0m";
  EXPECT_TRUE(boost::regex_match(run.err, boost::regex(red + time + who + "Error: error line" + reset + "\n")))
      << run.err;
  EXPECT_TRUE(boost::regex_match(run.out, boost::regex(time + who + "Info: info line\n"))) << run.out;
  const std::string log = slurp(root + "/log/ts_log_probe.log");
  EXPECT_TRUE(boost::regex_match(log, boost::regex(red + time + who + "Error: error line" + reset + "\n" + time + who +
                                                   "Info: info line\n" + yellow + time + who + "Warning: warning line" +
                                                   reset + "\n")))
      << log;
  // No configuration file: the first line wrote the defaults.
  EXPECT_EQ(slurp(root + "/etc/ts_logger.config"), default_config_file);
}

TEST_F(ProbeTest, NoConfigurationFileGivesTheDefaults) {
  const ProbeRun run = run_probe(root, "report");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "REPORT mask=0x7 size=1048576 rotate=10 defaults=5;\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(slurp(root + "/etc/ts_logger.config"), default_config_file);
  EXPECT_NE(slurp(root + "/log/ts_log_probe.log").find("] Info: first line\n"), std::string::npos);
}

TEST_F(ProbeTest, FileIsReadOnceOnTheFirstLine) {
  put(root + "/etc/ts_logger.config",
      "log_level DebugMask\nlog_file_max_size 5\nlog_file_max_rotate 3\nlog_locally no\ntype RemoteServer\n");
  const ProbeRun run = run_probe(root, "report");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "REPORT mask=0xf size=5242880 rotate=3 defaults=4;\n");
}

TEST_F(ProbeTest, MissingRequiredKeyReplacesTheFileWithDefaults) {
  put(root + "/etc/ts_logger.config", "log_level Debug\nlog_file_max_size 5\n");
  const ProbeRun run = run_probe(root, "report");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Warning: TsLogStream config variable is absent: log_file_max_rotate\n");
  EXPECT_EQ(run.out, "REPORT mask=0x7 size=1048576 rotate=10 defaults=5;\n");
  EXPECT_EQ(slurp(root + "/etc/ts_logger.config"), default_config_file);
}

TEST_F(ProbeTest, MissingEtcDirectoryStillLogs) {
  fs::remove_all(root + "/etc");
  const ProbeRun run = run_probe(root, "report");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "REPORT mask=0x7 size=1048576 rotate=10 defaults=5;\n");
  EXPECT_NE(slurp(root + "/log/ts_log_probe.log").find("] Info: first line\n"), std::string::npos);
}

}  // namespace
}  // namespace logger_test
