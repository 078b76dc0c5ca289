// Restore planning: the archive paths of a restore, the reading of the granular recovery list and the
// removal of switched-off data before the deployment.
#include "vk_workmail_module/restore_planning.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "module_framework/json_files.h"
#include "module_framework/safe_values.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/catalogue.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/struct_archive.h"
#include "vk_workmail_module/keys.h"
#include "vk_workmail_module/restore_parameters.h"

namespace {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using vk_workmail::RestoreParameters;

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
const char* const user_check_signature =
    "std::size_t restore_planning::check_user_against_catalogue(const boost::filesystem::path&, const "
    "boost::filesystem::path&, const string&, const vk_workmail::RestoreParameters&)";
const char* const book_check_signature =
    "std::size_t restore_planning::check_common_book_against_catalogue(const boost::filesystem::path&, const "
    "boost::filesystem::path&)";

constexpr const char* list_of_email_users = "list_of_email_users";
constexpr const char* list_of_mailbox_messages = "list_of_mailbox_messages";

namespace names = vk_workmail::file_names;

using vk_workmail::entities::Entity;
using CatalogueUser = vk_workmail::entities::User;

// The kinds of a user's data, in the order of the restore list, with the entries of the user directory
// that hold them, the name in log lines and the record of the user's status that tells their backup.
// The mailbox's letters are listed one by one in the catalogue.
struct UserDataKind {
  bool RestoreParameters::*chosen;
  bool restore_planning::UserKinds::*planned;
  std::vector<const char*> entries;
  const char* name;
  const Entity& (*record)(const CatalogueUser&);
  bool letters = false;
};

const UserDataKind user_data_kinds[] = {
    {&RestoreParameters::restore_profiles,
     &restore_planning::UserKinds::profile,
     {names::profile_file_name},
     "profile",
     [](const CatalogueUser& user) -> const Entity& { return user.profile; }},
    {&RestoreParameters::restore_personal_ab,
     &restore_planning::UserKinds::personal_book,
     {names::personal_book_file_name},
     "personal address book",
     [](const CatalogueUser& user) -> const Entity& { return user.address_book; }},
    {&RestoreParameters::restore_calendars,
     &restore_planning::UserKinds::calendars,
     {names::calendars_directory_name},
     "calendars",
     [](const CatalogueUser& user) -> const Entity& { return user.calendars; }},
    {&RestoreParameters::restore_mailboxes,
     &restore_planning::UserKinds::mailbox,
     {names::letters_directory_name, names::xindex_db_directory_name},
     "mailbox",
     [](const CatalogueUser& user) -> const Entity& { return user.mailbox; },
     true},
};

// The most letters of one user named one by one as missing; the rest are counted in one line.
constexpr std::size_t max_named_letters = 100;

bool every_user_kind_chosen(const RestoreParameters& parameters) {
  for (const auto& kind : user_data_kinds) {
    if (!(parameters.*kind.chosen)) return false;
  }
  return true;
}

// Archive paths are the paths that the handlers write (file_names.h) below the name of the data tree
// in the archive.
fs::path archive_root() {
  return vk_workmail::keys::data_tree_name;
}

// The archive path of an entry at the top of the data tree (domain_directory, contacts_directory,
// users_directory of file_names.h).
std::string archive_path(fs::path (*entry)(const fs::path& root)) {
  return entry(archive_root()).string();
}

fs::path archive_user_directory(const std::string& email) {
  return names::user_directory(archive_root(), email);
}

std::string user_path(const std::string& email, const char* entry) {
  return (archive_user_directory(email) / entry).string();
}

std::string user_record_path(const std::string& email) {
  return names::user_record_file(archive_user_directory(email)).string();
}

std::string letter_path(const std::string& email, const std::string& letter) {
  return names::letter_file(names::letters_directory(archive_user_directory(email)), letter).string();
}

restore_planning::UserKinds kinds_of(const RestoreParameters& parameters) {
  restore_planning::UserKinds kinds;
  for (const auto& kind : user_data_kinds) kinds.*kind.planned = parameters.*kind.chosen;
  return kinds;
}

// The user record, then the chosen letters or the entries of every planned kind.
void add_user_entries(std::list<std::string>& paths, const std::string& email,
                      const restore_planning::RestorePlan& plan) {
  paths.push_back(user_record_path(email));
  if (plan.letters) {
    for (const auto& letter : *plan.letters) paths.push_back(letter_path(email, letter));
    return;
  }
  for (const auto& kind : user_data_kinds) {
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

void require_one_component(const std::string& value, const char* what, const char* signature) {
  if (!is_one_component(value, what, signature))
    throw std::runtime_error(std::string(what) + " is not one path component");
}

bool exists_as_entry(const fs::path& path) {
  boost::system::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// A member given as text, number, true, false or null, other than the empty text.
bool is_plain_value(const ptree& node) {
  return node.empty() && !node.data().empty();
}

void skip_child(const std::string& name) {
  TsLog(TsLogLvl::Debug) << "Skip child " << printable_text(quote(name)) << std::endl;
}

[[noreturn]] void too_large(const fs::path& file, const char* signature) {
  TsLog(TsLogLvl::Error) << signature << ": Entities description file " << file << " is larger than "
                         << restore_planning::max_granular_list_bytes << " bytes" << std::endl;
  throw std::runtime_error("file with entities is too large");
}

// Removes one entry of the data tree (a link itself, never its target).
void remove_entry(const fs::path& path) {
  boost::system::error_code error;
  const auto removed = fs::remove_all(path, error);
  if (error) {
    throw std::runtime_error("cannot remove the switched-off data " + quote(path.string()) + ": " +
                             error.message());
  }
  if (removed > 0)
    TsLog(TsLogLvl::Debug) << "Switched off by the restore parameters, not deployed: " << path << std::endl;
}

// The status of path itself; a link is refused where the removal would have to look into it.
fs::file_status status_without_links(const fs::path& path) {
  boost::system::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && status.type() != fs::file_not_found) {
    throw std::runtime_error("cannot examine " + quote(path.string()) + ": " + error.message());
  }
  if (fs::is_symlink(status)) {
    throw std::runtime_error("the restored data holds a symbolic link: " + quote(path.string()));
  }
  return status;
}

bool backed_up_once(const Entity& entity) {
  return entity.state == vk_workmail::entities::success || entity.state == vk_workmail::entities::failure;
}

// A failed backup of `what`: a first one leaves nothing to restore; after an earlier success the
// archives of the earlier runs hold it as it was then.
std::size_t report_failed(const char* signature, const std::string& what, const Entity& entity) {
  const bool earlier = entity.state == vk_workmail::entities::failure;
  TsLog(TsLogLvl::Warning) << signature << ": The catalogue of the backup records the backup of " << what
                           << " as failed (" << printable_text(entity.error_message) << ")"
                           << (earlier ? ": its changes since the previous backup may be missing"
                                       : ", it cannot be restored")
                           << std::endl;
  return 1;
}

std::size_t report_absent(const char* signature, const std::string& what, const std::string& entry) {
  TsLog(TsLogLvl::Error) << signature << ": The catalogue of the backup records " << what
                         << " as backed up, but the restored data does not hold " << quote(entry)
                         << std::endl;
  return 1;
}

// The letters that the catalogue lists for the user: the letter list and the mailbox record (each run of
// a chain carries the letters of the earlier runs forward). False when the letter list is there and
// cannot be read (load_struct says why).
bool catalogued_letters(const fs::path& meta_dir, const std::string& email, const CatalogueUser& record,
                        std::set<std::string>& uidls) {
  for (const auto& letter : record.mailbox.letters) uidls.insert(letter.uidl);
  const fs::path file = names::catalogue_user_file(meta_dir, names::catalogue_messages_directory_name, email);
  if (!exists_as_entry(file)) return true;
  std::list<email::Message> messages;
  if (!modules_common::load_struct(file.string(), messages)) return false;
  for (const auto& message : messages) uidls.insert(message.uidl);
  return true;
}

// Every letter that the catalogue lists for the user is a file of the restored letters directory.
std::size_t check_letters(const fs::path& user_directory, const fs::path& meta_dir, const std::string& email,
                          const CatalogueUser& record) {
  std::set<std::string> uidls;
  std::size_t findings = catalogued_letters(meta_dir, email, record, uidls) ? 0 : 1;
  if (uidls.empty()) return findings;
  const fs::path letters = names::letters_directory(user_directory);
  const std::string who = quote(email);
  // A missing directory is one finding; for a mailbox backed up once it has been named already.
  if (!exists_as_entry(letters)) {
    if (backed_up_once(record.mailbox)) return findings;
    return findings + report_absent(user_check_signature, "the letters of " + who,
                                    user_path(email, names::letters_directory_name));
  }
  std::size_t missing = 0;
  for (const auto& uidl : uidls) {
    // A letter's name is one file name of the letters directory; the catalogue holds no other.
    if (!modules_common::is_single_path_component(uidl, 0)) {
      TsLog(TsLogLvl::Error) << user_check_signature << ": The catalogue of the backup lists the letter "
                             << printable_text(quote(uidl)) << " of " << who
                             << ", which cannot be a file name" << std::endl;
      ++findings;
      continue;
    }
    if (exists_as_entry(names::letter_file(letters, uidl))) continue;
    if (++missing <= max_named_letters)
      report_absent(user_check_signature, "the letter " + quote(uidl) + " of " + who,
                    letter_path(email, uidl));
  }
  if (missing > max_named_letters) {
    TsLog(TsLogLvl::Error) << user_check_signature << ": " << missing - max_named_letters
                           << " more letters of " << who
                           << " that the catalogue of the backup records are not in the restored data"
                           << std::endl;
  }
  return findings + missing;
}

}  // namespace

namespace restore_planning {

ptree read_granular_list(const fs::path& file, const char* signature) {
  // Read without waiting on a FIFO, only from a regular file, and only up to the size cap.
  const auto text = voduvuva_common::read_regular_file(file.string(), max_granular_list_bytes);
  if (!text) {
    const ts_status::Status& read = text.status();
    const bool opened = !read.failed_at(ts_status::Step::open);
    if (voduvuva_common::refused_as_not_regular(read)) {
      TsLog(TsLogLvl::Error) << signature << ": Entities description file " << file
                             << " is not a regular file" << std::endl;
      throw std::runtime_error("can't open file with entities");
    }
    if (opened && read.error_number() == EFBIG) too_large(file, signature);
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

std::string list_type(const ptree& tree) {
  return tree.get_child("info").get_child("type").get_value<std::string>();
}

std::optional<std::set<email::User>> read_users_list(const fs::path& meta_dir) {
  const fs::path users_list = names::users_list_file(meta_dir);
  boost::system::error_code ignored;
  std::set<email::User> users;
  if (!fs::exists(users_list, ignored) || !modules_common::load_struct(users_list.string(), users))
    return std::nullopt;
  return users;
}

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
      plan.whole_users = true;
    }
    return plan;
  }
  // The list holds every user that the backup queued, also one whose e-mail it could not store: that
  // user is not in the archive, the others are restored.
  plan.users.emplace();
  for (const auto& user : *users) {
    if (is_one_component(user.email, "e-mail of the users list", full_signature)) {
      plan.users->push_back(user.email);
    } else if (skipped_users != nullptr) {
      ++*skipped_users;
    }
  }
  return plan;
}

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
  if (parameters.scenario == vk_workmail::full_replacement && parameters.restore_common_ab)
    plan.common_book = RestorePlan::CommonBook::after_users;
  return plan;
}

std::list<std::string> archive_paths(const RestorePlan& plan) {
  std::list<std::string> paths{archive_path(names::domain_directory)};
  if (plan.common_book == RestorePlan::CommonBook::before_users)
    paths.push_back(archive_path(names::contacts_directory));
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
  selection.users = plan.users;
  if (plan.letters) selection.letters.emplace(plan.letters->begin(), plan.letters->end());
  return selection;
}

std::size_t check_user_against_catalogue(const fs::path& data_tree, const fs::path& meta_dir,
                                         const std::string& email, const RestoreParameters& parameters) {
  const fs::path record_file = names::user_status_file(meta_dir, email);
  if (!exists_as_entry(record_file)) {
    TsLog(TsLogLvl::Warning) << user_check_signature
                             << ": The catalogue of the backup holds no status record "
                             << "of the user " << quote(email)
                             << ": the backup of the user failed, it cannot be restored" << std::endl;
    return 1;
  }
  CatalogueUser record;
  if (!modules_common::load_struct(record_file.string(), record)) return 1;  // load_struct has said why
  const fs::path user_directory = names::user_directory(data_tree, email);
  // A user that the agent did not bring back is named by entries_not_restored.
  if (!exists_as_entry(names::user_record_file(user_directory))) return 0;
  std::size_t findings = 0;
  const std::string who = quote(email);
  for (const auto& kind : user_data_kinds) {
    if (!(parameters.*kind.chosen)) continue;
    const Entity& entity = kind.record(record);
    const std::string what = "the " + std::string(kind.name) + " of " + who;
    if (entity.state == vk_workmail::entities::failure ||
        entity.state == vk_workmail::entities::first_failure)
      findings += report_failed(user_check_signature, what, entity);
    // What one run backed up, the restored data of the chain holds.
    if (backed_up_once(entity)) {
      for (const char* name : kind.entries) {
        if (!exists_as_entry(user_directory / name))
          findings += report_absent(user_check_signature, what, user_path(email, name));
      }
    }
    if (kind.letters) findings += check_letters(user_directory, meta_dir, email, record);
  }
  return findings;
}

std::size_t check_against_catalogue(const fs::path& data_tree, const fs::path& meta_dir,
                                    const std::set<email::User>& backup_users,
                                    const vk_workmail::RestoreSelection& selection,
                                    const RestoreParameters& parameters) {
  // Chosen letters are looked for one by one (entries_not_restored), not by the mailbox's record.
  if (!selection.users || parameters.scenario == vk_workmail::mailbox_extension_specified_folder) return 0;
  std::size_t findings = 0;
  for (const auto& email : *selection.users) {
    if (backup_users.count(email::User{email, {}}) == 0) continue;  // not of this backup
    findings += check_user_against_catalogue(data_tree, meta_dir, email, parameters);
  }
  return findings;
}

std::size_t check_common_book_against_catalogue(const fs::path& data_tree, const fs::path& meta_dir) {
  const fs::path record_file = names::common_address_book_file(meta_dir);
  if (!exists_as_entry(record_file)) return 0;  // a backup that kept no record of the book
  vk_workmail::entities::CommonAddressBook record;
  if (!modules_common::load_struct(record_file.string(), record)) return 1;  // load_struct has said why
  const char* const what = "the common address book";
  std::size_t findings = 0;
  if (record.state == vk_workmail::entities::failure || record.state == vk_workmail::entities::first_failure)
    findings += report_failed(book_check_signature, what, record);
  if (backed_up_once(record) && !exists_as_entry(names::contacts_directory(data_tree)))
    findings += report_absent(book_check_signature, what, archive_path(names::contacts_directory));
  return findings;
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
    const std::string email = child.get_child("email").get_value<std::string>();
    require_one_component(email, "e-mail", users_signature);
    if (listed.insert(email).second) plan.users->push_back(email);
    ++count;
  }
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
  plan.letters.emplace();
  for (const auto& [name, child] : tree) {
    if (name == "info" || is_plain_value(child)) {
      skip_child(name);
      continue;
    }
    require_one_component(name, "letter name", letters_signature);
    plan.letters->push_back(name);
  }
}

