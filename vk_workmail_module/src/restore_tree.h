#pragma once
// The entries of a restore: the archive paths of what the agent fetches (the paths the handlers write,
// file_names.h, below the name of the data tree in the archive), and the looking at and removal of an
// entry of the restore directory without following a symbolic link. Internal to the module library.
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>

namespace restore_tree {

// The archive path of an entry at the top of the data tree (domain_directory, contacts_directory,
// users_directory of file_names.h).
std::string archive_path(boost::filesystem::path (*entry)(const boost::filesystem::path& root));
// The archive paths of an entry of a user directory, of the user record and of one letter.
std::string user_path(const std::string& email, const char* entry);
std::string user_record_path(const std::string& email);
std::string letter_path(const std::string& email, const std::string& letter);

// Whether there is an entry at path itself, of any type (a link counts, its target is not looked at).
bool exists_as_entry(const boost::filesystem::path& path);
// Removes the entry at path with its content, a link itself and never its target; nothing to do when
// there is none. Throws std::runtime_error "cannot remove " + what + the quoted path + the system's text;
// gives the number of entries removed.
std::uintmax_t remove_entry(const boost::filesystem::path& path, const std::string& what = std::string());

}  // namespace restore_tree
