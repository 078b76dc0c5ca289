// The client check (-t), the domain listing (-l, -L) against the stand-in service, and the version
// check of the service's API.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "test_support/tls_support.h"
#include "vk_workmail_module/module.h"

namespace {

using test_support::start_service;
using test_support::target_of;

const std::string check_prefix = "virtual int TsModuleVkWorkmail::check_client(const bool&): ";

// A module whose configuration points at the target, with extra configuration lines.
std::unique_ptr<TsModuleVkWorkmail> module_for(const std::string& target, const std::string& extra = "") {
  {
    // The block closes the stream, so the text is on disk before load_module_config() reads the
    // file. Each call replaces the file, so a test that needs other options builds another module.
    std::ofstream out(TsModuleVkWorkmail::config_file_path(), std::ios::trunc);
    out << "url " << target << "\ntoken test-token\nmax_message_size 4194304\nthreads_number 1\n" << extra;
  }
  auto module = std::make_unique<TsModuleVkWorkmail>(TsModuleOptions{});
  EXPECT_TRUE(module->load_module_config());
  return module;
}

TEST(VersionTest, Table) {
  struct Case {
    const char* version;
    bool incompatible;
    const char* patch_warning;  // the patch named in the warning, or nullptr for none
  };
  // Major and minor must be 3 and 12; another patch number is accepted with a warning. A missing
  // patch reads as 0, so 3.12 warns about "0". Text after the patch digits is passed over, as in
  // 3.12.1-rc, and the separators need not be dots, as 3-12-1 shows. Text without a major and
  // minor number is incompatible.
  const Case cases[] = {
      {"3.12.1", false, nullptr},    {"3.12.7", false, "7"},    {"3.12", false, "0"},
      {"3.12.1-rc", false, nullptr}, {"3.13.0", true, nullptr}, {"4.12.1", true, nullptr},
      {"", true, nullptr},           {"abc", true, nullptr},    {"3-12-1", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    test_support::LogCapture log;
    EXPECT_EQ(is_incompatible_version(c.version), c.incompatible);
    if (c.patch_warning != nullptr) {
      EXPECT_EQ(log.count("Warning", std::string("Unexpected patch version VK WorkMail API: \"") +
                                         c.patch_warning + "\" expected path version: \"1\"\n"),
                1)
          << log.text();
    } else {
      // Incompatible rows log nothing here either: the error about them is written by
      // check_client(), as ClientCheck shows.
      EXPECT_TRUE(log.raw_lines().empty()) << log.text();
    }
  }
}

// One row of the check: what the service reports, whether the configuration allows incompatible
// versions, and the result and log line to expect. name becomes part of the test's name, for which
// GoogleTest wants letters, digits and underscores.
struct CheckCase {
  const char* name;
  const char* version;
  bool switch_on;
  int result;
  const char* level;  // level of the expected line, or nullptr for no line
  std::string line;
};

class ClientCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ClientCheck, ResultAndReport) {
  const CheckCase& c = GetParam();
  fake_workmail::Settings settings;
  settings.version = c.version;
  settings.commit_hash = "c0ffee1";
  settings.protocol_version = "7";
  auto server = start_service({}, settings);
  auto module =
      module_for(target_of(*server), c.switch_on ? "allow_work_with_incompatible_versions yes\n" : "");
  // Opened after the module is built, so lines logged while the configuration loads are not
  // counted; the row with the expected version needs the log to be empty.
  test_support::LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(module->check_client(true), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("Module version: 2.7.0\nVK WorkMail API version: \"") + c.version +
                "\"\ncommit_hash: \"c0ffee1\"\nprotocol_version: \"7\"\n");
  if (c.level != nullptr) {
    EXPECT_EQ(log.count(c.level, c.line), 1) << log.text();
  } else {
    EXPECT_TRUE(log.raw_lines().empty()) << log.text();
  }
  // The token is in the module's configuration, and none of these outcomes may bring it into the
  // log.
  EXPECT_FALSE(log.contains("test-token"));
}

// Result 0 covers a matching version, a different patch and an incompatible version that the
// configuration allows; 2 is an incompatible one without that leave. An empty version counts as
// incompatible too, and its expected line can stop after the quotes because log.count() accepts a
// part of a line.
INSTANTIATE_TEST_SUITE_P(
    Versions, ClientCheck,
    ::testing::Values(
        CheckCase{"expected", "3.12.1", false, 0, nullptr, ""},
        CheckCase{"other_patch", "3.12.7", false, 0, "Warning",
                  "Unexpected patch version VK WorkMail API: \"7\" expected path version: \"1\""},
        CheckCase{
            "other_minor", "3.13.0", false, 2, "Error",
            check_prefix + "incompatible VkWorkmail API version: \"3.13.0\", expected version: \"3.12.1\""},
        CheckCase{"other_minor_allowed", "3.13.0", true, 0, "Warning",
                  check_prefix +
                      "Config option \"allow_work_with_incompatible_versions\" is enabled, will try to "
                      "work with incompatible VkWorkmail API version: \"3.13.0\""},
        CheckCase{"empty", "", false, 2, "Error",
                  check_prefix + "incompatible VkWorkmail API version: \"\""}),
    [](const ::testing::TestParamInfo<CheckCase>& param_info) { return std::string(param_info.param.name); });

TEST(ClientCheckFailure, QuietCheckPrintsNothing) {
  auto server = start_service({});
  auto module = module_for(target_of(*server));
  testing::internal::CaptureStdout();
  EXPECT_EQ(module->check_client(false), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ClientCheckFailure, StoppedServiceGives12) {
  auto server = start_service({});
  const std::string target = target_of(*server);
  server->stop();
  auto module = module_for(target);
  test_support::LogCapture log;
  testing::internal::CaptureStdout();
  // 12 marks a check that could not be made, apart from 2 for a version that was read and refused.
  // Nothing is printed, because there is no version to report.
  EXPECT_EQ(module->check_client(true), 12);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log.count("Error", check_prefix + "Client check failed: version requesting failed"), 1)
      << log.text();
}

TEST(ClientCheckFailure, UntrustedCertificateGives12) {
  auto server = start_service({}, {}, false);
  auto module = module_for(target_of(*server));
  test_support::LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(module->check_client(true), 12);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.count("Error", check_prefix + "Client check failed: version requesting failed"), 1)
      << log.text();
  // The empty request log shows that the client broke off at the certificate, before its version
  // request reached the service.
  EXPECT_TRUE(server->request_log("BackupMailbox/GetVersion").empty());
}

