#pragma once
// The kinds of a user's data that a restore names, in one place: the flags of a plan (UserKinds) and one
// row per kind (user_data_kinds[]) with all that the restore switches (their reading, Info lines and
// offered options), the restore list, the record of a restore directory, the checks against the
// catalogue and the removal of switched-off data take from it. A row is checked whole when the module is
// compiled, so that a kind cannot be half added.
// Internal to the module: its restore parameters, planning, chain record and checks include it, and its
// tests.
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "vk_workmail/context.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail_module/keys.h"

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

// The restore switch of a kind: the module parameter (option -e) that chooses it, the words that name
// the kind in its Info line and its offered option (plural, as "personal address books"), and its place
// among the switches, which keep the order that the Info lines and the offered options have always had
// (it is not the order of the rows).
struct RestoreSwitch {
  const char* key;
  const char* words;
  std::size_t place;
};

// One kind of a user's data: its name in the record of a restore directory, its restore switch and the
// flag of the restore parameters it sets, its flag in a plan, the entries of the user directory that hold
// it, the name in log lines and the part of the user's status record that tells its backup. The
// mailbox's letters are listed one by one in the catalogue.
//
// The key names a stored format: the record "restore_chain.json" of a restore directory outlives the
// build that wrote it, so a key is never changed; a kind added later gets a key of its own, read as not
// fetched from a record that an older build wrote without it. The switch's key is the name that the
// backup system's user interface and the operator's -e give: it is not changed either.
struct UserDataKind {
  // Every part is given, so that a row cannot leave one out.
  constexpr UserDataKind(const char* key, RestoreSwitch restore_switch,
                         bool vk_workmail::RestoreParameters::*chosen, bool UserKinds::*planned,
                         KindEntries entries, const char* name,
                         const vk_workmail::entities::Entity& (*record)(const vk_workmail::entities::User&),
                         bool letters)
      : key(key),
        restore_switch(restore_switch),
        chosen(chosen),
        planned(planned),
        entries(entries),
        name(name),
        record(record),
        letters(letters) {}

  const char* key;
  RestoreSwitch restore_switch;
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
    {"profile",
     {"restore_profiles", "profiles", 0},
     &vk_workmail::RestoreParameters::restore_profiles,
     &UserKinds::profile,
     vk_workmail::file_names::profile_file_name,
     "profile",
     &kind_records::profile,
     false},
    {"personal_book",
     {"restore_personal_ab", "personal address books", 3},
     &vk_workmail::RestoreParameters::restore_personal_ab,
     &UserKinds::personal_book,
     vk_workmail::file_names::personal_book_file_name,
     "personal address book",
     &kind_records::personal_book,
     false},
    {"calendars",
     {"restore_calendars", "calendars", 2},
     &vk_workmail::RestoreParameters::restore_calendars,
     &UserKinds::calendars,
     vk_workmail::file_names::calendars_directory_name,
     "calendars",
     &kind_records::calendars,
     false},
    {"mailbox",
     {"restore_mailboxes", "mailboxes", 1},
     &vk_workmail::RestoreParameters::restore_mailboxes,
     &UserKinds::mailbox,
     {vk_workmail::file_names::letters_directory_name, vk_workmail::file_names::xindex_db_directory_name},
     "mailbox",
     &kind_records::mailbox,
     true},
};

// Whether every row is whole (a key, a switch with its key and words, a parameter, a flag, an entry and a
// name that are there; the constructor takes every part) and none shares its key, its switch's key or
// place, its parameter or its flag with another. The common address book's switch is no kind's: no row
// takes its key or its parameter.
constexpr bool user_data_kinds_are_whole() {
  const auto given = [](const char* text) { return text != nullptr && *text != '\0'; };
  for (std::size_t n = 0; n < std::size(user_data_kinds); ++n) {
    const UserDataKind& kind = user_data_kinds[n];
    const RestoreSwitch& restore_switch = kind.restore_switch;
    if (!given(kind.key) || !given(restore_switch.key) || !given(restore_switch.words) ||
        restore_switch.place >= std::size(user_data_kinds) || kind.chosen == nullptr ||
        kind.planned == nullptr || *kind.entries.begin() == nullptr || kind.name == nullptr)
      return false;
    if (std::string_view(restore_switch.key) == vk_workmail::keys::restore_common_ab ||
        kind.chosen == &vk_workmail::RestoreParameters::restore_common_ab)
      return false;
    for (std::size_t m = 0; m < n; ++m) {
      const UserDataKind& other = user_data_kinds[m];
      if (std::string_view(other.key) == kind.key ||
          std::string_view(other.restore_switch.key) == restore_switch.key ||
          other.restore_switch.place == restore_switch.place || other.chosen == kind.chosen ||
          other.planned == kind.planned)
        return false;
    }
  }
  return true;
}
static_assert(user_data_kinds_are_whole(), "a row of user_data_kinds[] lacks a part or repeats another's");
static_assert(sizeof(UserKinds) == std::size(user_data_kinds) * sizeof(bool),
              "every flag of UserKinds has its row in user_data_kinds[]");

// The row whose switch has the place; the places are those of the rows, each once (checked above).
constexpr const UserDataKind& kind_at_switch_place(std::size_t place) {
  for (const auto& kind : user_data_kinds) {
    if (kind.restore_switch.place == place) return kind;
  }
  throw std::out_of_range("no restore switch of a kind has this place");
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