std::vector<std::string> entries_not_restored(const fs::path& restore_directory,
                                              const vk_workmail::RestoreSelection& selection) {
  std::vector<std::string> missing;
  if (!selection.users) return missing;
  const auto check = [&](const std::string& path) {
    if (!exists_as_entry(restore_directory / path)) missing.push_back(path);
  };
  for (const auto& email : *selection.users) {
    check(user_record_path(email));
    if (!selection.letters) continue;
    for (const auto& letter : *selection.letters) check(letter_path(email, letter));
  }
  return missing;
}

void remove_switched_off_data(const fs::path& data_tree, const RestoreParameters& parameters) {
  const bool users_complete = every_user_kind_chosen(parameters);
  if (users_complete && parameters.restore_common_ab) return;
  if (!fs::is_directory(status_without_links(data_tree))) return;
  if (!parameters.restore_common_ab) remove_entry(names::contacts_directory(data_tree));
  if (users_complete) return;

  const fs::path users = names::users_directory(data_tree);
  if (!fs::is_directory(status_without_links(users))) return;
  for (const auto& entry : fs::directory_iterator(users)) {
    if (!fs::is_directory(status_without_links(entry.path()))) continue;
    for (const auto& kind : user_data_kinds) {
      if (parameters.*kind.chosen) continue;
      for (const char* name : kind.entries) remove_entry(entry.path() / name);
    }
  }
}
