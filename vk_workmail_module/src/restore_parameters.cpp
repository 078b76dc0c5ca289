// Restore parameters: the reading from the module parameters, the restore options printed for the user
// interface (-o), the log of the chosen parameters and the rules of the four deployment scenarios.
#include "vk_workmail_module/restore_parameters.h"

#include <cstddef>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "module_framework/safe_values.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/mailbox.h"
#include "vk_workmail_module/deployment_scenarios.h"
#include "vk_workmail_module/keys.h"
#include "vk_workmail_module/module.h"
#include "vk_workmail_module/restore_planning.h"
#include "vk_workmail_module/user_data_kinds.h"

namespace {

namespace keys = vk_workmail::keys;
using vk_workmail::RestoreParameters;

// The log prefix for checks that belong to no single granular scenario: the destination values, a
// restore without a list and an unknown scenario. It is also handed to read_granular_list. The
// granular checks pass prefixes of their own.
const char* const correct_signature =
    "bool are_restore_parameters_correct(const boost::filesystem::path&, const "
    "vk_workmail::RestoreParameters&)";

// The words of the common address book's switch. It is no kind of a user's data and has no row: its
// switch comes after those of the kinds.
constexpr const char* common_books_words = "common address books";

// Each restore switch in the order of the Info lines and the offered options: the kinds' from their
// rows of user_data_kinds[], in the places of their switches, then the common address book's. visit
// takes the switch's key, its words and the flag of the parameters it sets.
template <typename Visit>
void for_each_restore_switch(Visit visit) {
  // The loop counts switch places, not table rows, because the order of the rows need not be that
  // of the switches. Walking user_data_kinds directly could reorder the Info lines and the offered
  // options.
  for (std::size_t place = 0; place < std::size(restore_planning::user_data_kinds); ++place) {
    const auto& kind = restore_planning::kind_at_switch_place(place);
    visit(kind.restore_switch.key, kind.restore_switch.words, kind.chosen);
  }
  visit(keys::restore_common_ab, common_books_words, &RestoreParameters::restore_common_ab);
}

// These words are compared exactly with the type read from the granular list. Three scenarios
// expect a list of users; only the extension of a specified folder expects a list of messages.
constexpr const char* list_of_email_users = "list_of_email_users";
constexpr const char* list_of_mailbox_messages = "list_of_mailbox_messages";

// The rules of one scenario: each test logs its refusal as one Error line and answers false.
class ScenarioCheck {
 public:
  // Nothing is copied: the signature and the parameters must outlive the object. The callers pass
  // string literals or a constant, and parameters that outlast their local check.
  ScenarioCheck(const char* signature, const RestoreParameters& parameters)
      : signature_(signature), parameters_(parameters) {}

  // The pieces incorrect and label let scenarios keep different wordings, such as "incorrect type"
  // or "incorrect data type". The found type comes from the list file, so it goes through
  // printable_text before it is logged; the expected one is a constant and is only quoted.
  bool type_is(const std::string& type, const char* expected, const char* incorrect,
               const char* label) const {
    return type == expected || refuse(std::string(", but there was selected ") + incorrect + ": " +
                                      printable_text(quote(type)) + label + quote(expected));
  }
  bool only_mailboxes() const {
    // The common address book has no row in user_data_kinds, so the loop below would miss it; its
    // flag is the starting value instead. With restore_mailboxes and restore_common_ab both on,
    // the test refuses even if every other kind is off.
    bool others = parameters_.restore_common_ab;
    for (const auto& kind : restore_planning::user_data_kinds) {
      if (!kind.letters && parameters_.*kind.chosen) others = true;
    }
    return !others || refuse(", but was selected not only 'restore_mailboxes' parameter");
  }
  bool mailboxes() const {
    // only_mailboxes() passes when every switch is off, since it looks only for other data. This
    // test closes that gap, so the mailbox scenarios need both.
    return parameters_.restore_mailboxes || refuse(", but parameter 'restore_mailboxes' was not selected");
  }
  bool no_catalog() const {
    return parameters_.catalog_for_letters.empty() || refuse(", but catalog for restore is not empty");
  }
  bool catalog() const {
    return !parameters_.catalog_for_letters.empty() || refuse(", but catalog for restore was not specified");
  }
  bool no_email() const {
    return parameters_.another_user_email.empty() ||
           refuse(", but destination user email was also specified");
  }
  bool email() const {
    return !parameters_.another_user_email.empty() ||
           refuse(", but destination user email was not specified");
  }

