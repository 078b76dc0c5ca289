// The restored data set against what was asked for and what the catalogues record, beside the
// deployment's pushes (the reading of the catalogues is catalogue_copy's, the removal of switched-off
// data before the pushes restore_removal.cpp's).
#include "vk_workmail_module/restore_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "catalogue_copy.h"
#include "module_framework/safe_values.h"
#include "module_framework/signal_handling.h"
#include "restore_tree.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_resources.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail_module/keys.h"
#include "vk_workmail_module/restore_planning.h"
#include "vk_workmail_module/user_data_kinds.h"

namespace restore_checks {

namespace {

namespace fs = boost::filesystem;
namespace names = vk_workmail::file_names;
using catalogue_copy::listed_names;
using catalogue_copy::read_record;
using catalogue_copy::Reading;
using catalogue_copy::recorded_users;
using catalogue_copy::unreadable_line;
using restore_chain::CatalogueDirectory;
using restore_chain::Finding;
using restore_chain::RecordedRun;
using restore_planning::user_data_kinds;
using restore_tree::archive_path;
using restore_tree::exists_as_entry;
using restore_tree::letter_path;
using restore_tree::OwnEntry;
using restore_tree::user_path;
using restore_tree::user_record_path;
using restore_tree::what_stands;
using vk_workmail::RestoreParameters;
using vk_workmail::entities::Entity;
using CatalogueUser = vk_workmail::entities::User;

const char* const deployment_signature = "virtual bool TsModuleVkWorkmail::deployment(const bool&)";
const char* const user_check_signature =
    "std::size_t restore_checks::check_user_against_catalogue(const boost::filesystem::path&, const "
    "restore_chain::CatalogueDirectory&, const std::string&, const restore_planning::UserKinds&, Findings&)";
const char* const book_check_signature =
    "std::size_t restore_checks::check_common_book_against_catalogue(const boost::filesystem::path&, const "
    "restore_chain::CatalogueDirectory&, Findings&)";
const char* const recorded_run_signature =
    "restore_checks::Findings restore_checks::check_recorded_run(const boost::filesystem::path&, const "
    "restore_chain::CatalogueDirectory&, const restore_chain::RecordedRun&)";

// The most letters of one user, and contacts of the common book, named one by one as missing; the rest
// are counted in one line.
constexpr std::size_t max_named_letters = 100;
constexpr std::size_t max_named_contacts = 100;

// The common address book in the lines and, by this name, in the findings a record keeps.
const char* const common_book_what = "the common address book";
const char* const common_book_key = "common_book";

// The check of a deployment is given up once a termination of the module has begun (the framework's
// mark, which the pushes' cancellation follows): the termination waits for the deployment, and so for
// the check beside it. What it would still have found is not known, so it ends in this exception, never
// in a count of findings.
struct GivenUp : std::runtime_error {
  GivenUp()
      : std::runtime_error(
            "the check of the restored data against the catalogues is given up, its findings are not logged: "
            "the module is being terminated") {}
};
void give_up_if_terminating() {
  if (termination_in_progress()) throw GivenUp();
}

bool backed_up_once(const Entity& entity) {
  return entity.state == vk_workmail::entities::success || entity.state == vk_workmail::entities::failure;
}

// What the backup of the catalogue fetched itself: recorded as a success at its end, and started then
// (a record found unchanged is recorded as a success too, and keeps the start of the backup that fetched
// it).
bool fetched_in_backup(const Entity& entity) {
  return entity.state == vk_workmail::entities::success && entity.last_time != 0 &&
         entity.start_time == entity.last_time;
}

bool failed(const Entity& entity) {
  return entity.state == vk_workmail::entities::failure ||
         entity.state == vk_workmail::entities::first_failure;
}

Finding error_line(const std::string& line, const std::string& kind = std::string()) {
  return Finding{true, line, kind};
}
Finding warning_line(const std::string& line, const std::string& kind = std::string()) {
  return Finding{false, line, kind};
}

// A failed backup of `what`: a first one leaves nothing to restore; after an earlier success the
// archives of the earlier runs hold it as it was then.
Finding failed_line(const char* signature, const std::string& what, const Entity& entity,
                    const std::string& kind) {
  const bool earlier = entity.state == vk_workmail::entities::failure;
  return warning_line(
      std::string(signature) + ": The catalogue of the backup records the backup of " + what +
          " as failed (" + printable_text(entity.error_message) + ")" +
          (earlier ? ": its changes since the previous backup may be missing" : ", it cannot be restored"),
      kind);
}

Finding absent_line(const char* signature, const std::string& what, const std::string& entry,
                    const std::string& kind) {
  return error_line(std::string(signature) + ": The catalogue of the backup records " + what +
                        " as backed up, but the restored data does not hold " + quote(entry),
                    kind);
}

// The line of what a run's archive did not bring of what its catalogue records as backed up then.
Finding not_brought_line(const BackupFacts& backup, const std::string& what, const std::string& entry,
                         const std::string& kind) {
  return error_line(std::string(recorded_run_signature) + ": The catalogue of the " +
                        restore_chain::describe(backup) + " records " + what +
                        " as backed up in that backup, but its archive did not bring " + quote(entry) +
                        ": what that backup holds of it is not restored",
                    kind);
}

// Each entry of `kind` that the restored user directory lacks, as an Error line (`line` of what and
// the entry); gives their number.
template <class Line>
std::size_t check_entries(const fs::path& user_directory, const std::string& email,
                          const restore_planning::UserDataKind& kind, Findings& findings, Line line) {
  std::size_t found = 0;
  for (const char* name : kind.entries) {
    if (exists_as_entry(user_directory / name)) continue;
    findings.push_back(
        line("the " + std::string(kind.name) + " of " + quote(email), user_path(email, name), kind.key));
    ++found;
  }
  return found;
}
std::size_t check_entries(const fs::path& user_directory, const std::string& email,
                          const restore_planning::UserDataKind& kind, Findings& findings) {
  return check_entries(user_directory, email, kind, findings,
                       [](const std::string& what, const std::string& entry, const std::string& key) {
                         return absent_line(user_check_signature, what, entry, key);
                       });
}

// The common address book's directory, which the restored data tree must hold when the book was backed
// up once; gives the number of findings.
std::size_t check_book_directory(const fs::path& data_tree, const Entity& record, Findings& findings) {
  if (!backed_up_once(record) || exists_as_entry(names::contacts_directory(data_tree))) return 0;
  findings.push_back(absent_line(book_check_signature, common_book_what,
                                 archive_path(names::contacts_directory), common_book_key));
  return 1;
}

// The names of the entries of a directory of the data tree whose own type (a link not followed) `is`
// takes; none when no directory stands there.
template <class Is>
std::vector<std::string> entries_of_type(const fs::path& directory, Is is) {
  boost::system::error_code error;
  if (!fs::is_directory(fs::symlink_status(directory, error))) return {};
  return listed_names(directory, directory, [&is](const fs::directory_entry& entry) {
    boost::system::error_code ignored;
    return is(fs::symlink_status(entry.path(), ignored));
  });
}

// The entries of a directory, each with its own type (the S_IFMT bits; a link is not followed), in name
// order.
using TypedEntries = std::vector<std::pair<std::string, unsigned>>;

// The entries of the directory `relative` of the data tree with their types, from one listing of the
// directory opened as the tree's own: the types come from the listing, and an entry is looked at by
// itself (without following it) only where the file system gives no type. Unset when nothing is there;
// empty when what stands there is not a directory of the tree's own, which holds none of them. A listing
// that fails throws.
std::optional<TypedEntries> typed_entries(const fs::path& data_tree, const fs::path& relative) {
  auto directory = OwnEntry::open(data_tree, relative, OwnEntry::Type::directory);
  if (!directory && ts_status::is_not_found(directory.status())) return std::nullopt;
  if (!directory) return TypedEntries();
  const std::string shown = quote((data_tree / relative).string());
  const auto failed = [&shown](int error) {
    return std::runtime_error("cannot list " + shown + ": " + voduvuva_common::strerror_string(error));
  };
  // The very directory opened, its descriptor the listing's.
  const int descriptor = directory->release();
  const auto closer = [](DIR* listing) { ::closedir(listing); };
  const std::unique_ptr<DIR, decltype(closer)> listing(::fdopendir(descriptor), closer);
  if (!listing) {
    const int error = errno;
    ::close(descriptor);
    throw failed(error);
  }
  TypedEntries entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) throw failed(errno);
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // The type that the listing gives, in the bits of a mode.
    unsigned type = entry->d_type == DT_UNKNOWN ? 0u : static_cast<unsigned>(DTTOIF(entry->d_type));
    if (type == 0) {
      struct stat status {};
      if (::fstatat(::dirfd(listing.get()), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        throw failed(errno);
      }
      type = status.st_mode & S_IFMT;
    }
    entries.emplace_back(name, type);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The names of the entries of a user's restored letters directory, of any type (a link in a letter's
// place is the walk's to refuse), in name order, from one listing of the directory opened as the tree's
// own: unset when nothing is there; empty when what stands there is not a directory of the tree's own,
// which holds no letter then.
std::optional<std::vector<std::string>> restored_letters(const fs::path& data_tree,
                                                         const std::string& email) {
  const fs::path letters = names::letters_directory(names::user_directory(fs::path(), email));
  const auto directory = OwnEntry::open(data_tree, letters, OwnEntry::Type::directory);
  if (!directory && ts_status::is_not_found(directory.status())) return std::nullopt;
  if (!directory) return std::vector<std::string>();
  return listed_names(directory->path(), data_tree / letters,
                      [](const fs::directory_entry&) { return true; });
}

// Every letter that the catalogue lists for the user is an entry of the restored letters directory; the
// findings are of the kind `kind` (the mailbox's key).
std::size_t check_letters(const fs::path& data_tree, const CatalogueDirectory& catalogue,
                          const std::string& email, const CatalogueUser& record, const std::string& kind,
                          Findings& findings) {
  std::set<std::string> uidls;
  std::size_t found = 0;
  const catalogue_copy::Reading letter_list =
      catalogue_copy::catalogued_letters(catalogue, email, record, uidls, give_up_if_terminating);
  if (letter_list.is_unreadable()) {
    findings.push_back(unreadable_line(
        user_check_signature, catalogue,
        names::catalogue_user_file(fs::path(), names::catalogue_messages_directory_name, email), letter_list,
        kind));
    ++found;
  }
  if (uidls.empty()) return found;
  const auto letters = restored_letters(data_tree, email);
  const std::string who = quote(email);
  // A missing directory is one finding; for a mailbox backed up once it has been named already.
  if (!letters) {
    if (backed_up_once(record.mailbox)) return found;
    findings.push_back(absent_line(user_check_signature, "the letters of " + who,
                                   user_path(email, names::letters_directory_name), kind));
    return found + 1;
  }
  std::size_t missing = 0;
  for (const auto& uidl : uidls) {
    give_up_if_terminating();
    // A letter's name is one file name of the letters directory; the catalogue holds no other.
    if (!modules_common::is_single_path_component(uidl, 0)) {
      findings.push_back(
          error_line(std::string(user_check_signature) + ": The catalogue of the backup lists the letter " +
                         printable_text(quote(uidl)) + " of " + who + ", which cannot be a file name",
                     kind));
      ++found;
      continue;
    }
    if (std::binary_search(letters->begin(), letters->end(), uidl)) continue;
    if (++missing <= max_named_letters)
      findings.push_back(absent_line(user_check_signature, "the letter " + quote(uidl) + " of " + who,
                                     letter_path(email, uidl), kind));
  }
  if (missing > max_named_letters) {
    findings.push_back(
        error_line(std::string(user_check_signature) + ": " + std::to_string(missing - max_named_letters) +
                       " more letters of " + who +
                       " that the catalogue of the backup records are not in the restored data",
                   kind));
  }
  return found + missing;
}

// check_user_against_catalogue with the user's status record as read from the catalogue.
std::size_t check_user_record(const fs::path& data_tree, const CatalogueDirectory& catalogue,
                              const std::string& email, const restore_planning::UserKinds& kinds,
                              Reading reading, const CatalogueUser& record, Findings& findings) {
  const fs::path record_file = names::user_status_file(fs::path(), email);
  if (reading.is_absent()) {
    findings.push_back(warning_line(std::string(user_check_signature) +
                                    ": The catalogue of the backup holds no status record of the user " +
                                    quote(email) +
                                    " (its backup of the user failed, or the record is gone): what is "
                                    "restored of the user is not checked"));
    return 1;
  }
  if (reading.is_unreadable()) {
    findings.push_back(unreadable_line(user_check_signature, catalogue, record_file, reading));
    return 1;
  }
  const fs::path user_directory = names::user_directory(data_tree, email);
  // A user that the agent did not bring back is named by entries_not_restored.
  if (!exists_as_entry(names::user_record_file(user_directory))) return 0;
  std::size_t found = 0;
  const std::string who = quote(email);
  for (const auto& kind : user_data_kinds) {
    if (!(kinds.*kind.planned)) continue;
    const Entity& entity = kind.record(record);
    const std::string what = "the " + std::string(kind.name) + " of " + who;
    const std::string key = kind.key;
    if (failed(entity)) {
      findings.push_back(failed_line(user_check_signature, what, entity, key));
      ++found;
    }
    // What one run backed up, the restored data of the chain holds.
    if (backed_up_once(entity)) found += check_entries(user_directory, email, kind, findings);
    if (kind.letters) found += check_letters(data_tree, catalogue, email, record, key, findings);
  }
  return found;
}

// Whether a run fetched the user: it named the user, or fetched every user directory.
bool fetched(const restore_planning::RestorePlan& plan, const std::string& email) {
  return !plan.users || std::find(plan.users->begin(), plan.users->end(), email) != plan.users->end();
}

// The user directories of the restored data tree, by e-mail; a link is not one (the walk fails it).
std::vector<std::string> user_directories(const fs::path& data_tree) {
  return entries_of_type(names::users_directory(data_tree),
                         [](const fs::file_status& status) { return fs::is_directory(status); });
}

// Whether a finding about a kind of data concerns what the deployment pushes.
bool pushed(const Finding& finding, const RestoreParameters& parameters) {
  if (finding.kind.empty()) return true;
  if (finding.kind == common_book_key) return parameters.restore_common_ab;
  for (const auto& kind : user_data_kinds) {
    if (finding.kind == kind.key) return parameters.*kind.chosen;
  }
  return true;
}

// A user's status record as read from a catalogue.
struct UserRecord {
  Reading reading = Reading::absent();
  CatalogueUser record;
};

// One user of a chain's check with the user's status record in the catalogue of each run, each read once,
// at its first use, for all the checks of the user. Made afresh for each user, it holds no record of
// another.
class CheckedUser {
 public:
  CheckedUser(const restore_chain::Chain& chain, const std::string& email)
      : chain_(chain), email_(email), records_(chain.runs.size()) {}

  const std::string& email() const { return email_; }

  // The user's status record in the catalogue of the run n.
  const UserRecord& record(std::size_t n) {
    auto& held = records_[n];
    if (!held) {
      held.emplace();
      held->reading =
          read_record(chain_.catalogues[n], names::user_status_file(fs::path(), email_), held->record);
    }
    return *held;
  }

 private:
  const restore_chain::Chain& chain_;
  const std::string email_;
  std::vector<std::optional<UserRecord>> records_;
};

// What a deployment checks of one chain, run by run. run() is its one entry point, which takes the steps
// in their order: the checks against the catalogues use only the catalogues that check_catalogues found
// usable, so it goes first.
class ChainCheck {
 public:
  ChainCheck(const fs::path& restore_directory, const restore_chain::Chain& chain,
             const restore_chain::Deployment& deployment, const RestoreParameters& parameters)
      : restore_directory_(restore_directory),
        data_tree_(restore_directory / vk_workmail::keys::data_tree_name),
        chain_(chain),
        deployment_(deployment),
        parameters_(parameters),
        kinds_(restore_planning::kinds_of(parameters)),
        usable_(chain.runs.size(), false),
        users_lists_(chain.runs.size()) {}

  // Every check of the deployment, once (see check_deployment); gives the number of findings, whose lines
  // findings() then holds in the order they were found.
  std::size_t run() {
    // What the runs' own checks found when they were recorded, of what is pushed: a later run cannot hide
    // what an earlier run's archive lacked.
    for (const std::size_t n : deployment_.runs) {
      give_up_if_terminating();
      for (const auto& finding : chain_.runs[n].findings) {
        if (pushed(finding, parameters_)) add(finding);
      }
    }
    // A user or a letter that was asked for and is not there fails: the restore is not complete.
    give_up_if_terminating();
    for (const auto& entry : entries_not_restored(restore_directory_, deployment_.selection))
      add(error_line(std::string(deployment_signature) + ": The transfer agent did not restore " +
                     quote(entry) + ", it cannot be deployed"));
    // Chosen letters are looked for one by one, not by the mailbox's record.
    if (deployment_.selection.letters ||
        parameters_.scenario == vk_workmail::mailbox_extension_specified_folder)
      return found_;
    check_catalogues();
    check_runs_checked();
    for (const auto& email :
         deployment_.selection.users ? *deployment_.selection.users : user_directories(data_tree_)) {
      give_up_if_terminating();
      check_user(email);
    }
    if (!deployment_.selection.users) check_recorded_users_restored();
    check_common_book();
    give_up_if_terminating();
    return found_;
  }

  const Findings& findings() const { return findings_; }

 private:
  // The catalogue of each run that counts must be there: one that is not is a finding, and its run's
  // users are checked against the catalogues of the runs before it.
  void check_catalogues() {
    for (const std::size_t n : deployment_.runs) {
      give_up_if_terminating();
      if (n >= chain_.catalogues.size()) continue;
      const CatalogueDirectory& catalogue = chain_.catalogues[n];
      const auto copy = OwnEntry::open(catalogue.base, catalogue.directory, OwnEntry::Type::directory);
      usable_[n] = copy.ok();
      if (!usable_[n]) {
        add(error_line(std::string(deployment_signature) +
                       ": The restore directory holds no usable catalogue of its run " + std::to_string(n) +
                       " (the " + restore_chain::describe(chain_.runs[n].backup) + ": " +
                       quote(catalogue.path().string()) + " is " + what_stands(copy.status()) +
                       "): what that run fetched is not checked against it"));
      }
    }
  }

  // A run that a build recorded before the runs were checked: what its archive lacked is not known.
  void check_runs_checked() {
    for (const std::size_t n : deployment_.runs) {
      if (chain_.runs[n].checked || chain_.runs[n].plan.letters) continue;
      add(warning_line(std::string(deployment_signature) + ": The record of the restore directory holds " +
                       run_name(n) +
                       " without a check of that run's archive against its catalogue (an earlier build "
                       "recorded it): what that archive lacked is not known, and the restore may be "
                       "incomplete"));
    }
  }

  // Each deployed user against the catalogue of the last run that fetched it and holds its status record.
  // A later run whose catalogue names the user (its letter list, or its name in the users list) without a
  // status record is a finding: that backup of the user failed, or its record is gone, and what it holds
  // of the user is not checked. A user that no catalogue of the chain records is a finding of its own, and
  // so is each kind that a run of the user left out (check_kinds_left_out).
  void check_user(const std::string& email) {
    // A user that the agent did not bring back is named by entries_not_restored.
    if (!exists_as_entry(names::user_record_file(names::user_directory(data_tree_, email)))) return;
    CheckedUser user(chain_, email);
    check_kinds_left_out(user);
    std::vector<std::size_t> without_record;
    for (auto n = deployment_.runs.rbegin(); n != deployment_.runs.rend(); ++n) {
      give_up_if_terminating();
      if (!usable_[*n] || !fetched(chain_.runs[*n].plan, email)) continue;
      const CatalogueDirectory& catalogue = chain_.catalogues[*n];
      const UserRecord& held = user.record(*n);
      if (!held.reading.is_absent()) {
        for (const std::size_t later : without_record)
          add(without_record_line(later, email,
                                  "the user is checked against the catalogue of " + run_name(*n)));
        found_ +=
            check_user_record(data_tree_, catalogue, email, kinds_, held.reading, held.record, findings_);
        return;
      }
      if (catalogue_copy::holds(
              catalogue,
              names::catalogue_user_file(fs::path(), names::catalogue_messages_directory_name, email)) ||
          lists(*n, email))
        without_record.push_back(*n);
    }
    for (const std::size_t later : without_record)
      add(without_record_line(later, email,
                              "no catalogue of the chain holds one, and what is deployed of the user is not "
                              "checked"));
    if (!without_record.empty()) return;
    add(warning_line(
        std::string(deployment_signature) + ": The restored data holds the user " + quote(email) +
        ", whom no catalogue of the restored backups records: what is deployed of the user is not "
        "checked"));
  }

  // The users that a run of every user directory recorded are all in the tree.
  void check_recorded_users_restored() {
    for (const std::size_t n : deployment_.runs) {
      if (!usable_[n] || chain_.runs[n].plan.users) continue;
      for (const auto& email : recorded_users(chain_.catalogues[n])) {
        give_up_if_terminating();
        if (exists_as_entry(names::user_record_file(names::user_directory(data_tree_, email)))) continue;
        add(absent_line(user_check_signature, "the user " + quote(email), user_record_path(email),
                        std::string()));
      }
    }
  }

  // The common address book, when the last run fetched it and so the deployment pushes it: against the
  // catalogue of the last run; every run whose catalogue records the book as backed up in that backup
  // must have fetched it, for each run's archive brought only what changed since the one before; and
  // every contact file that a run's archive brought must be in the tree.
  void check_common_book() {
    if (chain_.runs.empty() || deployment_.runs.empty()) return;
    const std::size_t last = deployment_.runs.back();
    // The last run fetched the book when the parameters chose it; what they switch off is removed beside
    // this check (check_beside_deployment), which never looks at it.
    if (chain_.runs[last].plan.common_book == restore_planning::RestorePlan::CommonBook::none ||
        !parameters_.restore_common_ab)
      return;
    // What the deployment takes of the book: the regular files of its directory, from one listing.
    std::optional<TypedEntries> contacts;
    bool listed = false;
    std::set<std::string> missing;
    std::size_t named = 0;
    for (const std::size_t n : deployment_.runs) {
      give_up_if_terminating();
      const RecordedRun& run = chain_.runs[n];
      if (run.plan.common_book == restore_planning::RestorePlan::CommonBook::none) {
        if (usable_[n] && backed_up_in(n)) {
          add(error_line(std::string(deployment_signature) + ": In the restore directory, " + run_name(n) +
                             " did not fetch the common address book, which the catalogue of that backup "
                             "records as backed up: the deployed book may be incomplete, since that run did "
                             "not fetch it. Restore every run of the chain with the common address book to "
                             "deploy it whole",
                         common_book_key));
        }
        continue;
      }
      if (!run.contacts) continue;
      if (!listed) {
        contacts = typed_entries(data_tree_, names::contacts_directory(fs::path()));
        listed = true;
      }
      for (const auto& name : *run.contacts) {
        give_up_if_terminating();
        // What stands in the contact's place when it is not a regular file; null: nothing.
        const char* stands = nullptr;
        if (contacts) {
          const auto at = std::lower_bound(contacts->begin(), contacts->end(), name,
                                           [](const TypedEntries::value_type& entry, const std::string& key) {
                                             return entry.first < key;
                                           });
          if (at != contacts->end() && at->first == name) {
            if (at->second == S_IFREG) continue;
            stands = voduvuva_common::file_type_words(at->second);
            if (stands == nullptr) stands = "an entry of another type";
          }
        }
        if (!missing.insert(name).second) continue;
        if (++named > max_named_contacts) continue;
        add(error_line(std::string(deployment_signature) + ": The archive of " + run_name(n) +
                           " brought the contact " +
                           quote((fs::path(archive_path(names::contacts_directory)) / name).string()) +
                           " of the common address book, but the restored data " +
                           (stands == nullptr ? std::string("does not hold it")
                                              : "holds " + std::string(stands) + " in its place") +
                           ": it is not deployed",
                       common_book_key));
      }
    }
    if (named > max_named_contacts)
      add(error_line(
          std::string(deployment_signature) + ": " + std::to_string(named - max_named_contacts) +
              " more contacts of the common address book that the archives of the chain brought are "
              "not in the restored data",
          common_book_key));
    if (!usable_[last]) return;  // named already
    found_ += check_common_book_against_catalogue(data_tree_, chain_.catalogues[last], findings_);
  }

  void add(Finding finding) {
    findings_.push_back(std::move(finding));
    ++found_;
  }

  // "its run <n> (the <backup>)", as the lines name a run of the restore directory.
  std::string run_name(std::size_t n) const {
    return "its run " + std::to_string(n) + " (the " + restore_chain::describe(chain_.runs[n].backup) + ")";
  }

  Finding without_record_line(std::size_t n, const std::string& email, const std::string& done) const {
    return warning_line(std::string(deployment_signature) + ": The catalogue of " + run_name(n) +
                        " names the user " + quote(email) +
                        " but holds no status record of the user (that backup of the user failed, or the "
                        "record is gone): " +
                        done);
  }

  // Each kind that the deployment pushes and that a run which fetched the user left out (the kinds of its
  // plan in the record), while the catalogue of that run records it as fetched by that backup: each
  // incremental archive holds only what changed since the backup before, so that what that backup holds
  // of the kind is not deployed. An Error line each, as for the common address book.
  void check_kinds_left_out(CheckedUser& user) {
    const std::string& email = user.email();
    const fs::path file = names::user_status_file(fs::path(), email);
    for (const std::size_t n : deployment_.runs) {
      give_up_if_terminating();
      const restore_planning::RestorePlan& plan = chain_.runs[n].plan;
      const auto left_out = [&](const restore_planning::UserDataKind& kind) {
        return (kinds_.*kind.planned) && !(plan.kinds.*kind.planned);
      };
      if (!usable_[n] || !fetched(plan, email) ||
          std::none_of(std::begin(user_data_kinds), std::end(user_data_kinds), left_out))
        continue;
      const UserRecord& held = user.record(n);
      if (held.reading.is_absent()) continue;
      if (held.reading.is_unreadable()) {
        add(unreadable_line(deployment_signature, chain_.catalogues[n], file, held.reading));
        continue;
      }
      const CatalogueUser& record = held.record;
      for (const auto& kind : user_data_kinds) {
        if (!left_out(kind) || !fetched_in_backup(kind.record(record))) continue;
        add(error_line(std::string(deployment_signature) + ": In the restore directory, " + run_name(n) +
                           " did not fetch the " + kind.name + " of " + quote(email) +
                           ", which the catalogue of that backup records as backed up: what that backup "
                           "holds of it is not deployed. Restore every run of the chain with that kind of "
                           "data to deploy it whole",
                       kind.key));
      }
    }
  }

  // Whether the catalogue of a run records the common book as backed up in that backup; an unreadable
  // record is a finding.
  bool backed_up_in(std::size_t n) {
    const fs::path file = names::common_address_book_file(fs::path());
    vk_workmail::entities::CommonAddressBook record;
    const Reading reading = read_record(chain_.catalogues[n], file, record);
    if (reading.is_read()) return fetched_in_backup(record);
    if (reading.is_unreadable())
      add(unreadable_line(deployment_signature, chain_.catalogues[n], file, reading, common_book_key));
    return false;
  }

  // Whether the users list of a run's catalogue names the user; an unreadable list is a finding, once.
  bool lists(std::size_t n, const std::string& email) {
    auto& list = users_lists_[n];
    if (!list) {
      const fs::path file = names::users_list_file(fs::path());
      list.emplace();
      std::set<email::User> users;
      const Reading reading = read_record(chain_.catalogues[n], file, users);
      if (reading.is_read()) {
        for (const auto& user : users) list->insert(user.email);
      } else if (reading.is_unreadable()) {
        add(unreadable_line(deployment_signature, chain_.catalogues[n], file, reading));
      }
    }
    return list->count(email) > 0;
  }

  const fs::path restore_directory_;
  const fs::path data_tree_;
  const restore_chain::Chain& chain_;
  const restore_chain::Deployment& deployment_;
  const RestoreParameters& parameters_;
  const restore_planning::UserKinds kinds_;
  std::vector<bool> usable_;
  std::vector<std::optional<std::set<std::string>>> users_lists_;
  Findings findings_;
  std::size_t found_ = 0;
};

}  // namespace

void raise(const Findings& findings, std::set<std::string>& raised) {
  for (const auto& finding : findings) {
    if (!raised.insert(finding.line).second) continue;
    TsLog(finding.error ? TsLogLvl::Error : TsLogLvl::Warning) << finding.line << std::endl;
  }
}

std::size_t check_deployment(const fs::path& restore_directory, const restore_chain::Chain& chain,
                             const restore_chain::Deployment& deployment,
                             const RestoreParameters& parameters) {
  ChainCheck check(restore_directory, chain, deployment, parameters);
  std::size_t found = 0;
  try {
    found = check.run();
  } catch (const GivenUp& given_up) {
    // Said here: when the pushes fail too (cancelled by the same termination), theirs is what goes on.
    TsLog(TsLogLvl::Info) << deployment_signature << ": " << given_up.what() << std::endl;
    throw;
  }
  std::set<std::string> raised;
  raise(check.findings(), raised);
  return found;
}

std::size_t check_beside_deployment(const fs::path& restore_directory, const restore_chain::Chain& chain,
                                    const restore_chain::Deployment& deployment,
                                    const RestoreParameters& parameters,
                                    const std::function<void()>& deploy) {
  std::size_t found = 0;
  std::exception_ptr failure;
  const auto check = [&] {
    try {
      found = check_deployment(restore_directory, chain, deployment, parameters);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  {
    ts_resources::JoinedThread beside;
    try {
      beside = ts_resources::JoinedThread([&check] {
        ts_resources::use_alternate_signal_stack();
        check();
      });
    } catch (const std::system_error&) {
      check();  // no thread to be had: the check goes first
    }
    deploy();
  }
  if (failure) std::rethrow_exception(failure);
  return found;
}

Findings check_recorded_run(const fs::path& data_tree, const CatalogueDirectory& catalogue,
                            const RecordedRun& run) {
  Findings findings;
  const restore_planning::RestorePlan& plan = run.plan;
  if (plan.letters) return findings;  // chosen letters are looked for one by one
  const auto not_brought = [&run](const std::string& what, const std::string& entry,
                                  const std::string& kind) {
    return not_brought_line(run.backup, what, entry, kind);
  };
  for (const auto& email : plan.users ? std::set<std::string>(plan.users->begin(), plan.users->end())
                                      : recorded_users(catalogue)) {
    const fs::path user_directory = names::user_directory(data_tree, email);
    const fs::path record_file = names::user_status_file(fs::path(), email);
    CatalogueUser record;
    const Reading reading = read_record(catalogue, record_file, record);
    if (reading.is_absent()) continue;  // that backup of the user failed: for the deployment
    if (reading.is_unreadable()) {
      findings.push_back(unreadable_line(recorded_run_signature, catalogue, record_file, reading));
      continue;
    }
    for (const auto& kind : user_data_kinds) {
      // Only what that backup fetched is in its archive: a kind that failed, or that it found unchanged,
      // is not.
      if (!(plan.kinds.*kind.planned) || !fetched_in_backup(kind.record(record))) continue;
      check_entries(user_directory, email, kind, findings, not_brought);
    }
  }
  if (plan.common_book != restore_planning::RestorePlan::CommonBook::none) {
    const fs::path record_file = names::common_address_book_file(fs::path());
    vk_workmail::entities::CommonAddressBook record;
    const Reading reading = read_record(catalogue, record_file, record);
    if (reading.is_unreadable()) {
      findings.push_back(
          unreadable_line(recorded_run_signature, catalogue, record_file, reading, common_book_key));
    } else if (reading.is_read() && fetched_in_backup(record) &&
               !exists_as_entry(names::contacts_directory(data_tree))) {
      findings.push_back(
          not_brought(common_book_what, archive_path(names::contacts_directory), common_book_key));
    }
  }
  return findings;
}

std::vector<std::string> contact_files(const fs::path& data_tree) {
  return entries_of_type(names::contacts_directory(data_tree),
                         [](const fs::file_status& status) { return fs::is_regular_file(status); });
}

std::size_t check_user_against_catalogue(const fs::path& data_tree, const CatalogueDirectory& catalogue,
                                         const std::string& email, const restore_planning::UserKinds& kinds,
                                         Findings& findings) {
  CatalogueUser record;
  const Reading reading = read_record(catalogue, names::user_status_file(fs::path(), email), record);
  return check_user_record(data_tree, catalogue, email, kinds, reading, record, findings);
}

std::size_t check_common_book_against_catalogue(const fs::path& data_tree,
                                                const CatalogueDirectory& catalogue, Findings& findings) {
  const fs::path record_file = names::common_address_book_file(fs::path());
  vk_workmail::entities::CommonAddressBook record;
  const Reading reading = read_record(catalogue, record_file, record);
  if (reading.is_absent()) return 0;  // a backup that kept no record of the book
  if (reading.is_unreadable()) {
    findings.push_back(
        unreadable_line(book_check_signature, catalogue, record_file, reading, common_book_key));
    return 1;
  }
  std::size_t found = 0;
  if (failed(record)) {
    findings.push_back(failed_line(book_check_signature, common_book_what, record, common_book_key));
    ++found;
  }
  return found + check_book_directory(data_tree, record, findings);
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

}  // namespace restore_checks
