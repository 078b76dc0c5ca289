// The restore parameters read from the module parameters, their log, and the rules of the deployment
// scenarios.
#include "vk_workmail_module/restore_parameters.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "vk_workmail_module/deployment_scenarios.h"
#include "vk_workmail_module/module.h"
#include "vk_workmail_module/user_data_kinds.h"

namespace {

using vk_workmail::RestoreParameters;

// The signature text that opens the Error lines of are_restore_parameters_correct itself.
// ScenarioRules compares whole lines, so this has to match the log down to the colon and the space
// at its end. Rejections by a scenario's own check open with that check's signature instead.
const std::string correct_prefix =
    "bool are_restore_parameters_correct(const boost::filesystem::path&, const "
    "vk_workmail::RestoreParameters&): ";

// Takes the text through a real module, so the tests cover the splitting into names and values as
// well as the reading of each value. A text holds name:value pairs joined by commas.
RestoreParameters read_from(const std::string& params) {
  TsModuleOptions options;
  options.operation = 10;  // restore
  options.module_params = params;
  TsModuleVkWorkmail module(options);
  // The parsing has to come first: get_restore_parameters takes its values from the module, which
  // until then has only the raw text in its options.
  module.parce_param_string();
  return get_restore_parameters(module);
}

// The five flags as a text, profiles first: "PMCAB" when all are on, a "-" for each one off.
std::string flags_of(const RestoreParameters& p) {
  std::string text;
  // Each flag has a fixed place in the text, on or off, and parameters() below reads the same
  // places back. A change of the order here has to be made there and in the expected texts of the
  // cases.
  text += p.restore_profiles ? 'P' : '-';
  text += p.restore_mailboxes ? 'M' : '-';
  text += p.restore_calendars ? 'C' : '-';
  text += p.restore_personal_ab ? 'A' : '-';
  text += p.restore_common_ab ? 'B' : '-';
  return text;
}

// Each row gives a parameter text and the whole record expected from it, so a value that leaks
// into another field fails the row as well.
TEST(RestoreParameters, ReadingFromModuleParameters) {
  struct Case {
    const char* params;
    const char* flags;
    vk_workmail::EDeploymentScenario scenario;
    const char* email;
    const char* catalog;
  };
  // A parameter that a row does not name keeps its default: every kind on, full_replacement and
  // empty texts. So "restore_profiles:false,restore_calendars:no" clears the first and the third
  // place of "PMCAB" and gives "-M-AB".
  const Case cases[] = {
      {"", "PMCAB", vk_workmail::full_replacement, "", ""},
      // Only yes-words are true; other words, numbers included, are false.
      {"restore_profiles:1", "-MCAB", vk_workmail::full_replacement, "", ""},
      {"restore_profiles:false,restore_calendars:no", "-M-AB", vk_workmail::full_replacement, "", ""},
      {"restore_mailboxes:N,restore_personal_ab:off,restore_common_ab:0", "P-C--",
       vk_workmail::full_replacement, "", ""},
      {"restore_profiles:YES,restore_mailboxes:T,restore_calendars:y,restore_personal_ab:True,restore_common_"
       "ab:t",
       "PMCAB", vk_workmail::full_replacement, "", ""},
      // An empty value keeps the default.
      {"restore_profiles:", "PMCAB", vk_workmail::full_replacement, "", ""},
      {"deployments_scenario:mailbox_replacement_original_user", "PMCAB",
       vk_workmail::mailbox_replacement_original_user, "", ""},
      {"deployments_scenario:mailbox_replacement_specified_user", "PMCAB",
       vk_workmail::mailbox_replacement_specified_user, "", ""},
      {"deployments_scenario:mailbox_extension_specified_folder", "PMCAB",
       vk_workmail::mailbox_extension_specified_folder, "", ""},
      // Names that are not one of the four read as full_replacement.
      {"deployments_scenario:mailbox_replacement", "PMCAB", vk_workmail::full_replacement, "", ""},
      {"deployments_scenario:Mailbox_replacement_original_user", "PMCAB", vk_workmail::full_replacement, "",
       ""},
      // The texts are taken unchanged: no trimming, a colon stays part of the value.
      {"another_user_email: Bob@example.test ,catalog_for_letters:Archive/2023:Q1", "PMCAB",
       vk_workmail::full_replacement, " Bob@example.test ", "Archive/2023:Q1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // The capture starts before the reading, so a line logged while the text is parsed is counted
    // too.
    test_support::LogCapture log;
    const RestoreParameters p = read_from(c.params);
    EXPECT_EQ(flags_of(p), c.flags);
    EXPECT_EQ(p.scenario, c.scenario);
    EXPECT_EQ(p.another_user_email, c.email);
    EXPECT_EQ(p.catalog_for_letters, c.catalog);
    // No row may log this warning, not even the empty text, where each value is a default.
    EXPECT_EQ(log.count("Warning", "Default restore and deploy parameters"), 0) << log.text();
  }
}

// The two conversions are inverse to each other for the four scenarios only. Outside them both
// have a fallback, and the fallbacks differ: a value becomes "unknown", a name becomes
// full_replacement.
TEST(RestoreParameters, ScenarioNames) {
  // The order is that of the enum's numbers, because the loop uses the number as the index:
  // names[2] has to be the name of the scenario with the value 2.
  const std::vector<std::string> names = {"full_replacement", "mailbox_replacement_original_user",
                                          "mailbox_replacement_specified_user",
                                          "mailbox_extension_specified_folder"};
  for (int value = 0; value < 4; ++value) {
    const auto scenario = static_cast<vk_workmail::EDeploymentScenario>(value);
    EXPECT_EQ(deployment_scenario_to_string(scenario), names[value]);
    EXPECT_EQ(string_to_deployment_scenario(names[value]), scenario);
  }
  // 4 is the first number past the last scenario. Its name does not lead back to it: "unknown" is
  // read as full_replacement, as the last line of this test checks.
  EXPECT_EQ(deployment_scenario_to_string(static_cast<vk_workmail::EDeploymentScenario>(4)), "unknown");
  EXPECT_EQ(string_to_deployment_scenario(""), vk_workmail::full_replacement);
  EXPECT_EQ(string_to_deployment_scenario("unknown"), vk_workmail::full_replacement);
}

// Sets two kinds off and leaves the others at their defaults, so both wordings of a kind's line
// appear, then fixes the text and the order of all lines.
TEST(RestoreParameters, LogOfTheRecord) {
  RestoreParameters p;
  p.restore_profiles = false;
  p.restore_personal_ab = false;
  p.scenario = vk_workmail::mailbox_replacement_specified_user;
  // The quote inside the value shows the escaping: the log puts values between quotes, so this one
  // has to come out as \" or the value would seem to end after bob.
  p.another_user_email = "bob\"@x.test";
  test_support::LogCapture log;
  print_restore_parameters(p);
  const std::vector<std::string> expected = {
      "Profiles will NOT be restored\n",
      "Mailboxes will be restored\n",
      "Calendars will be restored\n",
      "Personal address books will NOT be restored\n",
      "Common address books will be restored\n",
      "Deployment scenario: \"mailbox_replacement_specified_user\"\n",
      "Another user email: \"bob\\\"@x.test\"\n",
      "Catalog for letters deployment: \"\"\n",
  };
  const auto lines = log.raw_lines();
  // This has to be an ASSERT: the loop runs over the logged lines and uses the same index for the
  // expected ones, so with more lines than expected it would read past the end of that vector.
  ASSERT_EQ(lines.size(), expected.size()) << log.text();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The search starts at the bracket that closes what stands before the level, so the time of
    // the line does not matter. The line feed at the end of each expected text makes sure that
    // nothing follows it.
    EXPECT_NE(lines[i].find("] Info: " + expected[i]), std::string::npos) << lines[i];
  }
}

// A value with a control character never starts a log line of its own.
TEST(RestoreParameters, LogShowsControlCharactersEscaped) {
  RestoreParameters p;
  // The part after the line feed has the form of a complete log line with a time and a level.
  // Written raw, it would look like an Error that the program had logged.
  p.catalog_for_letters = "Inbox\n[2026-01-01 00:00:00] Error: forged";
  test_support::LogCapture log;
  print_restore_parameters(p);
  // The line feed has to appear as the four characters \x0A, with the rest of the value behind it
  // on the same Info line.
  EXPECT_EQ(
      log.count("Info", "Catalog for letters deployment: \"Inbox\\x0A[2026-01-01 00:00:00] Error: forged\""),
      1)
      << log.text();
  EXPECT_FALSE(log.contains("\n[2026-01-01")) << log.text();
}

// Every kind's switch is read from its row: "-e <its key>:no" switches off that kind and no other, in the
// parameters and in the plan made from them, and its Info line alone says NOT.
TEST(RestoreParameters, EachKindsSwitchTurnsOffThatKindAlone) {
  using restore_planning::user_data_kinds;
  // Both loops have to take the rows by reference. The checks tell the switched-off kind from the
  // others by comparing the addresses of the rows, and copies would have addresses of their own.
  for (const auto& kind : user_data_kinds) {
    const std::string key = kind.restore_switch.key;
    SCOPED_TRACE(key);
    const RestoreParameters p = read_from(key + ":no");
    const restore_planning::UserKinds planned = restore_planning::kinds_of(p);
    for (const auto& other : user_data_kinds) {
      // chosen and planned are pointers to members, so a row itself says which field of the
      // parameters and which field of the plan belong to its kind. With the row of the outer loop
      // the expected value is false, with the other rows true.
      EXPECT_EQ(p.*other.chosen, &other != &kind) << other.key;
      EXPECT_EQ(planned.*other.planned, &other != &kind) << other.key;
    }
    // The common address book has no row in user_data_kinds, so the inner loop does not reach its
    // flag and it is checked here.
    EXPECT_TRUE(p.restore_common_ab);
    test_support::LogCapture log;
    print_restore_parameters(p);
    // A count of exactly one shows that the switched-off kind is reported and that no other kind,
    // the common book included, is reported with it.
    EXPECT_EQ(log.count("Info", " will NOT be restored"), 1) << log.text();
  }
}

// The smallest granular recovery lists of the two types. The "type" inside "info" is what the
// scenario rules compare. In the list of letters the user's address stands in "info", beside the
// type, and the letters are keys of their own.
constexpr const char* users_list =
    R"({"info": {"type": "list_of_email_users"}, "user": {"email": "a@x.test"}})";
constexpr const char* letters_list =
    R"({"info": {"type": "list_of_mailbox_messages", "email": "a@x.test"}, "1.eml": {}})";

// Flags as in flags_of.
RestoreParameters parameters(const char* flags, vk_workmail::EDeploymentScenario scenario,
                             const char* email = "", const char* catalog = "") {
  // The flags are read by place, so the text needs all five characters. Anything but "-" switches
  // a kind on: "-MC--" gives mailboxes and calendars alone.
  const std::string f(flags);
  RestoreParameters p;
  p.restore_profiles = f[0] != '-';
  p.restore_mailboxes = f[1] != '-';
  p.restore_calendars = f[2] != '-';
  p.restore_personal_ab = f[3] != '-';
  p.restore_common_ab = f[4] != '-';
  p.scenario = scenario;
  p.another_user_email = email;
  p.catalog_for_letters = catalog;
  return p;
}

// Each case checks one set of parameters against one list and expects either acceptance without an
// Error line or a refusal with exactly one. The expected lines are put together from the signature
// of the check that refuses and a shared ending that names the broken rule.
TEST(RestoreParameters, ScenarioRules) {
  using namespace vk_workmail;
  const std::string full =
      "bool {anonymous}::check_full_replacement_parameters(const string&, const "
      "vk_workmail::RestoreParameters&): Chosen scenario - \"full_replacement\"";
  const std::string original =
      "bool {anonymous}::check_parameters_for_mailbox_replacement_original_user(const "
      "string&, const vk_workmail::RestoreParameters&): Chosen scenario - "
      "\"mailbox_replacement_original_user\"";
  const std::string specified =
      "bool {anonymous}::check_parameters_for_mailbox_replacement_specified_user(const "
      "string&, const vk_workmail::RestoreParameters&): Chosen scenario - "
      "\"mailbox_replacement_specified_user\"";
  // The function's name ends in specified_user while the scenario's name ends in specified_folder.
  // The expected lines need both as they stand.
  const std::string extension =
      "bool {anonymous}::check_parameters_for_mailbox_extension_specified_user(const "
      "string&, const vk_workmail::RestoreParameters&): Chosen scenario - "
      "\"mailbox_extension_specified_folder\"";
  // Without a list, are_restore_parameters_correct refuses a destination itself, so the same
  // wording as in the check of full_replacement follows a different signature.
  const std::string without = correct_prefix + "Chosen scenario - \"full_replacement\"";
  const std::string not_only = ", but was selected not only 'restore_mailboxes' parameter";
  const std::string no_mailboxes = ", but parameter 'restore_mailboxes' was not selected";
  const std::string catalog_given = ", but catalog for restore is not empty";
  const std::string email_given = ", but destination user email was also specified";
  const std::string no_email = ", but destination user email was not specified";
  // The refused value follows in quotes, so each case adds its own. "Archive/2023" passes;
  // "/Archive", "Archive/" and "Archive//2023" each contain an empty name.
  const std::string wrong_folder =
      "The value of the module parameter 'catalog_for_letters' must be folder names "
      "joined by single slashes, without empty, \".\" or \"..\" names: ";
  struct Case {
    const char* name;
    const char* list;  // content of the granular recovery list; nullptr: no -g
    RestoreParameters p;
    std::string error;  // the whole Error line without its line feed; empty: accepted
  };
  // Each refused row breaks a single rule, so its expected line does not depend on the order in
  // which the rules are checked. A new row that broke two would tie the test to that order.
  const Case cases[] = {
      // Without a granular recovery list only full_replacement, with any flags and no destination, passes.
      {"no list, defaults", nullptr, parameters("PMCAB", full_replacement), ""},
      {"no list, some kinds", nullptr, parameters("-M--B", full_replacement), ""},
      {"no list, scenario needs a list", nullptr, parameters("-M---", mailbox_replacement_original_user),
       correct_prefix +
           "The selected scenario \"mailbox_replacement_original_user\" cannot be used without a "
           "granular recovery list. Scenario \"full_replacement\" is expected "},
      {"no list, catalog", nullptr, parameters("PMCAB", full_replacement, "", "Inbox"),
       without + catalog_given},
      {"no list, email", nullptr, parameters("PMCAB", full_replacement, "b@x.test"), without + email_given},
      // full_replacement with a list.
      {"full, users", users_list, parameters("PMCAB", full_replacement), ""},
      {"full, letters", letters_list, parameters("PMCAB", full_replacement),
       full + ", but there was selected incorrect type: \"list_of_mailbox_messages\". Expected type: "
              "\"list_of_email_users\""},
      {"full, email", users_list, parameters("PMCAB", full_replacement, "b@x.test"), full + email_given},
      {"full, catalog", users_list, parameters("PMCAB", full_replacement, "", "Inbox"), full + catalog_given},
      // Mailboxes into the same users: the other four kinds must be switched off explicitly.
      {"original, mailboxes only", users_list, parameters("-M---", mailbox_replacement_original_user), ""},
      {"original, defaults", users_list, parameters("PMCAB", mailbox_replacement_original_user),
       original + not_only},
      {"original, nothing", users_list, parameters("-----", mailbox_replacement_original_user),
       original + no_mailboxes},
      {"original, email", users_list, parameters("-M---", mailbox_replacement_original_user, "b@x.test"),
       original + email_given},
      {"original, letters", letters_list, parameters("-M---", mailbox_replacement_original_user),
       original + ", but there was selected incorrect type: \"list_of_mailbox_messages\". Expected type: "
                  "\"list_of_email_users\""},
      // A mailbox into another user.
      {"specified, valid", users_list, parameters("-M---", mailbox_replacement_specified_user, "b@x.test"),
       ""},
      {"specified, no email", users_list, parameters("-M---", mailbox_replacement_specified_user),
       specified + no_email},
      {"specified, calendars too", users_list,
       parameters("-MC--", mailbox_replacement_specified_user, "b@x.test"), specified + not_only},
      {"specified, catalog", users_list,
       parameters("-M---", mailbox_replacement_specified_user, "b@x.test", "Inbox"),
       specified + catalog_given},
      {"specified, letters", letters_list,
       parameters("-M---", mailbox_replacement_specified_user, "b@x.test"),
       specified +
           ", but there was selected incorrect data type: \"list_of_mailbox_messages\". Expected type: "
           "\"list_of_email_users\""},
      // Letters into a folder of another user.
      {"extension, valid", letters_list,
       parameters("-M---", mailbox_extension_specified_folder, "b@x.test", "Archive/2023"), ""},
      {"extension, users", users_list,
       parameters("-M---", mailbox_extension_specified_folder, "b@x.test", "Archive"),
       extension + ", but there was selected incorrect type: \"list_of_email_users\". Expected types: "
                   "\"list_of_mailbox_messages\""},
      {"extension, no catalog", letters_list,
       parameters("-M---", mailbox_extension_specified_folder, "b@x.test"),
       extension + ", but catalog for restore was not specified"},
      {"extension, no email", letters_list,
       parameters("-M---", mailbox_extension_specified_folder, "", "Archive"), extension + no_email},
      {"extension, no mailboxes", letters_list,
       parameters("-----", mailbox_extension_specified_folder, "b@x.test", "Archive"),
       extension + no_mailboxes},
      {"unknown scenario", users_list, parameters("-M---", static_cast<EDeploymentScenario>(9)),
       correct_prefix + "Unknown scenario: \"unknown\""},
      // Destination values that would reach the service's requests malformed.
      {"email with a line feed", letters_list,
       parameters("-M---", mailbox_extension_specified_folder, "b@x.test\nc@x.test", "Archive"),
       correct_prefix + "The value of the module parameter 'another_user_email' holds a control character: "
                        "\"b@x.test\\x0Ac@x.test\""},
      {"catalog with a tab", letters_list,
       parameters("-M---", mailbox_extension_specified_folder, "b@x.test", "Ar\tchive"),
       correct_prefix + "The value of the module parameter 'catalog_for_letters' holds a control character: "
                        "\"Ar\\x09chive\""},
      {"catalog with an empty name", letters_list,
       parameters("-M---", mailbox_extension_specified_folder, "b@x.test", "Archive//2023"),
       correct_prefix + wrong_folder + "\"Archive//2023\""},
      {"catalog from the root", letters_list,
       parameters("-M---", mailbox_extension_specified_folder, "b@x.test", "/Archive"),
       correct_prefix + wrong_folder + "\"/Archive\""},
      {"catalog ending in a slash", letters_list,
       parameters("-M---", mailbox_extension_specified_folder, "b@x.test", "Archive/"),
       correct_prefix + wrong_folder + "\"Archive/\""},
      {"catalog with a parent name", letters_list,
       parameters("-M---", mailbox_extension_specified_folder, "b@x.test", "Archive/../Inbox"),
       correct_prefix + wrong_folder + "\"Archive/../Inbox\""},
      {"catalog with a dot name", letters_list,
       parameters("-M---", mailbox_extension_specified_folder, "b@x.test", "."),
       correct_prefix + wrong_folder + "\".\""},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty for the cases without a list: an empty path is how the check is told that no
    // granular recovery list was given.
    boost::filesystem::path list;
    if (c.list != nullptr) {
      list = dir / "entities.json";
      // The stream is a temporary, so the file is written out and closed at the end of this
      // statement, before the check opens it. Truncating removes the list of the case before,
      // which has the same name.
      std::ofstream(list, std::ios::trunc) << c.list;
    }
    test_support::LogCapture log;
    EXPECT_EQ(are_restore_parameters_correct(list, c.p), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(log.count("Error", ""), 0) << log.text();
    } else {
      // An empty text matches every Error line. This count rules out a second message beside the
      // expected one, and the next compares the whole line up to its line feed.
      EXPECT_EQ(log.count("Error", ""), 1) << log.text();
      EXPECT_EQ(log.count("Error", "Error: " + c.error + "\n"), 1) << log.text();
    }
  }
}

// A list that cannot be used ends in an exception, not in a return of false. A caller therefore
// has to handle two kinds of failure: refused parameters and an unreadable list.
TEST(RestoreParameters, UnreadableGranularListThrows) {
  test_support::TempDir dir;
  const auto missing = dir / "missing.json";
  // The defaults pass when there is no list, so the parameters give no reason of their own for a
  // failure here.
  const RestoreParameters p;
  {
    test_support::LogCapture log;
    try {
      are_restore_parameters_correct(missing, p);
      // Reached only if the call returns. Without it the test would accept a missing file as long
      // as the Error line was logged.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "can't open file with entities");
    }
    // The reason in the line is the system's text for a file that does not exist, so errno has to
    // reach the log unchanged by calls made after the failed opening.
    EXPECT_EQ(log.count("Error", correct_prefix + "Can't open entities description file \"" + missing +
                                     "\", errno: No such file or directory\n"),
              1)
        << log.text();
  }
  // Three ways for a file that opens to be unusable: it is not JSON, it has no "info", or its
  // "info" has no "type".
  for (const char* text :
       {"not json", R"({"user": {"email": "a@x.test"}})", R"({"info": {"email": "a@x.test"}})"}) {
    SCOPED_TRACE(text);
    const auto list = dir / "bad.json";
    std::ofstream(list, std::ios::trunc) << text;
    // The type and the text of the exception are left open here, unlike for the missing file; what
    // counts is that the call does not return a verdict.
    EXPECT_ANY_THROW(are_restore_parameters_correct(list, p));
  }
}

}  // namespace
