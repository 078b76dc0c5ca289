// Restore planning: the plan of a restore run, the archive paths the agent fetches and the reading of
// the granular recovery list.
#include "vk_workmail_module/restore_planning.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "module_framework/json_files.h"
#include "module_framework/safe_values.h"
#include "restore_tree.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/catalogue.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/struct_archive.h"
#include "vk_workmail_module/deployment_scenarios.h"

namespace {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using vk_workmail::RestoreParameters;

// These four texts head log lines below. They are fixed strings, not derived from the functions
// they name, so a renamed function or a changed parameter leaves the log text as it was until the
// string is edited too.
const char* const full_signature =
    "std::__cxx11::list<std::__cxx11::basic_string<char> > "
    "get_file_list_full(const boost::filesystem::path&, const vk_workmail::RestoreParameters&)";
const char* const granular_signature =
    "std::__cxx11::list<std::__cxx11::basic_string<char> > "
    "get_file_list_granular(const boost::filesystem::path&, const boost::filesystem::path&, "
    "const vk_workmail::RestoreParameters&)";
const char* const users_signature =
    "void {anonymous}::add_users_for_granular_restore("
    "std::__cxx11::list<std::__cxx11::basic_string<char> >&, const ptree&, const "
    "vk_workmail::RestoreParameters&)";
const char* const letters_signature =
    "void {anonymous}::add_letters_for_granular_restore("
    "std::__cxx11::list<std::__cxx11::basic_string<char> >&, const ptree&, const "
    "vk_workmail::RestoreParameters&)";
// The info.type value a granular list must carry: the first for add_users_for_granular_restore,
// the second for add_letters_for_granular_restore. Each function refuses the other's type.
constexpr const char* list_of_email_users = "list_of_email_users";
constexpr const char* list_of_mailbox_messages = "list_of_mailbox_messages";

namespace names = vk_workmail::file_names;

using restore_planning::every_user_kind_chosen;
using restore_planning::kinds_of;
using restore_planning::user_data_kinds;
using restore_tree::archive_path;
using restore_tree::letter_path;
using restore_tree::user_path;
using restore_tree::user_record_path;

// The user record, then the chosen letters or the entries of every planned kind.
void add_user_entries(std::list<std::string>& paths, const std::string& email,
                      const restore_planning::RestorePlan& plan) {
  // The record is added even when no kind is planned or the letter list is empty, so a planned
  // user has at least this one path.
  paths.push_back(user_record_path(email));
  // Chosen letters take the place of the kinds: with letters l1 and l2 the user gets the record,
  // l1 and l2, and plan.kinds is not looked at.
  if (plan.letters) {
    for (const auto& letter : *plan.letters) paths.push_back(letter_path(email, letter));
    return;
  }
  for (const auto& kind : user_data_kinds) {
    // The table holds a pointer to the member of plan.kinds that guards its entries, so the
    // pairing of switch and entries is changed in user_data_kinds, not here.
    if (!(plan.kinds.*kind.planned)) continue;
    for (const char* entry : kind.entries) paths.push_back(user_path(email, entry));
  }
}

// E-mails and letter names become components of the archive paths and of the restore directory. False,
// with an Error line, for a value that cannot be one.
bool is_one_component(const std::string& value, const char* what, const char* signature) {
  if (modules_common::is_single_path_component(value)) return true;
  TsLog(TsLogLvl::Error) << signature << ": Refused " << what << " " << printable_text(quote(value))
                         << ": it must be one path component (not empty, not \".\" or \"..\", without \"/\" "
                         << "or control characters, at most " << modules_common::max_file_name_bytes
                         << " bytes)" << std::endl;
  return false;
}

// For values of the granular list, where one bad name ends the planning. plan_without_list calls
// is_one_component itself, since there a bad e-mail costs only that user.
void require_one_component(const std::string& value, const char* what, const char* signature) {
  if (!is_one_component(value, what, signature))
    throw std::runtime_error(std::string(what) + " is not one path component");
}

// A member given as text, number, true, false or null, other than the empty text.
bool is_plain_value(const ptree& node) {
  // The property tree gives "", {} and [] the same node, without children or text, so an empty
  // text cannot be told from an empty object and is not plain here. "x", 5 and null keep their
  // text and are plain.
  return node.empty() && !node.data().empty();
}

void skip_child(const std::string& name) {
  TsLog(TsLogLvl::Debug) << "Skip child " << printable_text(quote(name)) << std::endl;
}

// Never returns, so read_granular_list needs no branch after the call. The path and the cap are in
// the log line only, not in the exception text.
[[noreturn]] void too_large(const fs::path& file, const char* signature) {
  TsLog(TsLogLvl::Error) << signature << ": Entities description file " << file << " is larger than "
                         << restore_planning::max_granular_list_bytes << " bytes" << std::endl;
  throw std::runtime_error("file with entities is too large");
}

}  // namespace

