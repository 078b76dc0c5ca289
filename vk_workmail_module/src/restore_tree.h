#pragma once
// The entries of a restore: the archive paths of what the agent fetches (the paths the handlers write,
// file_names.h, below the name of the data tree in the archive), and the looking at, opening and removal
// of an entry of the restore directory without following a symbolic link. Internal to the module
// library.
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "ts_include/ts_own_entry.h"
#include "ts_include/ts_status.h"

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
// Renames the entry at from to to (a link itself, never its target). Throws std::runtime_error
// "cannot move " + the quoted paths + the system's text.
void move_entry(const boost::filesystem::path& from, const boost::filesystem::path& to);

// An entry of a directory's own, opened without following a symbolic link, and the words for what stands
// where it was not opened: the foundation's (ts_include/ts_own_entry.h).
using OwnEntry = voduvuva_common::OwnEntry;
using voduvuva_common::what_stands;

// Opens `relative` below restore_directory as a directory of its own (OwnEntry::open): true when it is
// one. Anything else in its place is removed as an entry (never followed), with the Warning "The restore
// directory holds <what stands> in place of <what><the quoted path>: removed, never followed"; false then
// and when nothing is there. Throws when the removal fails.
bool own_directory_or_removed(const boost::filesystem::path& restore_directory,
                              const boost::filesystem::path& relative, const std::string& what);

// Moves what the tree `from` holds into the tree `into`: an entry of `from` takes the place of the
// entry of the same name in `into` (which goes as an entry, with its content), and a directory that is
// one in both is merged in the same way; `from` is then removed. As the agent would have unpacked
// `from` over `into`. No link is followed: a link is moved or removed as itself. Throws on any failure.
void merge_tree(const boost::filesystem::path& from, const boost::filesystem::path& into);

// Makes sure that `name` is a directory of restore_directory's own: a link or an entry of another type in
// its place is removed as an entry (never followed), with a Warning, and the directory made. Throws when it
// cannot be.
void make_own_directory(const boost::filesystem::path& restore_directory, const std::string& name);

}  // namespace restore_tree
