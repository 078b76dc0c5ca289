#pragma once
// The meta-information catalogue that a backup writes beside its data tree: "users.txt" with the users
// of the domain and, per user e-mail, "folders/<e-mail>.txt" (folders with full paths),
// "messages/<e-mail>.txt" (letters with their folder paths) and "users/<e-mail>.txt" (status record).
// None of these functions throws; each reports by its result and its log lines.
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "proto/backup.pb.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/file_names.h"

namespace vk_workmail {

// The catalogue's names live in file_names.h; its two files of the whole backup are named here as well.
// A catalogue without the common address book's status record has that book "not recorded".
using file_names::common_address_book_file_name;
using file_names::users_list_file_name;

// Folder path of letters whose folder has no usable full path.
inline constexpr const char* failed_folder_name = "failed_folder";

// Folder id to its full path: the names from the top-level folder down, joined with "/". A folder
// whose parents cannot be followed to the top gets a path beginning with "failed_folder".
std::unordered_map<std::int64_t, std::string> make_full_paths_for_folders(const Folders& folders);

// Makes "folders", "messages" and "users" below the directory.
bool create_meta_info_subdirectories(const boost::filesystem::path& directory);

// Writes the user's folders, messages and status record. Only a failure to write the status record
// (or an e-mail that is not one file name) gives false.
bool save_user_info(const entities::User& user, const boost::filesystem::path& directory);

// Writes "users.txt": one entry per distinct e-mail, ordered.
bool save_user_list(const std::list<backupserver::User>& users, const boost::filesystem::path& directory);

// Replaces user by the previous backup's status record of user.email, keeping the marks that this run
// set: a not-found mark always, a skip mark where the previous record of that entity is a success (a
// skip over a failed backup would leave the entity in no backup of the chain). A skip or not-found state
// of the previous record is no mark of this run: it becomes none, its last_time kept. Unchanged when
// there is no previous record.
void load_user_info(entities::User& user, const boost::filesystem::path& directory);

// Writes the status record of the common address book's backup into the directory.
bool save_common_address_book_status(const entities::CommonAddressBook& status,
                                     const boost::filesystem::path& directory);

// Reads the previous backup's record of the common address book into status. False, with a Warning
// line and status unchanged, when the directory holds none or it cannot be read: not recorded.
bool load_common_address_book_status(entities::CommonAddressBook& status,
                                     const boost::filesystem::path& directory);

}  // namespace vk_workmail
