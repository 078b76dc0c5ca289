#pragma once
// The names on disk, in one place: the data tree that a backup writes and a restore reads back, and the
// catalogue that a backup writes beside it. Every handler, the domain and user walks, the catalogue and
// the restore planning take their names from here, so that the paths a restore asks the agent for are
// the paths the handlers wrote. A name changed here changes what earlier backups are read as: these
// names are a stored format.
//
// The data tree, below its root (the Context's serializing path; on a restore, the data tree in the
// restore directory):
//
//   domain/Domain.info                           the domain's name as text
//   contacts/contact_<e-mail>.bin                the common address book, one contact per file
//   users/<e-mail>/UserInfo.bin                  the user as the service listed it
//   users/<e-mail>/Profile.bin                   the profile
//   users/<e-mail>/Book.bin                      the personal address book
//   users/<e-mail>/calendars/CalendarsUser.bin   the user's calendar record
//   users/<e-mail>/calendars/<uid>/Calendar.bin  one calendar
//   users/<e-mail>/calendars/<uid>/events/<event uid>/Event.bin
//   users/<e-mail>/letters/<uidl>                one letter, named after its uidl
//   users/<e-mail>/xindex_db/xindex_db_<end time>_<n>.bin
//                                                the n-th index database of the run that ended then
//
// Every file but Domain.info holds one protocol-buffer message in wire form (message_file.h).
//
// The catalogue, below the meta-information directory:
//
//   users.txt                      every user the backup queued
//   folders/<e-mail>.txt           the user's folders with their full paths
//   messages/<e-mail>.txt          the user's letters with their folder paths
//   users/<e-mail>.txt             the user's status record
//   common_address_book.txt        the status record of the common address book
//
// The restore directory, into which a restore's agent unpacks, holds beside the data tree ("vk_workmail")
// what each run of the backup chain unpacked into it:
//
//   restore_chain.json             the runs in chain order: each backup's facts and what its run planned
//   restore_chain/<n>/             the catalogue of the n-th run (from 0), as its snapshot held it
//   restore_chain.tree/            while the agent unpacks a later run: the data tree of the runs before
//   restore_chain/partial/         while a run's catalogue is copied: the copy, before it takes its place
//
// The functions only join names: an e-mail, a uid or a uidl that comes from outside must be checked to be
// one path component before it is given to them (the callers do so), or the path leaves its directory.
// Paths of a user's data take the user directory (user_directory), those of a calendar's events the
// events directory (events_directory).
#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vk_workmail {
namespace file_names {

// The data tree.
inline constexpr const char* domain_directory_name = "domain";
inline constexpr const char* domain_file_name = "Domain.info";
inline constexpr const char* contacts_directory_name = "contacts";
inline constexpr const char* contact_file_prefix = "contact_";
inline constexpr const char* contact_file_suffix = ".bin";
inline constexpr const char* users_directory_name = "users";
inline constexpr const char* user_record_file_name = "UserInfo.bin";
inline constexpr const char* profile_file_name = "Profile.bin";
inline constexpr const char* personal_book_file_name = "Book.bin";
inline constexpr const char* calendars_directory_name = "calendars";
inline constexpr const char* calendars_user_file_name = "CalendarsUser.bin";
inline constexpr const char* calendar_file_name = "Calendar.bin";
inline constexpr const char* events_directory_name = "events";
inline constexpr const char* event_file_name = "Event.bin";
inline constexpr const char* letters_directory_name = "letters";
inline constexpr const char* xindex_db_directory_name = "xindex_db";
inline constexpr const char* xindex_db_file_prefix = "xindex_db_";
inline constexpr const char* xindex_db_file_suffix = ".bin";

inline boost::filesystem::path domain_directory(const boost::filesystem::path& root) {
  return root / domain_directory_name;
}
inline boost::filesystem::path domain_file(const boost::filesystem::path& root) {
  return domain_directory(root) / domain_file_name;
}

inline boost::filesystem::path contacts_directory(const boost::filesystem::path& root) {
  return root / contacts_directory_name;
}
inline std::string contact_file_name(const std::string& email) {
  return contact_file_prefix + email + contact_file_suffix;
}

inline boost::filesystem::path users_directory(const boost::filesystem::path& root) {
  return root / users_directory_name;
}
inline boost::filesystem::path user_directory(const boost::filesystem::path& root, const std::string& email) {
  return users_directory(root) / email;
}
inline boost::filesystem::path user_record_file(const boost::filesystem::path& user_directory) {
  return user_directory / user_record_file_name;
}
inline boost::filesystem::path profile_file(const boost::filesystem::path& user_directory) {
  return user_directory / profile_file_name;
}
inline boost::filesystem::path personal_book_file(const boost::filesystem::path& user_directory) {
  return user_directory / personal_book_file_name;
}

inline boost::filesystem::path calendars_directory(const boost::filesystem::path& user_directory) {
  return user_directory / calendars_directory_name;
}
inline boost::filesystem::path calendars_user_file(const boost::filesystem::path& user_directory) {
  return calendars_directory(user_directory) / calendars_user_file_name;
}
inline boost::filesystem::path calendar_directory(const boost::filesystem::path& user_directory,
                                                  const std::string& calendar_uid) {
  return calendars_directory(user_directory) / calendar_uid;
}
inline boost::filesystem::path calendar_file(const boost::filesystem::path& user_directory,
                                             const std::string& calendar_uid) {
  return calendar_directory(user_directory, calendar_uid) / calendar_file_name;
}
inline boost::filesystem::path events_directory(const boost::filesystem::path& user_directory,
                                                const std::string& calendar_uid) {
  return calendar_directory(user_directory, calendar_uid) / events_directory_name;
}
inline boost::filesystem::path event_directory(const boost::filesystem::path& events_directory,
                                               const std::string& event_uid) {
  return events_directory / event_uid;
}
inline boost::filesystem::path event_file(const boost::filesystem::path& events_directory,
                                          const std::string& event_uid) {
  return event_directory(events_directory, event_uid) / event_file_name;
}

inline boost::filesystem::path letters_directory(const boost::filesystem::path& user_directory) {
  return user_directory / letters_directory_name;
}
inline boost::filesystem::path letter_file(const boost::filesystem::path& letters_directory,
                                           const std::string& uidl) {
  return letters_directory / uidl;
}
inline boost::filesystem::path xindex_db_directory(const boost::filesystem::path& user_directory) {
  return user_directory / xindex_db_directory_name;
}
inline std::string xindex_db_file_name(std::int64_t end_ts, int counter) {
  return xindex_db_file_prefix + std::to_string(end_ts) + "_" + std::to_string(counter) +
         xindex_db_file_suffix;
}

// The catalogue.
inline constexpr const char* users_list_file_name = "users.txt";
inline constexpr const char* catalogue_folders_directory_name = "folders";
inline constexpr const char* catalogue_messages_directory_name = "messages";
inline constexpr const char* catalogue_users_directory_name = "users";
inline constexpr const char* catalogue_file_suffix = ".txt";
inline constexpr const char* common_address_book_file_name = "common_address_book.txt";

inline boost::filesystem::path users_list_file(const boost::filesystem::path& meta_info_directory) {
  return meta_info_directory / users_list_file_name;
}
// The file of the user in one of the per-user directories (catalogue_*_directory_name).
inline boost::filesystem::path catalogue_user_file(const boost::filesystem::path& meta_info_directory,
                                                   const char* directory_name, const std::string& email) {
  return meta_info_directory / directory_name / (email + catalogue_file_suffix);
}
inline boost::filesystem::path user_status_file(const boost::filesystem::path& meta_info_directory,
                                                const std::string& email) {
  return catalogue_user_file(meta_info_directory, catalogue_users_directory_name, email);
}
inline boost::filesystem::path common_address_book_file(const boost::filesystem::path& meta_info_directory) {
  return meta_info_directory / common_address_book_file_name;
}

// The restore directory.
inline constexpr const char* restore_chain_file_name = "restore_chain.json";
inline constexpr const char* restore_chain_directory_name = "restore_chain";
inline constexpr const char* restore_chain_tree_name = "restore_chain.tree";
inline constexpr const char* restore_chain_partial_name = "partial";

inline boost::filesystem::path restore_chain_file(const boost::filesystem::path& restore_directory) {
  return restore_directory / restore_chain_file_name;
}
inline boost::filesystem::path restore_chain_catalogue(const boost::filesystem::path& restore_directory,
                                                       std::size_t run) {
  return restore_directory / restore_chain_directory_name / std::to_string(run);
}

}  // namespace file_names
}  // namespace vk_workmail
