/*
 * Copies a user's mailbox between the mail service and the user's directory, folders first and
 * letters second. A backup prepares two directories, streams the folder structures into the shared
 * MailboxContext, copies them into the status record and then runs Letters. A full restore goes
 * straight to Letters. A restore into a named folder first fetches the target's folder tree, maps
 * paths to IDs, creates the missing folders from the top down and hands the destination's ID to
 * Letters. A failed backup has its directories and new letter records removed, while a failed
 * restore is logged and marks the user as failed.
 */
#include "vk_workmail/mailbox.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proto/backup.grpc.pb.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_safe_values.h"
#include "vk_workmail/call_context.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/handler_status.h"

namespace vk_workmail {

namespace fs = boost::filesystem;

namespace {

// The largest folder id that a proposal for a new folder follows, and where proposals start.
constexpr std::int64_t first_proposed_folder_id = 10000;
// IDs above this limit are passed over when the highest used ID is sought, so one very large ID
// does not push the proposals up. The limit binds only that search: if 399999 itself is taken, the
// next proposal is 400000.
constexpr std::int64_t largest_counted_folder_id = 399999;

// A directory that already exists is no error for create_directories, so a repeated run over the
// same user directory passes. The bare throw hands on the original exception after logging, so the
// caller cannot take a missing directory for success.
void create_mailbox_directories(const fs::path& letters, const fs::path& xindex_db) {
  try {
    fs::create_directories(letters);
    fs::create_directories(xindex_db);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Warning) << "void {anonymous}::create_mailbox_directories(const "
                                "boost::filesystem::path&, const boost::filesystem::path&)"
                             << ": Failed to create mailbox directories " << letters << " and " << xindex_db
                             << " due to: " << e.what() << std::endl;
    throw;
  }
}

// The error_code overloads keep a failed removal from throwing. This runs as part of failure
// handling in common_backup, where a new exception would hide the first error and skip the cut of
// the letter records. A missing directory counts as removed, and the second removal is tried even
// if the first one failed.
void clean_mailbox_directories(const fs::path& letters, const fs::path& xindex_db) {
  static const char* const signature =
      "void {anonymous}::clean_mailbox_directories(const boost::filesystem::path&, const "
      "boost::filesystem::path&)";
  boost::system::error_code error;
  fs::remove_all(letters, error);
  if (error) {
    TsLog(TsLogLvl::Warning) << signature << ": Failed to remove letters directory " << letters
                             << " due to: " << error.message() << std::endl;
  }
  error.clear();
  fs::remove_all(xindex_db, error);
  if (error) {
    TsLog(TsLogLvl::Warning) << signature << ": Failed to remove xindex_db directory " << xindex_db
                             << " due to: " << error.message() << std::endl;
  }
}

// The mailbox's two directories in the user directory.
void place_directories(MailboxContext& context, const fs::path& user_directory) {
  // Only the paths are set, nothing is created on disk. Backup and restore both come through here,
  // so they agree on where the files lie.
  context.set_letters_directory(file_names::letters_directory(user_directory));
  context.set_xindex_db_directory(file_names::xindex_db_directory(user_directory));
}

}  // namespace

// Folder names only travel to the service and into the catalogue's texts, never into a file name, so
// their length is the service's business.
bool is_folder_name(const std::string& name) {
  // A slash is refused because the name is joined into an fs::path, where "a/b" would read as
  // folder b inside folder a.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         !ts_safe::has_control_character(name);
}

// One bad element refuses the whole path: "Inbox/../Old" fails on its second element.
bool is_folder_path(const std::string& text) {
  const std::vector<std::string> names = voduvuva_common::split_at(text, '/');
  return std::all_of(names.begin(), names.end(), is_folder_name);
}

// Half a mailbox counts as none: if either directory is missing, full_restore treats the mailbox
// as absent. This form of fs::exists throws when the state cannot be determined, and full_restore
// catches that.
bool is_mailbox_present(const fs::path& user_directory) {
  return fs::exists(file_names::xindex_db_directory(user_directory)) &&
         fs::exists(file_names::letters_directory(user_directory));
}