 private:
  // The result is false on every call, which lets a test be written as "condition || refuse(...)":
  // the line is logged only when the condition fails, and the whole expression is then false.
  bool refuse(const std::string& reason) const {
    TsLog(TsLogLvl::Error) << signature_ << ": Chosen scenario - "
                           << quote(deployment_scenario_to_string(parameters_.scenario)) << reason
                           << std::endl;
    return false;
  }

  const char* signature_;
  const RestoreParameters& parameters_;
};

// The restore switches are not examined here, so any combination of them is accepted. The && chain
// stops at the first refusal, so a wrong type together with a filled catalog logs only the type.
bool check_full_replacement_parameters(const std::string& type, const RestoreParameters& parameters) {
  const ScenarioCheck check(
      "bool {anonymous}::check_full_replacement_parameters(const string&, const "
      "vk_workmail::RestoreParameters&)",
      parameters);
  return check.type_is(type, list_of_email_users, "incorrect type", ". Expected type: ") &&
         check.no_catalog() && check.no_email();
}

// The letters go back to their own users, so neither a destination e-mail nor a folder may be
// given. Either one, if filled, refuses the restore rather than being ignored.
bool check_parameters_for_mailbox_replacement_original_user(const std::string& type,
                                                            const RestoreParameters& parameters) {
  const ScenarioCheck check(
      "bool {anonymous}::check_parameters_for_mailbox_replacement_original_user(const string&, const "
      "vk_workmail::RestoreParameters&)",
      parameters);
  return check.type_is(type, list_of_email_users, "incorrect type", ". Expected type: ") &&
         check.only_mailboxes() && check.mailboxes() && check.no_catalog() && check.no_email();
}

bool check_parameters_for_mailbox_replacement_specified_user(const std::string& type,
                                                             const RestoreParameters& parameters) {
  const ScenarioCheck check(
      "bool {anonymous}::check_parameters_for_mailbox_replacement_specified_user(const string&, const "
      "vk_workmail::RestoreParameters&)",
      parameters);
  // The order of the tests decides which refusal is reported. With an empty e-mail and a filled
  // catalog, only the missing e-mail is logged, and the catalog is reported on the next attempt.
  return check.type_is(type, list_of_email_users, "incorrect data type", ". Expected type: ") &&
         check.only_mailboxes() && check.mailboxes() && check.email() && check.no_catalog();
}

// The one scenario that needs both a folder and a destination e-mail; the presence of each is
// tested here, while their form has already been tested by are_destination_values_safe.
bool check_parameters_for_mailbox_extension_specified_user(const std::string& type,
                                                           const RestoreParameters& parameters) {
  const ScenarioCheck check(
      "bool {anonymous}::check_parameters_for_mailbox_extension_specified_user(const string&, const "
      "vk_workmail::RestoreParameters&)",
      parameters);
  return check.type_is(type, list_of_mailbox_messages, "incorrect type", ". Expected types: ") &&
         check.only_mailboxes() && check.mailboxes() && check.catalog() && check.email();
}

// The destination e-mail and folder path travel in requests to the service; refused when they hold a
// control character, and the folder path also when it is not folder names joined by single slashes.
bool are_destination_values_safe(const RestoreParameters& parameters) {
  // The problem text is logged as it is, so a caller quoting a value that may hold control
  // characters must pass it through printable_text first.
  const auto refuse = [](const char* key, const std::string& problem) {
    TsLog(TsLogLvl::Error) << correct_signature << ": The value of the module parameter '" << key << "' "
                           << problem << std::endl;
    return false;
  };
  const std::string control_character = "holds a control character: ";
  if (modules_common::has_control_character(parameters.another_user_email)) {
    return refuse(keys::another_user_email,
                  control_character + printable_text(quote(parameters.another_user_email)));
  }
  // An empty path is accepted by this function, because whether a folder is needed depends on the
  // scenario and is settled later by catalog() or no_catalog().
  const std::string& catalog = parameters.catalog_for_letters;
  if (modules_common::has_control_character(catalog)) {
    return refuse(keys::catalog_for_letters, control_character + printable_text(quote(catalog)));
  }
  // Without control characters, what is left of the folder-path rule are the empty, "." and ".." names.
  if (catalog.empty() || vk_workmail::is_folder_path(catalog)) return true;
  // A path such as "a//b" ends here because of the empty name between its slashes. The value is
  // quoted without printable_text because control characters were ruled out above.
  return refuse(keys::catalog_for_letters,
                "must be folder names joined by single slashes, without empty, \".\" or \"..\" names: " +
                    quote(catalog));
}

// Without a list there is no type to test and no choice of users or messages, so only full
// replacement is possible. Its folder and e-mail rules are the same as with a list.
bool check_without_granular_list(const RestoreParameters& parameters) {
  const std::string name = quote(deployment_scenario_to_string(parameters.scenario));
  if (parameters.scenario != vk_workmail::full_replacement) {
    TsLog(TsLogLvl::Error) << correct_signature << ": The selected scenario " << name
                           << " cannot be used without a granular recovery list."
                           << " Scenario " << quote("full_replacement") << " is expected " << std::endl;
    return false;
  }
  const ScenarioCheck check(correct_signature, parameters);
  return check.no_catalog() && check.no_email();
}

// The "type" of the granular recovery list's "info"; throws when the file cannot be read.
std::string granular_list_type(const boost::filesystem::path& granular_list) {
  // The list is read here just for its type; the planning is given the path and not this result.
  return restore_planning::list_type(restore_planning::read_granular_list(granular_list, correct_signature));
}

}  // namespace

