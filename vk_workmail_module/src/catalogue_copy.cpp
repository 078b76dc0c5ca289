// The reading of a run's catalogue copy.
#include "catalogue_copy.h"

#include <list>

#include "module_framework/safe_values.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/file_names.h"

namespace catalogue_copy {

namespace fs = boost::filesystem;
namespace names = vk_workmail::file_names;
using restore_chain::CatalogueDirectory;
using restore_tree::OwnEntry;

bool holds(const CatalogueDirectory& catalogue, const fs::path& file) {
  const auto entry = OwnEntry::open(catalogue.base, catalogue.directory / file, OwnEntry::Type::file);
  // Only a not-found status counts as nothing there. An entry of another type, or one that fails
  // to open for another reason, counts as held, so a caller does not take it for absent.
  return entry || !ts_status::is_not_found(entry.status());
}

restore_chain::Finding unreadable_line(const char* signature, const CatalogueDirectory& catalogue,
                                       const fs::path& file, const Reading& reading,
                                       const std::string& kind) {
  return restore_chain::Finding{true,
                                std::string(signature) + ": The catalogue file " +
                                    quote((catalogue.path() / file).string()) + " is " + reading.why() +
                                    ": it is not read; what it records cannot be read and is not checked",
                                kind};
}

Reading catalogued_letters(const CatalogueDirectory& catalogue, const std::string& email,
                           const vk_workmail::entities::User& record, std::set<std::string>& uidls,
                           const std::function<void()>& between) {
  // These letters go in before the file is opened, so an absent or unreadable list still leaves
  // them in the set. A letter named in both places is kept once, and what the caller had in the
  // set stays.
  for (const auto& letter : record.mailbox.letters) {
    between();
    uidls.insert(letter.uidl);
  }
  const fs::path file =
      names::catalogue_user_file(fs::path(), names::catalogue_messages_directory_name, email);
  std::list<email::Message> messages;
  const Reading reading = read_record(catalogue, file, messages);
  if (!reading.is_read()) return reading;
  for (const auto& message : messages) {
    between();
    uidls.insert(message.uidl);
  }
  return reading;
}

std::set<std::string> recorded_users(const CatalogueDirectory& catalogue) {
  const fs::path users_directory = catalogue.directory / names::catalogue_users_directory_name;
  const auto directory = OwnEntry::open(catalogue.base, users_directory, OwnEntry::Type::directory);
  // No directory of its own here means no recorded users, while a listing that fails further down
  // throws.
  if (!directory) return {};
  const std::string suffix = names::catalogue_file_suffix;
  std::set<std::string> users;
  for (const auto& name :
       listed_names(directory->path(), catalogue.path() / names::catalogue_users_directory_name,
                    [](const fs::directory_entry&) { return true; })) {
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string email = name.substr(0, name.size() - suffix.size());
    // Cutting the suffix can leave a special name: "...txt" gives "..". The rest is therefore
    // tested again before it counts as an e-mail.
    if (modules_common::is_single_path_component(email)) users.insert(email);
  }
  return users;
}

}  // namespace catalogue_copy