namespace restore_planning {

// Gives the parsed list or throws. A failure to read the file writes one Error line headed by
// signature before its exception.
ptree read_granular_list(const fs::path& file, const char* signature) {
  // Read without waiting on a FIFO, only from a regular file, and only up to the size cap.
  const auto text = voduvuva_common::read_regular_file(file.string(), max_granular_list_bytes);
  if (!text) {
    const ts_status::Status& read = text.status();
    const bool opened = !read.failed_at(ts_status::Step::open);
    // Asked before the other cases because a path that is not a regular file gets its own log
    // line, although its exception text is that of a failed open.
    if (voduvuva_common::refused_as_not_regular(read)) {
      TsLog(TsLogLvl::Error) << signature << ": Entities description file " << file
                             << " is not a regular file" << std::endl;
      throw std::runtime_error("can't open file with entities");
    }
    if (read.code() == ts_status::Code::too_large) too_large(file, signature);
    if (!opened) {
      TsLog(TsLogLvl::Error) << signature << ": Can't open entities description file " << file
                             << ", errno: " << read.reason() << std::endl;
      throw std::runtime_error("can't open file with entities");
    }
    TsLog(TsLogLvl::Error) << signature << ": Can't read entities description file " << file
                           << ", errno: " << read.reason() << std::endl;
    throw std::runtime_error("can't read file with entities");
  }
  // The shared reader refuses a nesting that would exhaust the parser's stack.
  ptree tree;
  modules_common::read_json_text(*text, file.string(), tree);
  return tree;
}

// A missing info or type makes get_child throw, which ends the planning. A type that is present
// but unexpected is left to the callers, which compare the text.
std::string list_type(const ptree& tree) {
  return tree.get_child("info").get_child("type").get_value<std::string>();
}

std::optional<std::set<email::User>> read_users_list(const fs::path& meta_dir) {
  const fs::path users_list = names::users_list_file(meta_dir);
  boost::system::error_code ignored;
  std::set<email::User> users;
  // The empty optional stands for a missing and for an unreadable list alike. A list that was read
  // but names nobody gives an empty set, which plans no user instead of all of them. With an error
  // code passed, exists answers false rather than throwing.
  if (!fs::exists(users_list, ignored) || !modules_common::load_struct(users_list.string(), users))
    return std::nullopt;
  return users;
}

// Plans a run without a granular list. whole_users decides how archive_paths asks for the users:
// as one directory when every kind is chosen or no list could be read, otherwise user by user with
// the planned kinds. skipped_users may be null; it is counted up and not reset, so the caller sets
// its start value.
RestorePlan plan_without_list(const fs::path& meta_dir, const RestoreParameters& parameters,
                              std::size_t* skipped_users) {
  if (meta_dir.empty()) throw std::runtime_error("meta info path is empty");
  RestorePlan plan;
  if (parameters.restore_common_ab) plan.common_book = RestorePlan::CommonBook::before_users;
  plan.kinds = kinds_of(parameters);
  plan.whole_users = every_user_kind_chosen(parameters);
  // A missing list only warns; one that is there but cannot be read also gives its Error line.
  const auto users = read_users_list(meta_dir);
  if (!users) {
    if (plan.whole_users) {
      TsLog(TsLogLvl::Warning) << full_signature
                               << ": Users list not found: every user directory of the restored data is "
                                  "deployed"
                               << std::endl;
    } else {
      TsLog(TsLogLvl::Warning) << "Users list not found. Will restored all data" << std::endl;
      // Without e-mails no path of a single user can be built, so the whole directory is fetched
      // although some kinds are switched off. remove_switched_off_data is what takes those kinds
      // out of the restored tree.
      plan.whole_users = true;
    }
    return plan;
  }
  // The list holds every user that the backup queued, also one whose e-mail it could not store: that
  // user is not in the archive, the others are restored.
  plan.users.emplace();
  // The e-mails are collected even when whole_users is set: archive_paths then passes over them,
  // but selection_of still hands them on. A list with u1, u2 and ".." plans two users and raises
  // the counter by one.
  for (const auto& user : *users) {
    if (is_one_component(user.email, "e-mail of the users list", full_signature)) {
      plan.users->push_back(user.email);
    } else if (skipped_users != nullptr) {
      ++*skipped_users;
    }
  }
  return plan;
}

// Plans a run from a granular list. The scenario decides whether the list must hold users or the
// letters of one mailbox, and the add function called for it fills the plan or throws.
RestorePlan plan_from_list(const fs::path& granular_list, const fs::path& meta_dir,
                           const RestoreParameters& parameters) {
  if (meta_dir.empty()) throw std::runtime_error("meta info path is empty");
  RestorePlan plan;
  plan.kinds = kinds_of(parameters);
  const ptree tree = read_granular_list(granular_list, granular_signature);
  switch (parameters.scenario) {
    case vk_workmail::full_replacement:
    case vk_workmail::mailbox_replacement_original_user:
    case vk_workmail::mailbox_replacement_specified_user:
      add_users_for_granular_restore(plan, tree, parameters);
      break;
    case vk_workmail::mailbox_extension_specified_folder:
      add_letters_for_granular_restore(plan, tree, parameters);
      break;
    default:
      throw std::invalid_argument("unknown deployment scenario");
  }
  // The mailbox scenarios leave the common book out even when restore_common_ab is set.
  if (parameters.scenario == vk_workmail::full_replacement && parameters.restore_common_ab)
    plan.common_book = RestorePlan::CommonBook::after_users;
  return plan;
}

// Turns a plan into the paths to fetch, the domain directory first. For one user with letters l1
// and l2 and no common book it gives four paths: the domain directory, the user record, l1 and l2.
std::list<std::string> archive_paths(const RestorePlan& plan) {
  std::list<std::string> paths{archive_path(names::domain_directory)};
  if (plan.common_book == RestorePlan::CommonBook::before_users)
    paths.push_back(archive_path(names::contacts_directory));
  // whole_users goes before the single users, since the users directory already contains their
  // entries.
  if (plan.whole_users) {
    paths.push_back(archive_path(names::users_directory));
  } else if (plan.users) {
    for (const auto& email : *plan.users) add_user_entries(paths, email, plan);
  }
  if (plan.common_book == RestorePlan::CommonBook::after_users)
    paths.push_back(archive_path(names::contacts_directory));
  return paths;
}

vk_workmail::RestoreSelection selection_of(const RestorePlan& plan) {
  vk_workmail::RestoreSelection selection;
  // Copied as an optional, so a user list that is absent stays distinct from one that is present
  // and empty; the letters below keep the same difference.
  selection.users = plan.users;
  if (plan.letters) selection.letters.emplace(plan.letters->begin(), plan.letters->end());
  return selection;
}

}  // namespace restore_planning

