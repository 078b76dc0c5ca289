#pragma once
// The entries of a restore: the archive paths of what the agent fetches (the paths the handlers write,
// file_names.h, below the name of the data tree in the archive), and the looking at, opening and removal
// of an entry of the restore directory without following a symbolic link. Internal to the module
// library.
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "ts_include/ts_resources.h"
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

// An entry of a directory's own, opened below it one component at a time without following a symbolic
// link anywhere on the way (each component with O_NOFOLLOW, those on the way with O_DIRECTORY), so that it
// is an entry of that directory itself or nothing: a link, or an entry of another type, on the way or in
// its place, is refused. A file is opened without waiting (a FIFO never blocks) and must be a regular
// one. Held open, the entry is named by its path through /proc, which the readers of files by path take;
// the lines name it by its own path.
class OwnEntry {
 public:
  enum class Type { file, directory };
  // The entry at `relative` below `base` (no ".." in it; empty: base itself; the base is taken as it is
  // given), or why it did not open: a failure at Step::open on the entry's own path (base/relative) with
  // the system's error (ENOENT: nothing is there, is_missing), or a refusal that says in its reason what
  // stands there: Code::symbolic_link ("a symbolic link") for a link on the way or in the entry's place,
  // Code::not_directory for an entry of another type on the way or in the place of a directory, and
  // Code::not_regular_file for one in the place of a file ("a regular file", "a directory", "a FIFO", "a
  // socket", "a device"). Logs nothing; what_stands words a failure for the lines.
  static ts_status::StatusOr<OwnEntry> open(const boost::filesystem::path& base,
                                            const boost::filesystem::path& relative, Type type);

  // "/proc/self/fd/<n>": the very entry opened, for as long as this object lives.
  std::string path() const;
  // The size of the entry opened.
  std::uintmax_t size() const { return size_; }

 private:
  OwnEntry(ts_resources::UniqueFd descriptor, std::uintmax_t size)
      : descriptor_(std::move(descriptor)), size_(size) {}

  ts_resources::UniqueFd descriptor_;
  std::uintmax_t size_ = 0;
};

// Whether OwnEntry::open found nothing where the entry was looked for.
bool is_missing(const ts_status::Status& opened);
// What stands where OwnEntry::open looked for an entry that it did not open, as the lines say it after
// "is" or "holds": "missing", what a refusal names ("a symbolic link", "a regular file", "a directory",
// "a FIFO", "a socket", "a device"), or "an entry that cannot be opened (<the system's text>)".
std::string what_stands(const ts_status::Status& opened);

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
