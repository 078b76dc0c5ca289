// The real module executable against the stand-in service over TLS, with a temporary installation root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "module_run.h"

namespace {

// The tests start the built executable as a child process and compare its exit code, standard
// output, standard error and log file with exact expected text. A test that needs the service
// starts it first, because the configuration written next holds the server's own address, and then
// runs the program with the options under test. The ModuleRun fixture supplies a new installation
// root for each test and, at teardown, searches the logs and the kept output for the access token.
// This variable exists for its initializer: it registers the TLS environment during static
// initialization, before the tests run, and googletest then owns the object.
[[maybe_unused]] ::testing::Environment* const tls_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::TlsEnvironment);

using e2e::contains;
using e2e::ModuleRun;
using e2e::token;
using test_support::start_service;
using test_support::target_of;

// Only the API version varies here. The commit hash and protocol version are fixed, so a test that
// compares against this text must set "feed123" and "9" in the service's settings.
std::string check_report(const std::string& version) {
  return "Module version: 2.7.0\nVK WorkMail API version: \"" + version +
         "\"\ncommit_hash: \"feed123\"\nprotocol_version: \"9\"\n";
}

struct CheckCase {
  const char* name;
  const char* version;
  // Decides whether the configuration gets the line allow_work_with_incompatible_versions yes;
  // when false the key is absent altogether, not set to no.
  bool switch_on;
  int exit_code;
  std::string log_piece;  // a piece of the module's log, empty for none required
  bool on_stderr;         // whether the piece is an Error line, also on standard error
};

class ClientCheckRun : public ModuleRun, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ClientCheckRun, ExitCodeReportAndLog) {
  const CheckCase& c = GetParam();
  fake_workmail::Settings settings;
  settings.token = token;
  settings.version = c.version;
  settings.commit_hash = "feed123";
  settings.protocol_version = "9";
  auto server = start_service({}, settings);
  write_config_for(*server, c.switch_on ? "allow_work_with_incompatible_versions yes\n" : "");
  const auto result = run({"-t"});
  EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
  // The whole report is compared in every case, also where the exit code is 2: a refused version
  // is still printed before the module fails.
  EXPECT_EQ(result.out, check_report(c.version));
  if (!c.log_piece.empty()) {
    EXPECT_TRUE(contains(module_log(), c.log_piece)) << module_log();
    // Compares two truth values, so it works both ways: an Error piece must be on standard error,
    // and a Warning piece must not be there even though the log holds it.
    EXPECT_EQ(contains(result.err, c.log_piece), c.on_stderr) << result.err;
  } else {
    EXPECT_FALSE(contains(module_log(), "Warning: ")) << module_log();
    EXPECT_FALSE(contains(module_log(), "Error: ")) << module_log();
  }
}

// The rows are judged against the expected version 3.12.1. 3.12.7 differs only in the patch number
// and passes with a warning; 3.13.0 differs in the minor number and ends with 2, or with 0 and a
// warning once the switch is on. The lambda turns the name into the test's suffix, so names must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Versions, ClientCheckRun,
    ::testing::Values(
        CheckCase{"expected", "3.12.1", false, 0, "", false},
        CheckCase{"other_patch", "3.12.7", false, 0,
                  "Warning: Unexpected patch version VK WorkMail API: \"7\" expected path version: \"1\"",
                  false},
        CheckCase{
            "other_minor", "3.13.0", false, 2,
            "Error: virtual int TsModuleVkWorkmail::check_client(const bool&): incompatible VkWorkmail API "
            "version: \"3.13.0\", expected version: \"3.12.1\"",
            true},
        CheckCase{"other_minor_allowed", "3.13.0", true, 0,
                  "Warning: virtual int TsModuleVkWorkmail::check_client(const bool&): Config option "
                  "\"allow_work_with_incompatible_versions\" is enabled, will try to work with incompatible "
                  "VkWorkmail API version: \"3.13.0\"",
                  false}),
    [](const ::testing::TestParamInfo<CheckCase>& param_info) { return std::string(param_info.param.name); });