std::list<std::string> get_file_list_full(const fs::path& meta_dir, const RestoreParameters& parameters,
                                          std::size_t* skipped_users) {
  return restore_planning::archive_paths(
      restore_planning::plan_without_list(meta_dir, parameters, skipped_users));
}

std::list<std::string> get_file_list_granular(const fs::path& granular_list, const fs::path& meta_dir,
                                              const RestoreParameters& parameters) {
  return restore_planning::archive_paths(
      restore_planning::plan_from_list(granular_list, meta_dir, parameters));
}

// Fills plan.users from the members with the key "user", which may repeat: the tree keeps equal
// keys as separate children. Other members, info among them, are skipped.
void add_users_for_granular_restore(restore_planning::RestorePlan& plan, const ptree& tree,
                                    const RestoreParameters& parameters) {
  const std::string type = restore_planning::list_type(tree);
  if (type != list_of_email_users) {
    TsLog(TsLogLvl::Error) << users_signature
                           << ": incorrect type of granular list: " << printable_text(quote(type))
                           << std::endl;
    throw std::runtime_error("incorrect type of granular list");
  }
  // Each user once, in list order.
  plan.users.emplace();
  std::set<std::string> listed;
  unsigned count = 0;
  for (const auto& [name, child] : tree) {
    if (name != "user" || is_plain_value(child)) {
      skip_child(name);
      continue;
    }
    // A user member without an email throws here and ends the planning; it is not skipped like a
    // plain value.
    const std::string email = child.get_child("email").get_value<std::string>();
    require_one_component(email, "e-mail", users_signature);
    // The set tells whether the e-mail is new and the vector keeps the order: u1, u2, u1 plans u1,
    // u2.
    if (listed.insert(email).second) plan.users->push_back(email);
    ++count;
  }
  // This scenario needs exactly one user entry. In the others an empty list passes and only gives
  // the Warning below.
  if (parameters.scenario == vk_workmail::mailbox_replacement_specified_user && count != 1) {
    TsLog(TsLogLvl::Error) << users_signature << ": Chosen scenario - "
                           << quote(deployment_scenario_to_string(parameters.scenario))
                           << ", but there was selected more then one user." << std::endl;
    throw std::runtime_error("was selected more then one user");
  }
  if (count == 0) {
    TsLog(TsLogLvl::Warning) << users_signature
                             << ": The granular recovery list names no user: no user is restored"
                             << std::endl;
  }
  TsLog(TsLogLvl::Info) << "Will be restored " << quote(std::to_string(count)) << " users" << std::endl;
}

