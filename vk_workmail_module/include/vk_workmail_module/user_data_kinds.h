#pragma once
// The kinds of a user's data that a restore names, in one place: the flags of a plan (UserKinds), the
// table the restore list, the checks against the catalogue and the removal of switched-off data take
// them from (user_data_kinds[]), and their names in the record of a restore directory (kind_keys[]).
// Internal to the module: its restore planning, chain record and checks include it, and its tests.
//
// kind_keys[] names a stored format: the record "restore_chain.json" of a restore directory outlives the
// build that wrote it, so a name there is never changed; a kind added later gets a name of its own, read
// with a default from a record that an older build wrote without it.
#include <utility>
#include <vector>

#include "vk_workmail/context.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/file_names.h"

namespace restore_planning {

// The kinds of the users' data that a plan fetches.
struct UserKinds {
  bool profile = true;
  bool personal_book = true;
  bool calendars = true;
  bool mailbox = true;
};

// One kind of a user's data: the restore parameter that chooses it, its flag in a plan, the entries of
// the user directory that hold it, the name in log lines and the part of the user's status record that
// tells its backup. The mailbox's letters are listed one by one in the catalogue.
struct UserDataKind {
  bool vk_workmail::RestoreParameters::*chosen;
  bool UserKinds::*planned;
  std::vector<const char*> entries;
  const char* name;
  const vk_workmail::entities::Entity& (*record)(const vk_workmail::entities::User&);
  bool letters = false;
};

namespace kind_records {
inline const vk_workmail::entities::Entity& profile(const vk_workmail::entities::User& user) {
  return user.profile;
}
inline const vk_workmail::entities::Entity& personal_book(const vk_workmail::entities::User& user) {
  return user.address_book;
}
inline const vk_workmail::entities::Entity& calendars(const vk_workmail::entities::User& user) {
  return user.calendars;
}
inline const vk_workmail::entities::Entity& mailbox(const vk_workmail::entities::User& user) {
  return user.mailbox;
}
}  // namespace kind_records

// In the order of the restore list.
inline const UserDataKind user_data_kinds[] = {
    {&vk_workmail::RestoreParameters::restore_profiles,
     &UserKinds::profile,
     {vk_workmail::file_names::profile_file_name},
     "profile",
     &kind_records::profile},
    {&vk_workmail::RestoreParameters::restore_personal_ab,
     &UserKinds::personal_book,
     {vk_workmail::file_names::personal_book_file_name},
     "personal address book",
     &kind_records::personal_book},
    {&vk_workmail::RestoreParameters::restore_calendars,
     &UserKinds::calendars,
     {vk_workmail::file_names::calendars_directory_name},
     "calendars",
     &kind_records::calendars},
    {&vk_workmail::RestoreParameters::restore_mailboxes,
     &UserKinds::mailbox,
     {vk_workmail::file_names::letters_directory_name, vk_workmail::file_names::xindex_db_directory_name},
     "mailbox",
     &kind_records::mailbox,
     true},
};

// The kinds of a plan by their names in the record of a restore directory (a stored format).
inline constexpr std::pair<const char*, bool UserKinds::*> kind_keys[] = {
    {"profile", &UserKinds::profile},
    {"personal_book", &UserKinds::personal_book},
    {"calendars", &UserKinds::calendars},
    {"mailbox", &UserKinds::mailbox},
};

// The name of a kind in the record.
inline const char* kind_key(const UserDataKind& kind) {
  for (const auto& [name, member] : kind_keys) {
    if (member == kind.planned) return name;
  }
  return "";
}

// The kinds that the parameters choose.
inline UserKinds kinds_of(const vk_workmail::RestoreParameters& parameters) {
  UserKinds kinds;
  for (const auto& kind : user_data_kinds) kinds.*kind.planned = parameters.*kind.chosen;
  return kinds;
}

// Whether the parameters choose every kind of the users' data.
inline bool every_user_kind_chosen(const vk_workmail::RestoreParameters& parameters) {
  for (const auto& kind : user_data_kinds) {
    if (!(parameters.*kind.chosen)) return false;
  }
  return true;
}

}  // namespace restore_planning