std::map<fs::path, long int> make_folder_ids_by_path(
    const std::list<backupserver::MailboxStructure>& structures) {
  std::unordered_map<std::int64_t, const backupserver::MailboxStructure*> by_id;
  // The map points into the caller's list, which must stay unchanged while this runs. If an ID
  // comes twice, emplace keeps the first structure.
  for (const auto& structure : structures) by_id.emplace(structure.id(), &structure);
  std::map<fs::path, long int> result;
  for (const auto& [id, structure] : by_id) {
    // A name that is not one path element would make the folder look like another one.
    bool proper = is_folder_name(structure->name());
    fs::path path = structure->name();
    // Holds the folder's own ID from the start, so a folder that is its own parent is caught at
    // the first step. Without the set, a cycle such as 3, 5, 3 would never reach -1.
    std::unordered_set<std::int64_t> visited{id};
    for (std::int64_t parent = structure->parent(); parent != -1;) {
      if (!visited.insert(parent).second) throw std::runtime_error("loop found in mailbox structures");
      const backupserver::MailboxStructure* above = by_id.at(parent);
      proper = proper && is_folder_name(above->name());
      path = fs::path(above->name()) / path;
      parent = above->parent();
    }
    if (!proper) {
      TsLog(TsLogLvl::Warning) << "Folder with ID " << id
                               << " is left out of the destination lookup: its path " << quote(path.string())
                               << " holds a name that is not a single folder name" << std::endl;
      continue;
    }
    result.emplace(path, id);
  }
  return result;
}

// Gives every leading part of the path: "Archive/2024/May" yields "Archive", "Archive/2024" and
// "Archive/2024/May". Paths compare element by element and a prefix sorts first, so iteration
// meets each parent before its children. create_folders_for_restore depends on that order.
std::set<fs::path> split_catalog_path(const fs::path& path) {
  std::set<fs::path> result;
  fs::path leading;
  for (const auto& element : path) {
    leading /= element;
    result.insert(leading);
  }
  return result;
}

// The status record is held by raw pointer and written during the run, so it must stay alive while
// the methods are in use.
Mailbox::Mailbox(std::shared_ptr<MailboxContext> context, entities::Mailbox* status)
    : BaseEntity<MailboxContext>(std::move(context)), status(status) {}

// Checks each link from the mailbox context to the operation context. The other methods follow
// this chain without null checks, so it has to be complete before they run.
bool Mailbox::is_context_complete() {
  if (!context) return false;
  const auto user_context = context->get_user_context();
  return user_context && user_context->get_context();
}

void Mailbox::full_backup() {
  common_backup();
}

// Takes the same path as a full backup: the whole folder list is requested again, and nothing at
// this level tells the two kinds apart.
void Mailbox::incremental_backup() {
  common_backup();
}

// Needs the structures that request_mailbox_structures put into the context. The old list is
// cleared first, so a second run replaces the folders instead of doubling them.
void Mailbox::serialize() {
  status->folders.clear();
  for (const auto& structure : context->get_structures()) {
    entities::Folder folder;
    folder.id = structure.id();
    folder.system = structure.system();
    folder.type = structure.type();
    folder.name = structure.name();
    folder.messages_total = structure.messages_total();
    folder.parent = structure.parent();
    folder.child = structure.child();
    folder.children = structure.children();
    status->folders.push_back(std::move(folder));
  }
}

// Letters works on the same mailbox context and status record as this object. A folder_id of 0
// means that no single folder was chosen, and set_folder_id is then not called. The pause has to
// be set before execute, which does the work.
void Mailbox::run_letters(std::int64_t folder_id) {
  auto letters_context = std::make_shared<LettersContext>(context);
  if (folder_id != 0) letters_context->set_folder_id(folder_id);
  Letters letters(letters_context, status);
  letters.set_pause(pause);
  letters.execute();
}