// A parameter that is not set keeps the default of RestoreParameters. The call in plan_restore
// stands before its try block, so parse errors are handled here.
vk_workmail::RestoreParameters get_restore_parameters(const TsModuleVkWorkmail& module) {
  RestoreParameters parameters;
  try {
    for_each_restore_switch([&](const char* key, const char*, bool RestoreParameters::*flag) {
      // The flag is passed by reference through the member pointer, so the value is written
      // straight into parameters.
      read_bool_parameter(module, key, parameters.*flag);
    });
    std::string value;
    if (module.get_special_parameter(keys::deployments_scenario, value)) {
      parameters.scenario = string_to_deployment_scenario(value);
    }
    // The string is shared by the three reads and cleared between them, so that no read starts
    // with the text of the previous parameter.
    value.clear();
    if (module.get_special_parameter(keys::another_user_email, value)) parameters.another_user_email = value;
    value.clear();
    if (module.get_special_parameter(keys::catalog_for_letters, value))
      parameters.catalog_for_letters = value;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Warning) << "Default restore and deploy parameters will be used due to the parse error: "
                             << e.what() << std::endl;
    // A fresh object is returned, not the partly filled one: if the switches were read but the
    // scenario failed to parse, the switches also return to their defaults.
    return RestoreParameters();
  }
  return parameters;
}

// The flag must be initialised by the caller, as it is left alone when the key is absent. A value
// that is present replaces it either way, so one not recognised as true turns off a switch that is
// on by default.
void read_bool_parameter(const TsModuleVkWorkmail& module, const std::string& key, bool& flag) {
  std::string value;
  if (module.get_special_parameter(key, value)) flag = voduvuva_common::is_true_string(value);
}

