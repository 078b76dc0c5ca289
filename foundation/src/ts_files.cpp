/*
 * Answers questions about files, free space and group membership, and reads, writes, syncs and
 * removes files. The functions share no state, but they report failure in different ways: the
 * older style returns false, 0 or an empty text and prints or logs the reason, while
 * read_regular_file and write_file return a status naming the step that failed.
 * save_directory_files_info walks a tree and builds each record from the small attribute getters
 * above it. Wherever errno is reported, it has to be read before another call can change it.
 */
#include "ts_include/ts_files.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <vector>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_resources.h"

namespace fs = boost::filesystem;

namespace {

// Free space for unprivileged users on path's file system; false with the perror text set on failure.
bool available_space(const std::string& path, std::uint64_t& space, std::string& failure) {
  // f_bavail leaves out the blocks reserved for root, so the result can be lower than the total
  // free space.
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) {
    failure = "Can't call statfs for: " + path;
    return false;
  }
  space = static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_bsize);
  return true;
}

// Whether the free space on path's file system is at least the size that needed_size gives; each
// failure passes its text to perror.
template <typename NeededSize>
bool enough_space(const std::string& path, NeededSize needed_size) {
  // needed_size runs only once the free space is known, and perror follows either failure directly
  // because it prints the errno of the call that failed. A size exactly equal to the free space
  // passes.
  try {
    std::uint64_t space = 0;
    std::uint64_t needed = 0;
    std::string failure;
    if (!available_space(path, space, failure) || !needed_size(needed, failure)) {
      std::perror(failure.c_str());
      return false;
    }
    return space >= needed;
  } catch (const std::exception& error) {
    std::cerr << "ts_utils_common::check_free_space: " << error.what() << std::endl;
    return false;
  }
}

// A file opened read-only without waiting for a writer (a FIFO would block a plain open).
int open_without_blocking(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

namespace ts_utils_common {

const std::string role_administrator = "Administrator";
const std::string role_supervisor = "Supervisor";
const std::string role_maintainer = "Maintainer";
const std::string role_it_auditor = "IT-auditor";

// On failure sparse is left unset and error holds the reason.
bool is_sparse_file(const std::string& path, bool& sparse, std::string& error) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    error = voduvuva_common::strerror_string(errno);
    return false;
  }
  // st_blocks counts units of 512 bytes whatever the file system's block size. A file of 1048576
  // bytes with 8 blocks holds 4096 bytes on disk and is sparse; one of 5000 bytes with 16 blocks
  // holds 8192 and is not.
  sparse = static_cast<long long>(status.st_blocks) * 512 < static_cast<long long>(status.st_size);
  return true;
}

// Accepts regular files and block devices. 0 is returned for an empty file and for a failure
// alike; only the failure writes to the error output.
std::uint64_t get_file_size(const std::string& path) {
  // The type is known before anything is opened.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    // Saved first, since writing to the stream may change errno.
    const int error = errno;
    std::cerr << "Error in 'stat' system call: " << voduvuva_common::strerror_string(error) << ". " << path
              << std::endl;
    return 0;
  }
  if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
    std::cerr << "get_file_size: wrong input file type " << path << std::endl;
    return 0;
  }
  const ts_resources::UniqueFd fd(open_without_blocking(path));
  if (!fd.valid()) {
    std::perror(("get_file_size: open input_file: " + path + ": ").c_str());
    return 0;
  }
  // stat gives no usable size for a block device, so the ioctl replaces this value with the
  // device's capacity in bytes.
  std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  if (S_ISBLK(status.st_mode) && ioctl(fd.get(), BLKGETSIZE64, &size) != 0) {
    const int error = errno;
    std::cerr << "Unable to ioctl BLKGETSIZE64 for block device: " << path
              << " with error: " << voduvuva_common::strerror_string(error) << std::endl;
    size = 0;
  }
  return size;
}

// The size of a link is the length of its target path: a link to /etc/hosts gives 10. lstat is
// needed because stat would describe the target.
std::uint64_t get_symlink_size(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
    return static_cast<std::uint64_t>(status.st_size);
  std::cerr << "get_symlink_size: wrong input file type" << path << " is not a link!" << std::endl;
  return 0;
}

bool check_free_space(const std::string& path, const std::uint64_t& needed) {
  // The size is already known here, so this callback can't fail and leaves the failure text alone.
  return enough_space(path, [&needed](std::uint64_t& size, std::string&) {
    size = needed;
    return true;
  });
}

// Asks whether a copy of file would fit on path's file system. The file must be readable, since
// its size is found by seeking to the end, which also works for block devices.
bool check_free_space(const std::string& path, const std::string& file) {
  return enough_space(path, [&file](std::uint64_t& size, std::string& failure) {
    ts_resources::UniqueFd fd(open_without_blocking(file));
    if (!fd.valid()) {
      failure = "Can't open: " + file;
      return false;
    }
    const off_t end = lseek(fd.get(), 0, SEEK_END);
    fd.reset();  // errno still tells why lseek failed
    if (end < 0) {
      failure = "Can't lseek: " + file;
      return false;
    }
    size = static_cast<std::uint64_t>(end);
    return true;
  });
}