void Mailbox::common_backup() {
  const auto user_context = context->get_user_context();
  const auto operation = user_context->get_context();
  // The letter records of earlier runs; those that this run adds go again with the files on failure.
  const std::size_t earlier_letters = status->letters.size();
  // The steps are passed as a preparation, the work and a failure handler. Within the work the
  // order is fixed: serialize copies what the request has just received. Lambdas that capture by
  // reference use this method's locals, so they must not be kept beyond the call.
  backup_attempt(
      *status, *operation,
      [&] {
        place_directories(*context, user_context->get_user_directory());
        create_mailbox_directories(context->get_letters_directory(), context->get_xindex_db_directory());
      },
      [this] {
        request_mailbox_structures();
        serialize();
        run_letters(0);
      },
      [&](const char* error) {
        TsLog(TsLogLvl::Warning) << "void vk_workmail::Mailbox::common_backup()"
                                 << ": Failed to backup mailbox for user " << quote(user_context->get_email())
                                 << " due to: " << error << std::endl;
        clean_mailbox_directories(context->get_letters_directory(), context->get_xindex_db_directory());
        // With 40 earlier records and 15 added before the failure, this cuts the list from 55 back
        // to 40. It relies on new records being appended at the end.
        status->letters.resize(earlier_letters);
      });
}

void Mailbox::request_mailbox_structures() {
  const auto user_context = context->get_user_context();
  const auto operation = user_context->get_context();
  // A restore into another user's mailbox needs the folder tree of that mailbox, so the other
  // address, when given, goes before the user's own.
  const auto& another = operation->get_restore_parameters().another_user_email;
  const std::string email = another.empty() ? user_context->get_email() : another;
  check_token_and_email(operation->get_token(), email);

  backupserver::MailboxStructureRequest request;
  request.set_token(operation->get_token());
  request.set_email(email);
  auto stub = operation->get_stub<backupserver::BackupMailbox>();
  CallContext client_context(*operation);
  auto reader = stub->MailboxStructure(&client_context, request);
  backupserver::MailboxStructureResponse response;
  // Read returns false both at the normal end of the stream and when it breaks off. Only the
  // status from Finish tells the two apart, so it has to be checked before the list counts as
  // complete. Structures received before a break are already in the context by then.
  while (reader->Read(&response)) {
    for (const auto& structure : response.mailbox_structure()) {
      TsLog(TsLogLvl::Debug2) << "A structure with name " << quote(structure.name()) << " and ID "
                              << structure.id() << " and parent ID " << structure.parent()
                              << " was received for user " << quote(email) << std::endl;
      context->add_structure(structure);
    }
  }
  check_call(reader->Finish(), {"void vk_workmail::Mailbox::request_mailbox_structures()",
                                ": for user " + quote(email) + "MailboxStructure stream reading failed ",
                                "MailboxStructure stream failed"});
}

void Mailbox::full_restore() {
  const auto user_context = context->get_user_context();
  try {
    const fs::path& user_directory = user_context->get_user_directory();
    // A user without a backed-up mailbox is not a failure: the method returns without marking the
    // user.
    if (!is_mailbox_present(user_directory)) {
      TsLog(TsLogLvl::Debug1) << "Mailbox not found for user " << quote(user_context->get_email())
                              << std::endl;
      return;
    }
    place_directories(*context, user_directory);
    run_letters(0);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Mailbox::full_restore()"
                           << ": Failed to restore folders for user " << quote(user_context->get_email())
                           << " due to: " << e.what() << std::endl;
    // The exception ends here, so the caller learns of the failure only through this mark.
    user_context->get_context()->set_user_failed(true);
  }
}

void Mailbox::granular_restore() {
  static const char* const signature = "virtual void vk_workmail::Mailbox::granular_restore()";
  const auto user_context = context->get_user_context();
  const auto operation = user_context->get_context();
  const RestoreParameters& parameters = operation->get_restore_parameters();
  // Only this scenario names a destination folder; every other one restores as full_restore does.
  if (parameters.scenario != mailbox_extension_specified_folder) {
    full_restore();
    return;
  }
  try {
    const fs::path& user_directory = user_context->get_user_directory();
    place_directories(*context, user_directory);
    // Each element of the destination becomes a folder name on the service.
    if (!is_folder_path(parameters.catalog_for_letters)) {
      TsLog(TsLogLvl::Error)
          << signature << ": Refused catalog for restore letters " << quote(parameters.catalog_for_letters)
          << ": folder names must be non-empty, not \".\" or \"..\", without control characters" << std::endl;
      // Thrown before the first request to the service, so a refused destination creates no
      // folders there.
      throw std::invalid_argument("catalog for restore letters is not a valid folder path");
    }
    request_mailbox_structures();
    auto ids_by_path = make_folder_ids_by_path(context->get_structures());
    const fs::path catalog(parameters.catalog_for_letters);
    create_folders_for_restore(ids_by_path, split_catalog_path(catalog));
    // The longest leading part of the catalog is the catalog itself, so after the creation step
    // the map is expected to hold it, either as an existing folder or as a new one.
    const auto found = ids_by_path.find(catalog);
    if (found == ids_by_path.end()) {
      TsLog(TsLogLvl::Error) << signature << ": Catalog for restore letters not found: " << catalog
                             << std::endl;
      throw std::runtime_error("catalog for restore letters not found");
    }
    run_letters(found->second);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << signature << ": Failed to restore folders for user "
                           << quote(user_context->get_email()) << " due to: " << e.what() << std::endl;
    operation->set_user_failed(true);
  }
}

