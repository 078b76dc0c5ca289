// The restored data set against what was asked for and what the catalogues record, and the removal of
// switched-off data, before the deployment pushes anything.
#include "vk_workmail_module/restore_checks.h"

#include <boost/filesystem/operations.hpp>
#include <list>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module_framework/safe_values.h"
#include "restore_tree.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/struct_archive.h"
#include "vk_workmail_module/keys.h"
#include "vk_workmail_module/restore_parameters.h"
#include "vk_workmail_module/restore_planning.h"
#include "vk_workmail_module/user_data_kinds.h"

namespace restore_checks {

namespace {

namespace fs = boost::filesystem;
namespace names = vk_workmail::file_names;
using restore_planning::every_user_kind_chosen;
using restore_planning::user_data_kinds;
using restore_tree::archive_path;
using restore_tree::exists_as_entry;
using restore_tree::letter_path;
using restore_tree::remove_entry;
using restore_tree::user_path;
using restore_tree::user_record_path;
using vk_workmail::RestoreParameters;
using vk_workmail::entities::Entity;
using CatalogueUser = vk_workmail::entities::User;

const char* const deployment_signature = "virtual bool TsModuleVkWorkmail::deployment(const bool&)";
const char* const user_check_signature =
    "std::size_t restore_planning::check_user_against_catalogue(const boost::filesystem::path&, const "
    "boost::filesystem::path&, const string&, const vk_workmail::RestoreParameters&)";
const char* const book_check_signature =
    "std::size_t restore_planning::check_common_book_against_catalogue(const boost::filesystem::path&, const "
    "boost::filesystem::path&)";

// The most letters of one user named one by one as missing; the rest are counted in one line.
constexpr std::size_t max_named_letters = 100;

// Removes one entry of the data tree (a link itself, never its target).
void remove_switched_off(const fs::path& path) {
  if (remove_entry(path, "the switched-off data ") > 0)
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
  if (!parameters.restore_common_ab) remove_switched_off(names::contacts_directory(data_tree));
  if (users_complete) return;

  const fs::path users = names::users_directory(data_tree);
  if (!fs::is_directory(status_without_links(users))) return;
  for (const auto& entry : fs::directory_iterator(users)) {
    if (!fs::is_directory(status_without_links(entry.path()))) continue;
    for (const auto& kind : user_data_kinds) {
      if (parameters.*kind.chosen) continue;
      for (const char* name : kind.entries) remove_switched_off(entry.path() / name);
    }
  }
}

std::size_t check_deployment(const fs::path& restore_directory, const restore_chain::Chain& chain,
                             const restore_chain::Deployment& deployment, const fs::path& meta_dir,
                             const RestoreParameters& parameters) {
  // A user or a letter that was asked for and is not there fails: the restore is not complete.
  std::size_t findings = 0;
  for (const auto& entry : entries_not_restored(restore_directory, deployment.selection)) {
    TsLog(TsLogLvl::Error) << deployment_signature << ": The transfer agent did not restore " << quote(entry)
                           << ", it cannot be deployed" << std::endl;
    ++findings;
  }
  // As is what the backup recorded and the restored data does not hold.
  const fs::path data_tree = restore_directory / vk_workmail::keys::data_tree_name;
  for (const auto& [catalogue, users] : deployment.checks) {
    const auto backup_users = restore_planning::read_users_list(catalogue);
    if (!backup_users) continue;
    vk_workmail::RestoreSelection checked;
    checked.users = users;
    checked.letters = deployment.selection.letters;
    findings += check_against_catalogue(data_tree, catalogue, *backup_users, checked, parameters);
  }
  if (!chain.runs.empty() &&
      chain.runs.back().plan.common_book != restore_planning::RestorePlan::CommonBook::none)
    findings += check_common_book_against_catalogue(data_tree, meta_dir);
  return findings;
}

}  // namespace restore_checks
