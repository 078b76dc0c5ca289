#pragma once
// The context of a user's mailbox, shared by the mailbox handler and the letters handler below it.
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "proto/backup.pb.h"
#include "vk_workmail/user_context.h"

namespace vk_workmail {

class MailboxContext {
 public:
  explicit MailboxContext(std::shared_ptr<UserContext> user_context);

  EOperation get_operation() const { return user_context->get_operation(); }
  std::shared_ptr<UserContext> get_user_context() const { return user_context; }

  void add_structure(const backupserver::MailboxStructure& structure) { structures.push_back(structure); }
  std::list<backupserver::MailboxStructure>& get_structures() { return structures; }

  // An id already present keeps its path.
  void add_folder_path(std::int64_t id, const boost::filesystem::path& path) {
    folder_paths.emplace(id, path);
  }
  void set_failed_letters_directory(const boost::filesystem::path& path) { failed_letters_directory = path; }

  void set_letters_directory(boost::filesystem::path path) { letters_directory = std::move(path); }
  void set_xindex_db_directory(boost::filesystem::path path) { xindex_db_directory = std::move(path); }
  const boost::filesystem::path& get_letters_directory() const { return letters_directory; }
  const boost::filesystem::path& get_xindex_db_directory() const { return xindex_db_directory; }

 private:
  std::shared_ptr<UserContext> user_context;
  std::list<backupserver::MailboxStructure> structures;  // in the order received
  std::unordered_map<std::int64_t, boost::filesystem::path> folder_paths;
  boost::filesystem::path failed_letters_directory;
  boost::filesystem::path letters_directory;    // user directory / "letters"
  boost::filesystem::path xindex_db_directory;  // user directory / "xindex_db"
};

}  // namespace vk_workmail