// Creates the paths that the map lacks and adds each new ID to it, so that the next level down
// finds its parent. The paths must come with their parents included, as split_catalog_path gives
// them.
void Mailbox::create_folders_for_restore(std::map<fs::path, long int>& ids_by_path,
                                         const std::set<fs::path>& paths) {
  static const char* const signature =
      "void vk_workmail::Mailbox::create_folders_for_restore(std::map<boost::filesystem::path, long int>&, "
      "const "
      "std::set<boost::filesystem::path>&)";
  std::int64_t counter = first_proposed_folder_id;
  for (const auto& [path, id] : ids_by_path) {
    // With IDs 12, 10007 and 500000 the counter ends at 10007 and the first proposal is 10008.
    // With no ID in the range it stays at 10000 and the first proposal is 10001.
    if (counter < id && id <= largest_counted_folder_id) counter = id;
  }
  const std::string& email =
      context->get_user_context()->get_context()->get_restore_parameters().another_user_email;
  for (const auto& path : paths) {
    if (ids_by_path.count(path) != 0) continue;
    try {
      // A path of one element has no parent path and keeps -1, which creates it at the top level.
      std::int64_t parent_id = -1;
      if (path.has_parent_path()) {
        const auto parent = ids_by_path.find(path.parent_path());
        if (parent == ids_by_path.end()) {
          TsLog(TsLogLvl::Error) << signature << ": Parent for new folder not found: " << path << std::endl;
          throw std::logic_error("parent for new folder not found");
        }
        parent_id = parent->second;
      }
      ++counter;
      // The map gets the ID that the service returned, not the proposed counter. The right side is
      // evaluated first, so a failed creation leaves no entry behind.
      ids_by_path[path] = create_new_folder(email, path.filename().string(), counter, parent_id);
    } catch (const std::exception& e) {
      TsLog(TsLogLvl::Error) << signature << ": Failed to create folders for restore due to: " << e.what()
                             << std::endl;
      // Folders created before the failure stay on the service; nothing here takes them back.
      throw;
    }
  }
}

// The id is only a proposal. Callers must go on with the returned ID, since the service's answer
// decides which one the folder has.
std::int64_t Mailbox::create_new_folder(const std::string& email, const std::string& name, std::int64_t id,
                                        std::int64_t parent) {
  TsLog(TsLogLvl::Debug2) << "Trying to create folder: " << quote(name)
                          << " with id: " << quote(std::to_string(id))
                          << ", and parent id: " << quote(std::to_string(parent)) << std::endl;
  // Spaces out the creation requests when a pause is set; with zero there is no wait.
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  const auto operation = context->get_user_context()->get_context();
  check_token_and_email(operation->get_token(), email);
  backupserver::CreateMailboxFolderRequest request;
  request.set_token(operation->get_token());
  request.set_email(email);
  request.set_id(id);
  request.set_name(name);
  request.set_parent(parent);
  backupserver::CreateMailboxFolderResponse response;
  auto stub = operation->get_stub<backupserver::BackupMailbox>();
  CallContext client_context(*operation);
  check_call(
      stub->CreateMailboxFolder(&client_context, request, &response),
      {"int64_t vk_workmail::Mailbox::create_new_folder(const string&, const string&, int64_t, int64_t)",
       " CreateMailboxFolder failed for user " + quote(email), "CreateMailboxFolder stream failed",
       error_code_words});
  TsLog(TsLogLvl::Debug) << "A folder " << quote(name) << " with ID "
                         << quote(std::to_string(response.folderid())) << " was created for user "
                         << quote(email) << std::endl;
  return response.folderid();
}

}  // namespace vk_workmail
