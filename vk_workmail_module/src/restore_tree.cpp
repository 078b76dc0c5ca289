// The archive paths of a restore and the entries of a restore directory.
#include "restore_tree.h"

#include <boost/filesystem/operations.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail_module/keys.h"

namespace restore_tree {

namespace {

namespace fs = boost::filesystem;
namespace names = vk_workmail::file_names;

// Stands in for a directory on disk, so the file_names functions that lay out a real data tree
// also build the archive paths and the two layouts cannot drift apart.
fs::path archive_root() {
  return vk_workmail::keys::data_tree_name;
}

fs::path archive_user_directory(const std::string& email) {
  return names::user_directory(archive_root(), email);
}

}  // namespace

// Takes the file_names function itself, as in archive_path(names::users_directory), and calls it
// on the archive root.
std::string archive_path(fs::path (*entry)(const fs::path& root)) {
  return entry(archive_root()).string();
}

std::string user_path(const std::string& email, const char* entry) {
  return (archive_user_directory(email) / entry).string();
}

std::string user_record_path(const std::string& email) {
  return names::user_record_file(archive_user_directory(email)).string();
}

std::string letter_path(const std::string& email, const std::string& letter) {
  return names::letter_file(names::letters_directory(archive_user_directory(email)), letter).string();
}

// A link whose target is gone still counts as an entry. One that cannot be examined reads as
// absent, because the error is dropped.
bool exists_as_entry(const fs::path& path) {
  boost::system::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

void move_entry(const fs::path& from, const fs::path& to) {
  boost::system::error_code error;
  fs::rename(from, to, error);
  if (error)
    throw std::runtime_error("cannot move " + quote(from.string()) + " to " + quote(to.string()) + ": " +
                             error.message());
}

// An absent path is no error for remove_all and gives 0, so callers need not test for it first.
// The text in what stands directly before the quoted path and has to end in a space.
std::uintmax_t remove_entry(const fs::path& path, const std::string& what) {
  boost::system::error_code error;
  const std::uintmax_t removed = fs::remove_all(path, error);
  if (error)
    throw std::runtime_error("cannot remove " + what + quote(path.string()) + ": " + error.message());
  return removed;
}

bool own_directory_or_removed(const fs::path& restore_directory, const fs::path& relative,
                              const std::string& what) {
  const auto entry = OwnEntry::open(restore_directory, relative, OwnEntry::Type::directory);
  if (entry) return true;
  // Tested before the Warning and the removal, so that a directory not yet made passes silently.
  if (ts_status::is_not_found(entry.status())) return false;
  const fs::path path = restore_directory / relative;
  TsLog(TsLogLvl::Warning) << "The restore directory holds " << what_stands(entry.status()) << " in place of "
                           << what << quote(path.string()) << ": removed, never followed" << std::endl;
  remove_entry(path);
  return false;
}

void merge_tree(const fs::path& from, const fs::path& into) {
  const auto status_of = [](const fs::path& path) {
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    // A missing path is an answer, not a failure: merge_tree relies on it for targets that do not
    // exist yet.
    if (error && status.type() != fs::file_not_found)
      throw std::runtime_error("cannot examine " + quote(path.string()) + ": " + error.message());
    return status;
  };
  // A from that is a file or a link is removed without moving anything; a missing one is left at
  // that.
  if (!fs::is_directory(status_of(from))) {
    remove_entry(from);
    return;
  }
  // The directories that are one in both trees, relative to their tops, merged one after the other.
  std::vector<fs::path> directories{fs::path()};
  // A work list instead of recursion. With a directory "a" in both trees, the first pass only
  // notes "a", and a later one moves from/a/x to into/a/x.
  while (!directories.empty()) {
    const fs::path relative = directories.back();
    directories.pop_back();
    boost::system::error_code error;
    for (fs::directory_iterator it(from / relative, error), end; !error && it != end; it.increment(error)) {
      const fs::path name = relative / it->path().filename();
      const fs::path target = into / name;
      const fs::file_status there = status_of(target);
      if (fs::is_directory(status_of(it->path())) && fs::is_directory(there)) {
        directories.push_back(name);
        continue;
      }
      // The target goes first, because a rename cannot replace a directory that has content, nor
      // put a file over a directory.
      if (fs::exists(there)) remove_entry(target);
      move_entry(it->path(), target);
    }
    // A failed listing ends the loop above just as its end does; without this check, entries not
    // yet moved would be lost with from below.
    if (error)
      throw std::runtime_error("cannot list " + quote((from / relative).string()) + ": " + error.message());
  }
  // What remains here are the merged directories, emptied by the moves.
  remove_entry(from);
}

void make_own_directory(const fs::path& restore_directory, const std::string& name) {
  if (own_directory_or_removed(restore_directory, name, "its directory ")) return;
  const fs::path path = restore_directory / name;
  boost::system::error_code error;
  // Also makes restore_directory itself when it is missing.
  fs::create_directories(path, error);
  if (error) throw std::runtime_error("cannot create " + quote(path.string()) + ": " + error.message());
}

}  // namespace restore_tree