void print_restore_parameters(const vk_workmail::RestoreParameters& parameters) {
  for_each_restore_switch([&](const char*, const char* words, bool RestoreParameters::*flag) {
    std::string what = words;
    // Only an ASCII lower-case first letter is changed, without regard to locale: "common address
    // books" becomes "Common address books". The work is done on a copy because the same words are
    // used in mid-sentence by the printed options.
    if (!what.empty() && what[0] >= 'a' && what[0] <= 'z') what[0] = static_cast<char>(what[0] - 'a' + 'A');
    TsLog(TsLogLvl::Info) << what << " will " << (parameters.*flag ? "" : "NOT ") << "be restored"
                          << std::endl;
  });
  TsLog(TsLogLvl::Info) << "Deployment scenario: "
                        << quote(deployment_scenario_to_string(parameters.scenario)) << std::endl;
  // plan_restore logs the parameters before it checks them, so these texts may still hold control
  // characters; printable_text must stay.
  TsLog(TsLogLvl::Info) << "Another user email: " << printable_text(quote(parameters.another_user_email))
                        << std::endl;
  TsLog(TsLogLvl::Info) << "Catalog for letters deployment: "
                        << printable_text(quote(parameters.catalog_for_letters)) << std::endl;
}

bool are_restore_parameters_correct(const boost::filesystem::path& granular_list,
                                    const vk_workmail::RestoreParameters& parameters) {
  // The destination values are tested first, whatever the scenario, so a malformed value is
  // refused even where the scenario does not use it, and before the list file is opened.
  if (!are_destination_values_safe(parameters)) return false;
  if (granular_list.empty()) return check_without_granular_list(parameters);
  // An exception from reading the list is not caught here; plan_restore catches it and fails the
  // hook.
  const std::string type = granular_list_type(granular_list);
  // Every listed scenario returns from its case. A value outside the four falls through to the
  // error below and is refused.
  switch (parameters.scenario) {
    case vk_workmail::full_replacement:
      return check_full_replacement_parameters(type, parameters);
    case vk_workmail::mailbox_replacement_original_user:
      return check_parameters_for_mailbox_replacement_original_user(type, parameters);
    case vk_workmail::mailbox_replacement_specified_user:
      return check_parameters_for_mailbox_replacement_specified_user(type, parameters);
    case vk_workmail::mailbox_extension_specified_folder:
      return check_parameters_for_mailbox_extension_specified_user(type, parameters);
  }
  TsLog(TsLogLvl::Error) << correct_signature << ": Unknown scenario: "
                         << quote(deployment_scenario_to_string(parameters.scenario)) << std::endl;
  return false;
}

void TsModuleVkWorkmail::print_restore_options() {
  struct Option {
    const char* name;
    std::string type_piece;
    std::string description;
  };
  // The names are joined with the separator before each one but the first, so two names A and B
  // give "A##SEP##B", with none at either end.
  std::string scenarios;
  for (const auto& entry : deployment_scenario_names) {
    if (!scenarios.empty()) scenarios += "##SEP##";
    scenarios += entry.name;
  }
  // The order of this vector is the order of the output: threads, restore switches, scenario, then
  // the two destination values.
  std::vector<Option> options = {
      {keys::set_threads_number,
       ": bool :false:", "If enabled value of the 'threads_number' option will be used at restore:\n"},
      {keys::threads_number, ": integer ::", "Number of threads for uploading data to VK WorkMail:\n"},
  };
  // The offered defaults are taken from a default-constructed object, the same source
  // get_restore_parameters starts from, so what is shown matches what an unset switch means.
  const RestoreParameters defaults;
  for_each_restore_switch([&](const char* key, const char* words, bool RestoreParameters::*flag) {
    options.push_back({key, std::string(": bool :") + (defaults.*flag ? "true" : "false") + ":",
                       std::string("Invoke this option to restore ") + words + ":\n"});
  });
  options.push_back({keys::deployments_scenario, ": name :" + scenarios + ":",
                     "This option defines deployment scenario:\n"});
  options.push_back({keys::another_user_email, ": text ::", "For granular deployment scenarios:\n"});
  options.push_back({keys::catalog_for_letters, ": text ::", "For granular deployment scenarios:\n"});
  for (const auto& option : options) std::cout << option.name << option.type_piece << option.description;
  // The options end in plain newlines, which need not flush the stream, so the whole output is
  // pushed out once here.
  std::cout.flush();
}