// Plans one user, named by info.email, and takes the keys of the other top-level members as letter
// names; what those members hold is not read. With the members info, "l1": {} and "note": "x",
// only l1 is planned.
void add_letters_for_granular_restore(restore_planning::RestorePlan& plan, const ptree& tree,
                                      const RestoreParameters& parameters) {
  const std::string type = restore_planning::list_type(tree);
  if (type != list_of_mailbox_messages) {
    TsLog(TsLogLvl::Error) << letters_signature << ": Chosen scenario - "
                           << quote(deployment_scenario_to_string(parameters.scenario))
                           << ", but there was selected incorrect type: " << printable_text(quote(type))
                           << ". Expected types: " << quote(list_of_mailbox_messages) << std::endl;
    throw std::runtime_error("incorrect type of granular list");
  }
  const std::string email = tree.get_child("info").get_child("email").get_value<std::string>();
  require_one_component(email, "e-mail", letters_signature);
  plan.users = std::vector<std::string>{email};
  // Set even if no letter follows: add_user_entries then adds just the user record, whereas an
  // absent value would bring in the planned kinds.
  plan.letters.emplace();
  for (const auto& [name, child] : tree) {
    if (name == "info" || is_plain_value(child)) {
      skip_child(name);
      continue;
    }
    // The key ends up as a component of a letter path, so one such as "../x" ends the planning.
    require_one_component(name, "letter name", letters_signature);
    plan.letters->push_back(name);
  }
}