// Both names must exist, otherwise the answer is false with a log line. A user who exists but
// isn't in the group gives false without one.
bool user_exists_in_group(const std::string& user, const std::string& group) {
  const char* signature = "bool ts_utils_common::user_exists_in_group(const string&, const string&)";
  const passwd* user_entry = getpwnam(user.c_str());
  if (user_entry == nullptr) {
    TsLog(TsLogLvl::Error) << signature << ": User " << single_quote(user) << " not found" << std::endl;
    return false;
  }
  // Copied at once, because getpwnam returns storage that later calls may overwrite.
  const gid_t primary = user_entry->pw_gid;
  const struct group* group_entry = getgrnam(group.c_str());
  if (group_entry == nullptr) {
    TsLog(TsLogLvl::Error) << signature << ": Group " << single_quote(group) << " not found" << std::endl;
    return false;
  }
  const gid_t wanted = group_entry->gr_gid;
  // A primary group is usually not listed among the group's own members, so it is compared by id
  // first.
  if (primary == wanted) return true;
  int count = 0;
  // Called with no room to learn how many groups there are; the next call fills a vector of that
  // size and fails if the list has grown since.
  getgrouplist(user.c_str(), primary, nullptr, &count);
  std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 1));
  if (getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) {
    TsLog(TsLogLvl::Error) << signature << ": Failed to get groups for user " << single_quote(user)
                           << std::endl;
    return false;
  }
  // count now holds the number of groups stored, which can be lower than the room given.
  groups.resize(static_cast<std::size_t>(count));
  for (const gid_t id : groups)
    if (id == wanted) return true;
  return false;
}

// Looks like the first column of ls: a directory with mode 0755 gives "drwxr-xr-x". Anything but a
// directory starts with '-', and links are followed. An empty text means stat failed.
std::string get_file_permissions(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::string();
  std::string text(1, S_ISDIR(status.st_mode) ? 'd' : '-');
  const mode_t bits[] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  const char letters[] = {'r', 'w', 'x'};
  // The bits are in owner, group, others order, so i % 3 cycles through r, w and x.
  for (int i = 0; i < 9; ++i) text += (status.st_mode & bits[i]) != 0 ? letters[i % 3] : '-';
  return text;
}

// Numeric ids in the form uid/gid, such as "1000/100".
std::string get_file_owner(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::string();
  return std::to_string(status.st_uid) + "/" + std::to_string(status.st_gid);
}

// The time is UTC. Unlike the two getters above, this one throws when the file can't be examined.
std::string get_file_updated_at(const std::string& path) {
  const std::time_t time = fs::last_write_time(path);
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// Writes one JSON object per line for files and directories alike. The first entry that fails
// stops the walk with 19 for a file system error, 12 for another Boost system error or 20 for
// anything else; lines already written stay in output.
int save_directory_files_info(const std::string& directory, const std::string& device,
                              const std::string& prefix, std::ofstream& output) {
  const char* signature =
      "int ts_utils_common::save_directory_files_info(const string&, const string&, const string&, "
      "std::ofstream&)";
  // Opening the start directory and advancing the walk may throw to the caller.
  for (fs::recursive_directory_iterator entry(directory, fs::directory_options::skip_permission_denied), end;
       entry != end; ++entry) {
    const fs::path path = entry->path();
    // filesystem_error derives from system_error, and that from std::exception, so the handlers
    // must stay in this order for the codes to differ.
    try {
      const fs::file_status status = fs::status(path);
      if (!fs::exists(status)) continue;  // a dangling link
      const std::string text = path.string();
      boost::json::object record;
      record["permissions"] = get_file_permissions(text);
      record["owner"] = get_file_owner(text);
      record["size"] = fs::is_regular_file(status) ? std::to_string(fs::file_size(path)) : std::string("0");
      record["updated_at"] = get_file_updated_at(text);
      // Only the length of prefix is used, so it must be the start of the path: "/srv/data" turns
      // "/srv/data/a/b" into "/a/b". A prefix longer than the path throws and ends in code 20.
      record["file_path"] = text.substr(prefix.size());
      record["device"] = device;
      record["type"] = std::to_string(static_cast<int>(status.type()));
      // Written only when the record is complete, so an entry that fails while being examined
      // leaves no partial line.
      output << boost::json::serialize(record) << "\n";
    } catch (const fs::filesystem_error& error) {
      TsLog(TsLogLvl::Error) << signature << ": Error processing " << path
                             << ", boost::filesystem: " << error.what() << std::endl;
      return 19;
    } catch (const boost::system::system_error& error) {
      TsLog(TsLogLvl::Error) << signature << ": Error processing " << path
                             << ", boost::json: " << error.what() << std::endl;
      return 12;
    } catch (const std::exception& error) {
      TsLog(TsLogLvl::Error) << signature << ": Error processing " << path
                             << ", std::exception: " << error.what() << std::endl;
      return 20;
    }
  }
  return 0;
}

}  // namespace ts_utils_common

