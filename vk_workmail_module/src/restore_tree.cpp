// The archive paths of a restore and the entries of a restore directory.
#include "restore_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail_module/keys.h"

namespace restore_tree {

namespace {

namespace fs = boost::filesystem;
namespace names = vk_workmail::file_names;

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

std::uintmax_t remove_entry(const fs::path& path, const std::string& what) {
  boost::system::error_code error;
  const std::uintmax_t removed = fs::remove_all(path, error);
  if (error)
    throw std::runtime_error("cannot remove " + what + quote(path.string()) + ": " + error.message());
  return removed;
}

OwnEntry OwnEntry::open(const fs::path& base, const fs::path& relative, Type type) {
  OwnEntry entry;
  std::vector<std::string> components;
  for (const auto& component : relative) {
    const std::string name = component.string();
    if (name.empty() || name == ".") continue;
    if (name == ".." || name == "/") {
      entry.error_ = EINVAL;
      return entry;
    }
    components.push_back(name);
  }
  const bool directory = type == Type::directory;
  ts_resources::UniqueFd at(::open(
      base.c_str(), O_RDONLY | O_CLOEXEC | (components.empty() && !directory ? O_NONBLOCK : O_DIRECTORY)));
  for (std::size_t n = 0; at.valid() && n < components.size(); ++n) {
    const bool last = n + 1 == components.size();
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last && !directory ? O_NONBLOCK : O_DIRECTORY);
    ts_resources::UniqueFd next(::openat(at.get(), components[n].c_str(), flags));
    if (!next.valid()) {
      entry.error_ = errno;
      // What stands there when it is of another type, for the lines: a link opened with O_DIRECTORY says
      // ENOTDIR as a file would.
      struct stat found {};
      const bool other_type = entry.error_ == ELOOP || entry.error_ == ENOTDIR || entry.error_ == ENXIO;
      if (other_type && ::fstatat(at.get(), components[n].c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.type_ = found.st_mode & S_IFMT;
        if (S_ISLNK(found.st_mode)) entry.error_ = ELOOP;
      }
      return entry;
    }
    at = std::move(next);
  }
  if (!at.valid()) {
    entry.error_ = errno;
    return entry;
  }
  struct stat status {};
  if (::fstat(at.get(), &status) != 0) {
    entry.error_ = errno;
    return entry;
  }
  if (directory ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
    entry.error_ = directory ? ENOTDIR : EINVAL;
    entry.type_ = status.st_mode & S_IFMT;
    return entry;
  }
  entry.size_ = static_cast<std::uintmax_t>(status.st_size);
  entry.descriptor_ = std::move(at);
  return entry;
}

std::string OwnEntry::reason() const {
  if (error_ == ENOENT) return "missing";
  switch (type_) {
    case S_IFLNK:
      return "a symbolic link";
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFBLK:
    case S_IFCHR:
      return "a device";
    default:
      break;
  }
  if (error_ == ELOOP) return "a symbolic link";
  return "an entry that cannot be opened (" + voduvuva_common::strerror_string(error_) + ")";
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
  const auto move = [](const fs::path& source, const fs::path& target) {
    boost::system::error_code error;
    fs::rename(source, target, error);
    if (error)
      throw std::runtime_error("cannot move " + quote(source.string()) + " to " + quote(target.string()) +
                               ": " + error.message());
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
      move(it->path(), target);
    }
    if (error)
      throw std::runtime_error("cannot list " + quote((from / relative).string()) + ": " + error.message());
  }
  remove_entry(from);
}

void make_own_directory(const fs::path& restore_directory, const std::string& name) {
  const OwnEntry entry = OwnEntry::open(restore_directory, name, OwnEntry::Type::directory);
  if (entry.valid()) return;
  const fs::path path = restore_directory / name;
  if (entry.error() != ENOENT) {
    TsLog(TsLogLvl::Warning) << "The restore directory holds " << entry.reason()
                             << " in place of its directory " << quote(path.string())
                             << ": removed, never followed" << std::endl;
    remove_entry(path);
  }
  boost::system::error_code error;
  fs::create_directories(path, error);
  if (error) throw std::runtime_error("cannot create " + quote(path.string()) + ": " + error.message());
}

}  // namespace restore_tree
