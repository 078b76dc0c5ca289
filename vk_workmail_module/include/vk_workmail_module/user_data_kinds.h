#pragma once
// The kinds of a user's data that a restore names, in one place: the flags of a plan (UserKinds) and one
// row per kind (user_data_kinds[]) with all that the restore list, the record of a restore directory,
// the checks against the catalogue and the removal of switched-off data take from it. A row is checked
// whole when the module is compiled, so that a kind cannot be half added.
// Internal to the module: its restore planning, chain record and checks include it, and its tests.
#include <cstddef>
#include <iterator>
#include <string_view>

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

// The entries of a user directory that hold a kind: one, or two.
class KindEntries {
 public:
  constexpr KindEntries(const char* first, const char* second = nullptr) : names_{first, second} {}
  constexpr const char* const* begin() const { return names_; }
  constexpr const char* const* end() const { return names_ + (names_[1] == nullptr ? 1 : 2); }

 private:
  const char* names_[2];
};

// One kind of a user's data: its name in the record of a restore directory, the restore parameter that
// chooses it, its flag in a plan, the entries of the user directory that hold it, the name in log lines
// and the part of the user's status record that tells its backup. The mailbox's letters are listed one by
// one in the catalogue.
//
// The key names a stored format: the record "restore_chain.json" of a restore directory outlives the
// build that wrote it, so a key is never changed; a kind added later gets a key of its own, read as not
// fetched from a record that an older build wrote without it.
struct UserDataKind {
  // Every part is given, so that a row cannot leave one out.
  constexpr UserDataKind(const char* key, bool vk_workmail::RestoreParameters::*chosen,
                         bool UserKinds::*planned, KindEntries entries, const char* name,
                         const vk_workmail::entities::Entity& (*record)(const vk_workmail::entities::User&),
                         bool letters)
      : key(key),
        chosen(chosen),
        planned(planned),
        entries(entries),
        name(name),
        record(record),
        letters(letters) {}

  const char* key;
  bool vk_workmail::RestoreParameters::*chosen;
  bool UserKinds::*planned;
  KindEntries entries;
  const char* name;
  const vk_workmail::entities::Entity& (*record)(const vk_workmail::entities::User&);
  bool letters;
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

// In the order of the restore list, which is also the order of the kinds in the record.
inline constexpr UserDataKind user_data_kinds[] = {
    {"profile", &vk_workmail::RestoreParameters::restore_profiles, &UserKinds::profile,
     vk_workmail::file_names::profile_file_name, "profile", &kind_records::profile, false},
    {"personal_book", &vk_workmail::RestoreParameters::restore_personal_ab, &UserKinds::personal_book,
     vk_workmail::file_names::personal_book_file_name, "personal address book", &kind_records::personal_book,
     false},
    {"calendars", &vk_workmail::RestoreParameters::restore_calendars, &UserKinds::calendars,
     vk_workmail::file_names::calendars_directory_name, "calendars", &kind_records::calendars, false},
    {"mailbox",
     &vk_workmail::RestoreParameters::restore_mailboxes,
     &UserKinds::mailbox,
     {vk_workmail::file_names::letters_directory_name, vk_workmail::file_names::xindex_db_directory_name},
     "mailbox",
     &kind_records::mailbox,
     true},
};

// Whether every row is whole (a key, a parameter, a flag, an entry and a name that are there; the
// constructor takes every part) and none shares its key, its parameter or its flag with another.
constexpr bool user_data_kinds_are_whole() {
  for (std::size_t n = 0; n < std::size(user_data_kinds); ++n) {
    const UserDataKind& kind = user_data_kinds[n];
    if (kind.key == nullptr || *kind.key == '\0' || kind.chosen == nullptr || kind.planned == nullptr ||
        *kind.entries.begin() == nullptr || kind.name == nullptr)
      return false;
    for (std::size_t m = 0; m < n; ++m) {
      const UserDataKind& other = user_data_kinds[m];
      if (std::string_view(other.key) == kind.key || other.chosen == kind.chosen ||
          other.planned == kind.planned)
        return false;
    }
  }
  return true;
}
static_assert(user_data_kinds_are_whole(), "a row of user_data_kinds[] lacks a part or repeats another's");
static_assert(sizeof(UserKinds) == std::size(user_data_kinds) * sizeof(bool),
              "every flag of UserKinds has its row in user_data_kinds[]");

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