namespace voduvuva_common {

using ts_status::Code;
using ts_status::Status;
using ts_status::Step;

// Returns the whole content, or a status if the file can't be opened, isn't regular or exceeds
// max_bytes. A file of exactly max_bytes is accepted.
ts_status::StatusOr<std::string> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
  const ts_resources::UniqueFd fd(open_without_blocking(path));
  if (!fd.valid()) return Status::failure(Step::open, path, errno);
  struct stat status {};
  // Examining the open descriptor rather than the path makes sure the type and size belong to the
  // file that is read.
  if (::fstat(fd.get(), &status) != 0) return Status::failure(Step::open, path, errno);
  if (!S_ISREG(status.st_mode)) return Status::refusal(Step::open, path, Code::not_regular_file);
  const auto too_large = [&path, max_bytes] {
    return Status::refusal(Step::read, path, Code::too_large,
                           "larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) return too_large();
  // The size is a hint only: the file may change while it is read.
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any data arrived, so it is repeated.
      if (errno == EINTR) continue;
      return Status::failure(Step::read, path, errno);
    }
    if (got == 0) break;
    // Catches a file that grew after fstat. With a limit of 100000, reads of 65536 and 40000 bytes
    // would make 105536, so the second is refused before it is appended.
    if (content.size() + static_cast<std::uint64_t>(got) > max_bytes) return too_large();
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

// Matches the refusal that read_regular_file gives after opening; an open that fails with an errno
// comes from Status::failure instead.
bool refused_as_not_regular(const Status& read) {
  return read.failed_at(Step::open) && read.code() == Code::not_regular_file;
}

// The result is a constant text that needs no freeing, or null for an unknown type, which callers
// must test before printing.
const char* file_type_words(unsigned mode) {
  switch (mode & S_IFMT) {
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
      return nullptr;
  }
}

// Existing content is cut off at open, so a failure later can't bring it back. A new file gets
// mode 0666 reduced by the umask.
Status write_file(const std::string& path, std::string_view content) {
  ts_resources::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return Status::failure(Step::open, path, errno);
  int error = ts_resources::write_all(fd.get(), content.data(), content.size());
  if (error == 0) {
    // Some file systems report a write error only at close, so success is returned only after
    // close succeeds.
    if (fd.close()) return Status();
    error = errno;
  }
  // Only a regular file that this write left incomplete is removed, never a device or a FIFO in its place.
  struct stat status {};
  // After a failed close the descriptor may be gone, in which case the path is examined instead.
  // error already holds the cause, so these calls can't hide it.
  const int examined = fd.valid() ? ::fstat(fd.get(), &status) : ::stat(path.c_str(), &status);
  fd.reset();
  if (examined == 0 && S_ISREG(status.st_mode)) ::unlink(path.c_str());
  return Status::failure(Step::write, path, error);
}

// The file must exist and be writable, as it is opened for reading and writing without O_CREAT. An
// empty error code means success.
boost::system::error_code fsync_file(const std::string& path) {
  const ts_resources::UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return boost::system::error_code(errno, boost::system::system_category());
  boost::system::error_code result;
  if (fsync(fd.get()) != 0) result.assign(errno, boost::system::system_category());
  return result;
}

// A path that doesn't exist or isn't a directory is ignored without a log line. File system errors
// are logged and not passed on.
void remove_directory(const std::string& path) {
  const char* signature = "void voduvuva_common::remove_directory(const string&)";
  try {
    if (fs::exists(path) && fs::is_directory(path)) {
      TsLog(TsLogLvl::Info) << signature << ": Removing obsolete directory: " << quote(path, '"', '\\')
                            << std::endl;
      fs::remove_all(path);
    }
  } catch (const fs::filesystem_error& error) {
    TsLog(TsLogLvl::Error) << signature << ": boost::filesystem error: " << error.what() << std::endl;
  }
}

// Tries five times with a one second pause after each failure, so a complete failure blocks the
// caller for about five seconds.
bool get_system_time(time_t* time) {
  const int attempts = 5;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (::time(time) != static_cast<time_t>(-1)) return true;
    const int error = errno;
    TsLog(TsLogLvl::Warning) << "Unable to get system time. Attempt " << attempt << " of " << attempts
                             << ". Reason: " << strerror_string(error) << std::endl;
    sleep(1);
  }
  TsLog(TsLogLvl::Error) << "bool voduvuva_common::get_system_time(time_t*)"
                         << " : Error getting system time" << std::endl;
  return false;
}

}  // namespace voduvuva_common