TEST(DomainListing, LinesCarryTheConfiguredBounds) {
  struct Case {
    const char* name;
    std::string config;
    std::string expected;
  };
  // A side without a bound is written as ..., and a domain gets no brackets when neither bound is
  // set. This is the form a backup resource takes, whose bounds must equal the configured ones.
  // The domains come in the order they were given to the service, b.test before a.test, not
  // sorted.
  const Case cases[] = {
      {"no bounds", "", "b.test\na.test\n"},
      {"both bounds", "left_bound_of_emails a\nright_bound_of_emails m\n", "b.test (a-m)\na.test (a-m)\n"},
      {"right bound only", "right_bound_of_emails m\n", "b.test (...-m)\na.test (...-m)\n"},
      {"left bound only", "left_bound_of_emails a\n", "b.test (a-...)\na.test (a-...)\n"},
  };
  auto server = start_service(test_support::state_with_domains({"b.test", "a.test"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto module = module_for(target_of(*server), c.config);
    testing::internal::CaptureStdout();
    EXPECT_EQ(module->list_all_resources(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

TEST(DomainListing, HeadersFirst) {
  auto server = start_service(test_support::state_with_domains({"a.test"}));
  auto module = module_for(target_of(*server));
  testing::internal::CaptureStdout();
  EXPECT_EQ(module->list_all_resources_with_headers(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Domain\na.test\n");
}

TEST(DomainListing, NoDomains) {
  auto server = start_service({});
  auto module = module_for(target_of(*server));
  // Both calls share one capture: the plain listing prints nothing for an empty service, the other
  // prints its header, and both return 0, so having no domains is not an error.
  testing::internal::CaptureStdout();
  EXPECT_EQ(module->list_all_resources(), 0);
  EXPECT_EQ(module->list_all_resources_with_headers(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Domain\n");
}

TEST(DomainListing, FailureGives12AndPrintsNothing) {
  auto server = start_service(test_support::state_with_domains({"a.test", "b.test"}));
  fake_workmail::FaultKnob fault;
  fault.method = "BackupMailbox/Domains";
  fault.action = fake_workmail::FaultAction::status_after;
  fault.k = 1;
  server->add_fault(fault);
  auto module = module_for(target_of(*server));
  test_support::LogCapture log;
  testing::internal::CaptureStdout();
  // No line comes out though the service has two domains: a listing cut short must not look like a
  // complete one, so output has to wait until the stream has ended well.
  EXPECT_EQ(module->list_all_resources(), 12);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log.count("Error",
                      "virtual int TsModuleVkWorkmail::list_all_resources(): Exception occurred while "
                      "getting domains list: Domains streams failed"),
            1)
      << log.text();
}

TEST(DomainListing, StoppedServiceGives12) {
  auto server = start_service({});
  const std::string target = target_of(*server);
  server->stop();
  auto module = module_for(target);
  testing::internal::CaptureStdout();
  EXPECT_EQ(module->list_all_resources(), 12);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Each line is one resource for the client daemon; a name with a line break would forge a second one.
TEST(DomainListing, NameWithAControlCharacterIsNotListed) {
  // The bad name stands between two good ones to show that it alone is dropped: the others are
  // listed, the result stays 0 and one error is logged.
  auto server =
      start_service(test_support::state_with_domains({"a.test", "evil.test\nforged.test", "b.test"}));
  auto module = module_for(target_of(*server));
  test_support::LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(module->list_all_resources(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a.test\nb.test\n");
  EXPECT_EQ(log.count("Error", "a domain name that holds a control character is not listed"), 1);
}

}  // namespace