// The service's host name is resolved as on an installation, through gRPC's default resolver.
TEST_F(ModuleRun, CheckThroughTheDefaultNameResolver) {
  // These are the same values as in the "expected" row above, so the way the host name is resolved
  // is what sets this run apart from that one.
  fake_workmail::Settings settings;
  settings.token = token;
  settings.version = "3.12.1";
  settings.commit_hash = "feed123";
  settings.protocol_version = "9";
  auto server = start_service({}, settings);
  write_config_for(*server);
  const auto result = run_with_default_resolver({"-t"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, check_report("3.12.1"));
}

TEST_F(ModuleRun, CheckAgainstAStoppedServiceGives12) {
  auto server = start_service({});
  write_config_for(*server);
  // Stopped only after the configuration is written, so the module gets a well-formed address with
  // no service behind it.
  server->stop();
  const auto result = run({"-t"});
  EXPECT_EQ(result.exit_code, 12);
  // Unlike a version mismatch, which prints the report and ends with 2, a check that obtained no
  // version prints no report and ends with 12.
  EXPECT_FALSE(contains(result.out, "Module version: "));
  EXPECT_TRUE(contains(result.err, "Client check failed: version requesting failed")) << result.err;
}

TEST_F(ModuleRun, CheckAgainstAnUntrustedCertificateGives12) {
  auto server = start_service({}, {}, false);
  write_config_for(*server);
  const auto result = run({"-t"});
  EXPECT_EQ(result.exit_code, 12);
  EXPECT_TRUE(contains(result.err, "Client check failed: version requesting failed")) << result.err;
  // The message is the same as for a stopped service; the empty request log shows that this
  // service was up but the call never reached it.
  EXPECT_TRUE(server->request_log("BackupMailbox/GetVersion").empty());
}

TEST_F(ModuleRun, Listings) {
  fake_workmail::Settings settings;
  settings.token = token;
  auto server = start_service(test_support::state_with_domains({"beta.test", "alpha.test"}), settings);
  write_config_for(*server);
  auto result = run({"-l"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The expected text keeps the order in which the domains were given to the service, so a module
  // that sorted them would fail here.
  EXPECT_EQ(result.out, "beta.test\nalpha.test\n");
  result = run({"-L"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Domain\nbeta.test\nalpha.test\n");
  result = run({"-c"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // With -c only the heading is printed, although the service holds two domains.
  EXPECT_EQ(result.out, "Domain\n");

  write_config_for(*server, "left_bound_of_emails a\nright_bound_of_emails m\n");
  result = run({"-l"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "beta.test (a-m)\nalpha.test (a-m)\n");
  // The file is rewritten whole, so the left bound from the previous configuration is gone; the
  // missing side is shown as "...", giving (...-m).
  write_config_for(*server, "right_bound_of_emails m\n");
  result = run({"-L"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Domain\nbeta.test (...-m)\nalpha.test (...-m)\n");
}

// SIGTERM while a query waits for a service that holds its reply: the query has nothing to clean up, so
// the module ends with 17 at once instead of waiting for the call.
TEST_F(ModuleRun, TerminationOfAQueryDoesNotWaitForTheService) {
  for (const auto& query : {std::pair<const char*, const char*>{"-t", "BackupMailbox/GetVersion"},
                            std::pair<const char*, const char*>{"-l", "BackupMailbox/Domains"}}) {
    SCOPED_TRACE(query.first);
    fake_workmail::Settings settings;
    settings.token = token;
    auto server = start_service({}, settings);
    fake_workmail::FaultKnob hold{query.second, "", fake_workmail::FaultAction::delay};
    // Ten minutes, far beyond the 20 seconds allowed below, so a module that waited for the reply
    // could not pass.
    hold.delay_ms = 600000;
    server->add_fault(hold);
    write_config_for(*server);
    auto process = start({query.first});
    // The signal may only be sent once the service really holds the call; sent earlier, it could
    // end the module before there was any call to wait for.
    ASSERT_TRUE(test_support::eventually([&] { return server->delayed_calls() == 1; }));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(process->pid(), SIGTERM), 0);
    const auto result = finish(*process);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20)) << "waited for the call";
    // A process killed by the signal itself would be reported as 128 + 15 = 143, so 17 shows that
    // the module handled SIGTERM and chose its own exit code.
    EXPECT_EQ(result.exit_code, 17) << result.out << result.err;
    EXPECT_TRUE(contains(module_log(), "Info: Module was terminated. PID: ")) << module_log();
  }
}

TEST_F(ModuleRun, ListingOfAStoppedServiceGives12) {
  auto server = start_service({});
  write_config_for(*server);
  server->stop();
  const auto result = run({"-l"});
  EXPECT_EQ(result.exit_code, 12);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(contains(result.err, "Exception occurred while getting domains list: Domains streams failed"))
      << result.err;
}

TEST_F(ModuleRun, ModuleProperties) {
  const auto result = run({"--show-module-properties"});
  EXPECT_EQ(result.exit_code, 0);
  std::ostringstream expected;
  // The field width applies only to the next item written, so it is set anew for every row. A
  // label of 42 characters, such as the one on incremental backup, gets 25 spaces before the
  // colon.
  const auto row = [&expected](const char* label, const std::string& value) {
    expected << std::left << std::setw(67) << label << ": " << value;
  };
  expected << "Module properties:\n\n";
  row("Only one data source backup operation is allowed at one time", "true\n");
  row("Does the module support working in the client's autonomous mode", "true\n");
  row("Does the module support incremental backup", "true\n");
  row("Does the module support differential backup", "false\n");
  row("Does this module support deduplication", "true\n");
  row("Does this module support archiving", "false\n");
  // The last row has no newline, and neither has the module's output. The path starts with the
  // temporary root, which shows that the module takes it from its environment.
  row("Location of the restriction list", root_ + "/etc/voduvuva_restriction.list.vk_workmail");
  EXPECT_EQ(result.out, expected.str());
}

TEST_F(ModuleRun, WrongCombinationOfOptionsGives14BeforeAnyConfiguration) {
  const auto result = run({"-1", "-2"});
  EXPECT_EQ(result.exit_code, 14);
  const std::string line = "Error: int main(int, char**): wrong combination of options";
  EXPECT_TRUE(contains(result.err, line)) << result.err;
  EXPECT_TRUE(contains(module_log(), line)) << module_log();
  // No configuration exists in this test, and trying to load one would log "Can't open config
  // file" and end with 2; the absence of such a line shows that the options are checked first.
  EXPECT_FALSE(contains(module_log(), "config file")) << module_log();
}

// The log file is named after the file the program was started as.
TEST_F(ModuleRun, LogFileIsNamedAfterTheExecutable) {
  const std::string directory = work_.path() + "/some/bin";
  boost::filesystem::create_directories(directory);
  const std::string program = directory + "/wm_probe";
  // The link's name differs from its target's, so a module that resolved the link would write to
  // the default log, which the last check requires to be absent.
  boost::filesystem::create_symlink(VK_WORKMAIL_MODULE_PATH, program);
  const auto result = run({"-1", "-2"}, program);
  EXPECT_EQ(result.exit_code, 14);
  const std::string log = e2e::read_file(root_ + "/log/wm_probe.log");
  EXPECT_TRUE(contains(log, "wm_probe[")) << log;
  EXPECT_TRUE(contains(log, "int main(int, char**): wrong combination of options")) << log;
  EXPECT_FALSE(boost::filesystem::exists(root_ + "/log/vu_zoreri_ro_zorazede.log"));
}

// A restore without a snapshot to plan from cannot go on: it must end as a failure.
TEST_F(ModuleRun, RestoreWithoutSnapshotFailsClearly) {
  auto server = start_service({});
  write_config_for(*server);
  const std::string tmp = work_.path() + "/task";
  boost::filesystem::create_directories(tmp);
  const auto result = run({"-r", "77", "-d", tmp, "--autonomous"});
  EXPECT_EQ(result.exit_code, 7) << result.out << result.err;
  EXPECT_TRUE(
      contains(result.err, "Exception occurred while preparing TSFD file list: meta info path is empty"))
      << result.err;
}

// Configuration files that the operations which load them refuse with exit code 2.
TEST_F(ModuleRun, RefusedConfigurationFiles) {
  const std::string prefix = "virtual bool TsModuleVkWorkmail::load_module_config(): ";
  const std::string valid = "bool TsModuleVkWorkmail::is_config_valid() const: ";
  const std::string path = root_ + "/etc/vu_zoreri_ro_zorazede.conf";
  // Three lines without threads_number, so a case that is to pass the check for missing keys must
  // add it.
  const std::string base = std::string("url localhost:1\ntoken ") + token + "\nmax_message_size 100\n";
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no file", "", prefix + "Can't open config file: " + path + ", error: No such file or directory"},
      {"duplicate token", "# first\n" + base + "\ntoken again\nthreads_number 1\n",
       prefix + "Config parsing error: token is duplicated at line: 6"},
      {"missing keys", "# nothing but a comment\n",
       valid +
           "<url> <token> <max_message_size> <threads_number> should be provided in the module config "
           "file: " +
           path},
      {"size too small", "max_message_size 0\n", prefix + "Max message size is too small: 0"},
      {"keepalive too small", base + "keepalive_time_ms 0\n", prefix + "Keepalive time is too small: 0"},
      {"threads too small", base + "threads_number -1\n", prefix + "Number of threads is too small: -1"},
      {"bad bounds", base + "threads_number 1\nleft_bound_of_emails m\nright_bound_of_emails m\n",
       valid + "incorrect bounds: \"(m-m)\" in the module config file: " + path},
      {"mistyped token line", base + "tokne " + token + "\n",
       prefix + "Unrecognized definition in the config file: 4, tokne ******"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that a case without text really runs with no file,
    // wherever it stands in the list; removing an absent file is no error.
    boost::filesystem::remove(path);
    if (!c.text.empty()) write_config(c.text);
    for (const char* operation : {"-t", "-l", "-L", "-c"}) {
      SCOPED_TRACE(operation);
      const auto result = run({operation});
      EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
      // Holds for -L and -c too: not even their heading is printed when the configuration is
      // refused.
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(contains(result.err, c.message)) << result.err;
      EXPECT_TRUE(contains(result.err, "Unable to load configuration from config file.")) << result.err;
    }
  }
}

}  // namespace
