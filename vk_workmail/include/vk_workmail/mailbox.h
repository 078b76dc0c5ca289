#pragma once
// The handler of one user's mailbox: on backup it prepares the letters' directories of the data tree,
// keeps the folder structure in the status record and runs the letters handler; on restore it hands the
// stored letters back, whole or into a destination folder of another mailbox that it creates as needed.
// A failed backup is recorded with last_time left as it was, and takes away what it stored: the two
// directories and the letter records it added to the status record, so that the catalogue lists no
// letter that the backup does not hold and the next incremental backup asks for them again.
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "proto/backup.pb.h"
#include "vk_workmail/base_entity.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/letters.h"
#include "vk_workmail/mailbox_context.h"

namespace vk_workmail {

class Mailbox : public BaseEntity<MailboxContext> {
 public:
  Mailbox(std::shared_ptr<MailboxContext> context, entities::Mailbox* status);

  void full_backup() override;
  void full_restore() override;
  void incremental_backup() override;
  void granular_restore() override;
  bool is_context_complete() override;
  void serialize() override;
  // The stored folder tree is never read back: a restore sends the letters with their own folder ids.
  void deserialize() override {}

  // The pause before each folder creation and after each single-letter restore (one second unless
  // changed); the letters handler gets the same value.
  void set_pause(std::chrono::milliseconds value) { pause = value; }

 private:
  void common_backup();
  void request_mailbox_structures();
  void create_folders_for_restore(std::map<boost::filesystem::path, long int>& ids_by_path,
                                  const std::set<boost::filesystem::path>& paths);
  std::int64_t create_new_folder(const std::string& email, const std::string& name, std::int64_t id,
                                 std::int64_t parent);
  // Runs the letters handler with the given destination folder (0: none).
  void run_letters(std::int64_t folder_id);

  entities::Mailbox* status;
  std::chrono::milliseconds pause = default_request_pause;
};

// A folder name as one element of a folder path: not empty, not "." or "..", without "/" or control
// characters.
bool is_folder_name(const std::string& name);
// A destination folder path: folder names joined by single slashes, each one a folder name.
bool is_folder_path(const std::string& text);

// Full folder path (names from the top-level folder down) to folder id. Throws std::out_of_range for a
// parent id that no structure has and std::runtime_error for parent links that form a loop.
std::map<boost::filesystem::path, long int> make_folder_ids_by_path(
    const std::list<backupserver::MailboxStructure>& structures);

// Every leading part of the path: a/b/c gives a, a/b and a/b/c.
std::set<boost::filesystem::path> split_catalog_path(const boost::filesystem::path& path);

// True when both "xindex_db" and "letters" exist in the user directory.
bool is_mailbox_present(const boost::filesystem::path& user_directory);

}  // namespace vk_workmail
