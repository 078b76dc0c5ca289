#include "ts_include/ts_own_entry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "ts_include/ts_files.h"

namespace voduvuva_common {

namespace {

namespace fs = boost::filesystem;
using ts_status::Code;
using ts_status::Status;
using ts_status::Step;

// The system's error of the opening of the entry at shown: nothing there is Code::not_found.
Status failed(const std::string& shown, int error_number) {
  if (error_number == ENOENT) return Status::not_found(Step::open, shown);
  return Status::failure(Step::open, shown, error_number);
}

// What failed, from what stands where an entry was opened (its file type bits; 0: not known) and the
// system's error of that opening.
Status refused(const std::string& shown, unsigned found, bool directory_wanted, int error_number) {
  // O_NOFOLLOW refuses a link with ELOOP, also when its type could not be looked at.
  if (file_type_words(found) == nullptr && error_number == ELOOP) found = S_IFLNK;
  if (found == S_IFLNK) return Status::refusal(Step::open, shown, Code::symbolic_link);
  const char* words = file_type_words(found);
  if (words == nullptr) return failed(shown, error_number);
  return Status::refusal(Step::open, shown, directory_wanted ? Code::not_directory : Code::not_regular_file,
                         words);
}

}  // namespace

ts_status::StatusOr<OwnEntry> OwnEntry::open(const fs::path& base, const fs::path& relative, Type type) {
  const std::string shown = (relative.empty() ? base : base / relative).string();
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
  if (!at.valid()) return failed(shown, errno);
  if (components.empty()) {
    struct stat status {};
    if (::fstat(at.get(), &status) != 0) return failed(shown, errno);
    if (!directory && !S_ISREG(status.st_mode))
      return refused(shown, status.st_mode & S_IFMT, directory, EINVAL);
    return OwnEntry(std::move(at), static_cast<std::uintmax_t>(status.st_size));
  }
  for (std::size_t n = 0; n + 1 < components.size(); ++n) {
    auto next = open_at(at.get(), components[n].c_str(), shown, Type::directory);
    if (!next) return next.status();
    at.reset(next->release());
  }
  return open_at(at.get(), components.back().c_str(), shown, type);
}

ts_status::StatusOr<OwnEntry> OwnEntry::open_at(int directory, const char* name, const std::string& shown,
                                                Type type) {
  const bool directory_wanted = type == Type::directory;
  ts_resources::UniqueFd entry(::openat(
      directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory_wanted ? O_DIRECTORY : O_NONBLOCK)));
  if (!entry.valid()) {
    const int error = errno;
    // What stands there when it is of another type, for the lines: a link opened with O_DIRECTORY says
    // ENOTDIR as a file would, and a socket says ENXIO.
    if (error != ELOOP && error != ENOTDIR && error != ENXIO) return failed(shown, error);
    struct stat found {};
    if (::fstatat(directory, name, &found, AT_SYMLINK_NOFOLLOW) == 0)
      return refused(shown, found.st_mode & S_IFMT, directory_wanted, error);
    // Gone since it was opened: nothing is there now.
    if (errno == ENOENT) return Status::not_found(Step::open, shown);
    return refused(shown, 0, directory_wanted, error);
  }
  struct stat status {};
  if (::fstat(entry.get(), &status) != 0) return failed(shown, errno);
  if (directory_wanted ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode))
    return refused(shown, status.st_mode & S_IFMT, directory_wanted, directory_wanted ? ENOTDIR : EINVAL);
  return OwnEntry(std::move(entry), static_cast<std::uintmax_t>(status.st_size));
}

std::string OwnEntry::path() const {
  return "/proc/self/fd/" + std::to_string(descriptor_.get());
}

std::string what_stands(const Status& opened) {
  if (ts_status::is_not_found(opened)) return "missing";
  if (opened.code() == Code::system_error) return "an entry that cannot be opened (" + opened.reason() + ")";
  return opened.reason();
}

}  // namespace voduvuva_common
