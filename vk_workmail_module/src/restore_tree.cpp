// The archive paths of a restore and the entries of a restore directory.
#include "restore_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail_module/keys.h"

namespace restore_tree {

namespace {

namespace fs = boost::filesystem;
namespace names = vk_workmail::file_names;
using ts_status::Code;
using ts_status::Status;
using ts_status::Step;

fs::path archive_root() {
  return vk_workmail::keys::data_tree_name;
}

fs::path archive_user_directory(const std::string& email) {
  return names::user_directory(archive_root(), email);
}

}  // namespace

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

std::uintmax_t remove_entry(const fs::path& path, const std::string& what) {
  boost::system::error_code error;
  const std::uintmax_t removed = fs::remove_all(path, error);
  if (error)
    throw std::runtime_error("cannot remove " + what + quote(path.string()) + ": " + error.message());
  return removed;
}

ts_status::StatusOr<OwnEntry> OwnEntry::open(const fs::path& base, const fs::path& relative, Type type) {
  const std::string shown = (relative.empty() ? base : base / relative).string();
  // What failed, from what stands where an entry was opened (its file type bits; 0: not known) and the
  // system's error of that opening.
  const auto refused = [&shown](unsigned found, bool directory_wanted, int error_number) {
    // O_NOFOLLOW refuses a link with ELOOP, also when its type could not be looked at.
    if (voduvuva_common::file_type_words(found) == nullptr && error_number == ELOOP) found = S_IFLNK;
    if (found == S_IFLNK) return Status::refusal(Step::open, shown, Code::symbolic_link);
    const char* words = voduvuva_common::file_type_words(found);
    if (words == nullptr) return Status::failure(Step::open, shown, error_number);
    return Status::refusal(Step::open, shown, directory_wanted ? Code::not_directory : Code::not_regular_file,
                           words);
  };
  std::vector<std::string> components;
  for (const auto& component : relative) {
    const std::string name = component.string();
    if (name.empty() || name == ".") continue;
    if (name == ".." || name == "/") return Status::failure(Step::open, shown, EINVAL);
    components.push_back(name);
  }
  const bool directory = type == Type::directory;
  ts_resources::UniqueFd at(::open(
      base.c_str(), O_RDONLY | O_CLOEXEC | (components.empty() && !directory ? O_NONBLOCK : O_DIRECTORY)));
  if (!at.valid()) {
    const int error = errno;
    return Status::failure(Step::open, shown, error);
  }
  for (std::size_t n = 0; n < components.size(); ++n) {
    const bool last = n + 1 == components.size();
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last && !directory ? O_NONBLOCK : O_DIRECTORY);
    ts_resources::UniqueFd next(::openat(at.get(), components[n].c_str(), flags));
    if (!next.valid()) {
      const int error = errno;
      // What stands there when it is of another type, for the lines: a link opened with O_DIRECTORY says
      // ENOTDIR as a file would.
      struct stat found {};
      const bool other_type = error == ELOOP || error == ENOTDIR || error == ENXIO;
      const bool known =
          other_type && ::fstatat(at.get(), components[n].c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
      return refused(known ? found.st_mode & S_IFMT : 0, !last || directory, error);
    }
    at = std::move(next);
  }
  struct stat status {};
  if (::fstat(at.get(), &status) != 0) {
    const int error = errno;
    return Status::failure(Step::open, shown, error);
  }
  if (directory ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode))
    return refused(status.st_mode & S_IFMT, directory, directory ? ENOTDIR : EINVAL);
  return OwnEntry(std::move(at), static_cast<std::uintmax_t>(status.st_size));
}

bool is_missing(const Status& opened) {
  return opened.code() == Code::system_error && opened.error_number() == ENOENT;
}

std::string what_stands(const Status& opened) {
  if (is_missing(opened)) return "missing";
  if (opened.code() == Code::system_error) return "an entry that cannot be opened (" + opened.reason() + ")";
  return opened.reason();
}

std::string OwnEntry::path() const {
  return "/proc/self/fd/" + std::to_string(descriptor_.get());
}

void merge_tree(const fs::path& from, const fs::path& into) {
  const auto status_of = [](const fs::path& path) {
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error && status.type() != fs::file_not_found)
      throw std::runtime_error("cannot examine " + quote(path.string()) + ": " + error.message());
    return status;
  };
  if (!fs::is_directory(status_of(from))) {
    remove_entry(from);
    return;
  }
  // The directories that are one in both trees, relative to their tops, merged one after the other.
  std::vector<fs::path> directories{fs::path()};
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
      if (fs::exists(there)) remove_entry(target);
      move_entry(it->path(), target);
    }
    if (error)
      throw std::runtime_error("cannot list " + quote((from / relative).string()) + ": " + error.message());
  }
  remove_entry(from);
}

void make_own_directory(const fs::path& restore_directory, const std::string& name) {
  const auto entry = OwnEntry::open(restore_directory, name, OwnEntry::Type::directory);
  if (entry) return;
  const fs::path path = restore_directory / name;
  if (!is_missing(entry.status())) {
    TsLog(TsLogLvl::Warning) << "The restore directory holds " << what_stands(entry.status())
                             << " in place of its directory " << quote(path.string())
                             << ": removed, never followed" << std::endl;
    remove_entry(path);
  }
  boost::system::error_code error;
  fs::create_directories(path, error);
  if (error) throw std::runtime_error("cannot create " + quote(path.string()) + ": " + error.message());
}

}  // namespace restore_tree
