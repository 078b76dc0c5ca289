/*
 * Builds and reads back the on-disk record of a backup run: the folder list, message list and full
 * record of a user, the list of users, and the record of the common address book. Saving a user
 * first turns the parent links of the folders into full paths, then uses these both for the folder
 * list and to say where each letter lies. Loading goes the other way for a later run, which takes
 * over the previous record and lays its own marks on top. The functions share no state beyond the
 * files. The user functions report failures through the log and catch standard exceptions; all but
 * the load also return the outcome as a bool.
 */
#include "vk_workmail/catalogue.h"

#include <boost/filesystem/operations.hpp>
#include <exception>
#include <set>
#include <unordered_set>
#include <utility>

#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_safe_values.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/spare_nodes.h"
#include "vk_workmail/struct_archive.h"

namespace vk_workmail {

namespace {

std::string quoted_id(std::int64_t id) {
  return single_quote(std::to_string(id));
}

// The file of the user in one per-user directory of the catalogue. The e-mail comes from the service
// and must name exactly one file there, so that nothing is read or written outside that directory.
bool user_file(const boost::filesystem::path& directory, const char* subdirectory, const std::string& email,
               boost::filesystem::path& file) {
  // The length of the suffix goes into the check because the e-mail is only a part of the final
  // name. When the check fails, file is left as it was.
  if (!ts_safe::is_single_path_component(email,
                                         std::char_traits<char>::length(file_names::catalogue_file_suffix))) {
    return false;
  }
  file = file_names::catalogue_user_file(directory, subdirectory, email);
  return true;
}

}  // namespace

// Gives each folder id a path built by walking the parent links up to the root. With folder 1
// "Inbox" (parent -1) and folder 2 "Work" (parent 1), the result is 1 -> "Inbox" and 2 ->
// "Inbox/Work". A folder whose walk breaks still gets an entry, so an id present in the input is
// present in the result.
std::unordered_map<std::int64_t, std::string> make_full_paths_for_folders(const Folders& folders) {
  static const char* const where =
      "std::unordered_map<long int, std::__cxx11::basic_string<char> > "
      "vk_workmail::make_full_paths_for_folders(const Folders&)";
  // The index holds pointers into folders, which stays unchanged for the whole call. When two
  // folders have the same id, emplace keeps the first one and ignores the later.
  std::unordered_map<std::int64_t, const entities::Folder*> index;
  for (const auto& folder : folders) index.emplace(folder.id, &folder);

  std::unordered_map<std::int64_t, std::string> paths;
  for (const auto& [id, folder] : index) {
    std::string path = folder->name;
    // Starting with the folder's own id catches a folder that is its own parent at the first step.
    // Without the visited set, a chain such as 3 -> 4 -> 3 would never end.
    std::unordered_set<std::int64_t> visited{id};
    bool failed = false;
    // A parent of -1 marks a top-level folder and ends the walk. Any other value must be found in
    // the index.
    for (std::int64_t parent_id = folder->parent; parent_id != -1;) {
      const auto parent = index.find(parent_id);
      if (parent == index.end()) {
        TsLog(TsLogLvl::Warning) << where << ": Cannot find parent folder id " << quoted_id(parent_id)
                                 << " for folder id " << quoted_id(id) << std::endl;
        failed = true;
        break;
      }
      if (!visited.insert(parent_id).second) {
        TsLog(TsLogLvl::Warning) << where << ": Loop found for folder id " << quoted_id(id) << std::endl;
        failed = true;
        break;
      }
      // The walk goes from the leaf upwards, so each parent name is put in front of what has been
      // collected.
      path = parent->second->name + "/" + path;
      parent_id = parent->second->parent;
    }
    // A broken chain keeps the part that could be resolved, below failed_folder_name. Folder "A"
    // inside "B", whose parent id is unknown, becomes failed_folder_name followed by "/B/A". With
    // nothing collected, the name stands alone, without a trailing slash.
    if (failed) path = path.empty() ? std::string(failed_folder_name) : failed_folder_name + ("/" + path);
    paths.emplace(id, std::move(path));
  }
  return paths;
}

// Prepares the three directories that save_user_info writes to. A directory that already exists is
// no error, so a repeated call succeeds. The first failure ends the loop and leaves the
// directories made before it in place.
bool create_meta_info_subdirectories(const boost::filesystem::path& directory) {
  static const char* const where =
      "bool vk_workmail::create_meta_info_subdirectories(const boost::filesystem::path&)";
  try {
    for (const char* name :
         {file_names::catalogue_folders_directory_name, file_names::catalogue_messages_directory_name,
          file_names::catalogue_users_directory_name}) {
      const auto subdirectory = directory / name;
      boost::system::error_code error;
      boost::filesystem::create_directories(subdirectory, error);
      if (error) {
        TsLog(TsLogLvl::Error) << where << ": Failed to create directory for " << name << ": " << subdirectory
                               << " due to the following error: " << error.message() << std::endl;
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << where << ": Failed to create directories below " << directory
                           << " due to the following error: " << e.what() << std::endl;
  }
  return false;
}

// Writes the folder list, the message list and the user record, in that order. Failing to write
// either list only gives a warning; the result is false when the e-mail cannot be a file name,
// when the user record cannot be written or when an exception is caught.
bool save_user_info(const entities::User& user, const boost::filesystem::path& directory) {
  static const char* const where =
      "bool vk_workmail::save_user_info(const vk_workmail::entities::User&, const boost::filesystem::path&)";
  try {
    boost::filesystem::path folders_file;
    boost::filesystem::path messages_file;
    boost::filesystem::path user_record_file;
    // All three names are settled before the first write, so an unusable e-mail leaves no partial
    // set of files behind.
    if (!user_file(directory, file_names::catalogue_folders_directory_name, user.email, folders_file) ||
        !user_file(directory, file_names::catalogue_messages_directory_name, user.email, messages_file) ||
        !user_file(directory, file_names::catalogue_users_directory_name, user.email, user_record_file)) {
      TsLog(TsLogLvl::Error) << where << ": Cannot save info for user " << single_quote(user.email)
                             << ": the e-mail cannot be a file name" << std::endl;
      return false;
    }

    const auto paths = make_full_paths_for_folders(user.mailbox.folders);
    // The set refuses a folder that compares equal to one already in it. bad_ids collects the ids
    // whose letters can then not be assigned to a folder of their own.
    std::set<email::Folder> folders;
    std::unordered_set<std::int64_t> bad_ids;
    for (const auto& folder : user.mailbox.folders) {
      const auto path = paths.find(folder.id);
      if (path == paths.end()) {
        TsLog(TsLogLvl::Warning) << where << ": Full path not found for folder " << single_quote(folder.name)
                                 << " with id " << quoted_id(folder.id) << std::endl;
        bad_ids.insert(folder.id);
        continue;
      }
      // The first of two equal folders stays and the id of the second becomes bad. If ids 5 and 9
      // give equal entries, letters of 5 keep their path while letters of 9 move to
      // failed_folder_name.
      if (!folders.insert(email::Folder{folder.name, path->second, {}}).second) {
        TsLog(TsLogLvl::Warning) << where << ": Folder " << single_quote(folder.name) << " with full name "
                                 << single_quote(path->second) << " and id " << quoted_id(folder.id)
                                 << " has duplicate" << std::endl;
        bad_ids.insert(folder.id);
      }
    }
    // The letters of the bad ids are saved under this name below, so the folder list has to
    // contain it too.
    if (!bad_ids.empty()) folders.insert(email::Folder{failed_folder_name, failed_folder_name, {}});
    if (!modules_common::save_struct(folders_file.string(), folders)) {
      TsLog(TsLogLvl::Warning) << where << ": Can't save list of mailbox folders: " << folders_file
                               << std::endl;
    }

    std::list<email::Message> messages;
    for (const auto& letter : user.mailbox.letters) {
      const auto path = paths.find(letter.folder_id);
      // A letter goes to the failed folder if its folder id is unknown or bad. The test for end
      // comes first and also guards the use of path->second in the call that follows.
      const bool failed = path == paths.end() || bad_ids.count(letter.folder_id) != 0;
      spare_nodes::append(
          messages,
          email::Message{letter.uidl, failed ? std::string(failed_folder_name) : path->second, letter.text2,
                         letter.text3, letter.text4, letter.text5, letter.text6, letter.text7, letter.text8});
    }
    // The result is held in a variable so that the nodes are given back after a failed write as
    // well as after a successful one. The list must be written before it is given back.
    const bool saved = modules_common::save_struct(messages_file.string(), messages);
    spare_nodes::give_back(messages);
    if (!saved) {
      TsLog(TsLogLvl::Warning) << where << ": Can't save list of messages: " << messages_file << std::endl;
    }

    // This is the file that load_user_info reads in a later run, which is why its failure, unlike
    // that of the two lists, fails the whole save.
    if (!modules_common::save_struct(user_record_file.string(), user)) {
      TsLog(TsLogLvl::Error) << where << ": Can't save user info: " << user_record_file << std::endl;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << where << ": Cannot save info for user " << single_quote(user.email)
                           << " due to the following error: " << e.what() << std::endl;
  }
  return false;
}

// Saves only the e-mails of the users. Passing them through a set makes the output sorted and
// drops entries that compare equal, whatever the order of the incoming list.
bool save_user_list(const std::list<backupserver::User>& users, const boost::filesystem::path& directory) {
  static const char* const where =
      "bool vk_workmail::save_user_list(const std::__cxx11::list<backupserver::User>&, "
      "const boost::filesystem::path&)";
  try {
    std::set<email::User> list;
    for (const auto& user : users) list.insert(email::User{user.email(), {}});
    const auto file = file_names::users_list_file(directory);
    if (!modules_common::save_struct(file.string(), list)) {
      TsLog(TsLogLvl::Error) << where << ": Can't save user list: " << file << std::endl;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << where << ": Cannot save user list due to the following error: " << e.what()
                           << std::endl;
  }
  return false;
}

// Replaces user with the record of the previous run, found by e-mail, and then applies the marks
// that user carried on entry. If there is no usable record, user stays as the caller passed it and
// only the log tells, as nothing is returned.
void load_user_info(entities::User& user, const boost::filesystem::path& directory) {
  static const char* const where =
      "void vk_workmail::load_user_info(vk_workmail::entities::User&, const boost::filesystem::path&)";
  try {
    if (directory.empty()) {
      TsLog(TsLogLvl::Warning) << where << ": Meta info directory not set" << std::endl;
      return;
    }
    boost::filesystem::path file;
    if (!user_file(directory, file_names::catalogue_users_directory_name, user.email, file)) {
      TsLog(TsLogLvl::Error) << where << ": Cannot load previous user meta information of "
                             << single_quote(user.email) << ": the e-mail cannot be a file name" << std::endl;
      return;
    }
    if (!boost::filesystem::exists(file)) {
      TsLog(TsLogLvl::Warning) << where << ": Prev meta info not found: " << file << std::endl;
      return;
    }
    // Loading into a separate object keeps a half-read record out of the caller's user when
    // load_struct fails.
    entities::User previous;
    if (!modules_common::load_struct(file.string(), previous)) {
      TsLog(TsLogLvl::Warning) << where << ": Can't load prev user meta info: " << file << std::endl;
      return;
    }
    std::swap(user, previous);
    // previous now holds the record of this run: carry its marks over. A mark read back from the
    // previous catalogue told that run what to do, not this one: the entity is looked at again, from
    // the last_time recorded. A skip mark only stands on a record whose last backup succeeded; otherwise
    // the entity is fetched again.
    const auto carry_marks = [](const entities::Entity& mark, entities::Entity& record) {
      // Old marks are cleared before new ones are applied. A record of success with a new skip
      // becomes skip; a record of skip with a new skip becomes none, so the entity is fetched. A
      // new not_found wins over any recorded state.
      if (record.state == entities::skip || record.state == entities::not_found)
        record.state = entities::none;
      if (mark.state == entities::skip && record.state == entities::success) record.state = entities::skip;
      if (mark.state == entities::not_found) record.state = entities::not_found;
    };
    // Each entity is judged by itself, so a skipped mailbox does not keep the calendars from being
    // fetched.
    carry_marks(previous.mailbox, user.mailbox);
    carry_marks(previous.profile, user.profile);
    carry_marks(previous.address_book, user.address_book);
    carry_marks(previous.calendars, user.calendars);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << where
                           << ": Cannot load previous user meta information due to the following error: "
                           << e.what() << std::endl;
  }
}

// Writes the single record of the common address book, which load_common_address_book_status reads
// back from the directory of the previous run. There is no handler here, so an exception reaches
// the caller.
bool save_common_address_book_status(const entities::CommonAddressBook& status,
                                     const boost::filesystem::path& directory) {
  const auto file = file_names::common_address_book_file(directory);
  if (!modules_common::save_struct(file.string(), status)) {
    TsLog(TsLogLvl::Error) << "bool vk_workmail::save_common_address_book_status(const "
                              "vk_workmail::entities::CommonAddressBook&, const boost::filesystem::path&)"
                           << ": Can't save the common address book record: " << file << std::endl;
    return false;
  }
  return true;
}

// Returns true only when status has been replaced by the stored record. On false, status is
// unchanged, and the caller can go on with the values it already had.
bool load_common_address_book_status(entities::CommonAddressBook& status,
                                     const boost::filesystem::path& directory) {
  static const char* const where =
      "bool vk_workmail::load_common_address_book_status(vk_workmail::entities::CommonAddressBook&, "
      "const boost::filesystem::path&)";
  if (directory.empty()) {
    TsLog(TsLogLvl::Warning) << where << ": Meta info directory not set" << std::endl;
    return false;
  }
  const auto file = file_names::common_address_book_file(directory);
  boost::system::error_code error;
  // With an error code, exists does not throw: a path that cannot be examined gives false and is
  // treated like a missing record.
  if (!boost::filesystem::exists(file, error)) {
    TsLog(TsLogLvl::Warning) << where << ": Prev common address book record not found: " << file << std::endl;
    return false;
  }
  entities::CommonAddressBook previous;
  if (!modules_common::load_struct(file.string(), previous)) {
    TsLog(TsLogLvl::Warning) << where << ": Can't load prev common address book record: " << file
                             << std::endl;
    return false;
  }
  status = previous;
  return true;
}

}  // namespace vk_workmail
