#include "ts_include/ts_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_resources.h"

namespace fs = boost::filesystem;

namespace {

// Free space for unprivileged users on path's file system; false with the perror text set on failure.
bool available_space(const std::string& path, std::uint64_t& space, std::string& failure) {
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

bool is_sparse_file(const std::string& path, bool& sparse, std::string& error) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    error = voduvuva_common::strerror_string(errno);
    return false;
  }
  sparse = static_cast<long long>(status.st_blocks) * 512 < static_cast<long long>(status.st_size);
  return true;
}

std::uint64_t get_file_size(const std::string& path) {
  // The type is known before anything is opened.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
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
  std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  if (S_ISBLK(status.st_mode) && ioctl(fd.get(), BLKGETSIZE64, &size) != 0) {
    const int error = errno;
    std::cerr << "Unable to ioctl BLKGETSIZE64 for block device: " << path
              << " with error: " << voduvuva_common::strerror_string(error) << std::endl;
    size = 0;
  }
  return size;
}

std::uint64_t get_symlink_size(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
    return static_cast<std::uint64_t>(status.st_size);
  std::cerr << "get_symlink_size: wrong input file type" << path << " is not a link!" << std::endl;
  return 0;
}

bool check_free_space(const std::string& path, const std::uint64_t& needed) {
  return enough_space(path, [&needed](std::uint64_t& size, std::string&) {
    size = needed;
    return true;
  });
}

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

bool user_exists_in_group(const std::string& user, const std::string& group) {
  const char* signature = "bool ts_utils_common::user_exists_in_group(const string&, const string&)";
  const passwd* user_entry = getpwnam(user.c_str());
  if (user_entry == nullptr) {
    TsLog(TsLogLvl::Error) << signature << ": User " << single_quote(user) << " not found" << std::endl;
    return false;
  }
  const gid_t primary = user_entry->pw_gid;
  const struct group* group_entry = getgrnam(group.c_str());
  if (group_entry == nullptr) {
    TsLog(TsLogLvl::Error) << signature << ": Group " << single_quote(group) << " not found" << std::endl;
    return false;
  }
  const gid_t wanted = group_entry->gr_gid;
  if (primary == wanted) return true;
  int count = 0;
  getgrouplist(user.c_str(), primary, nullptr, &count);
  std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 1));
  if (getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) {
    TsLog(TsLogLvl::Error) << signature << ": Failed to get groups for user " << single_quote(user)
                           << std::endl;
    return false;
  }
  groups.resize(static_cast<std::size_t>(count));
  for (const gid_t id : groups)
    if (id == wanted) return true;
  return false;
}

std::string get_file_permissions(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::string();
  std::string text(1, S_ISDIR(status.st_mode) ? 'd' : '-');
  const mode_t bits[] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  const char letters[] = {'r', 'w', 'x'};
  for (int i = 0; i < 9; ++i) text += (status.st_mode & bits[i]) != 0 ? letters[i % 3] : '-';
  return text;
}

std::string get_file_owner(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::string();
  return std::to_string(status.st_uid) + "/" + std::to_string(status.st_gid);
}

std::string get_file_updated_at(const std::string& path) {
  const std::time_t time = fs::last_write_time(path);
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

int save_directory_files_info(const std::string& directory, const std::string& device,
                              const std::string& prefix, std::ofstream& output) {
  const char* signature =
      "int ts_utils_common::save_directory_files_info(const string&, const string&, const string&, "
      "std::ofstream&)";
  // Opening the start directory and advancing the walk may throw to the caller.
  for (fs::recursive_directory_iterator entry(directory, fs::directory_options::skip_permission_denied), end;
       entry != end; ++entry) {
    const fs::path path = entry->path();
    try {
      const fs::file_status status = fs::status(path);
      if (!fs::exists(status)) continue;  // a dangling link
      const std::string text = path.string();
      boost::json::object record;
      record["permissions"] = get_file_permissions(text);
      record["owner"] = get_file_owner(text);
      record["size"] = fs::is_regular_file(status) ? std::to_string(fs::file_size(path)) : std::string("0");
      record["updated_at"] = get_file_updated_at(text);
      record["file_path"] = text.substr(prefix.size());
      record["device"] = device;
      record["type"] = std::to_string(static_cast<int>(status.type()));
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

bool read_regular_file(const std::string& path, std::string& content, std::string& error,
                       std::uint64_t max_bytes, bool* opened) {
  content.clear();
  if (opened != nullptr) *opened = false;
  const ts_resources::UniqueFd fd(open_without_blocking(path));
  if (!fd.valid()) {
    const int number = errno;
    error = strerror_string(number);
    errno = number;
    return false;
  }
  const auto fail = [&content, &error](int number, const std::string& reason) {
    content.clear();
    error = reason;
    errno = number;
    return false;
  };
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail(errno, strerror_string(errno));
  if (!S_ISREG(status.st_mode)) return fail(EINVAL, "not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (opened != nullptr) *opened = true;
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) return fail(EFBIG, too_large);
  // The size is a hint only: the file may change while it is read.
  content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno, strerror_string(errno));
    }
    if (got == 0) break;
    if (content.size() + static_cast<std::uint64_t>(got) > max_bytes) return fail(EFBIG, too_large);
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

boost::system::error_code fsync_file(const std::string& path) {
  const ts_resources::UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return boost::system::error_code(errno, boost::system::system_category());
  boost::system::error_code result;
  if (fsync(fd.get()) != 0) result.assign(errno, boost::system::system_category());
  return result;
}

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

namespace {

// A directory entry as getdents64 hands it over.
struct DirectoryEntry {
  ino64_t inode;
  off64_t next;
  unsigned short length;
  unsigned char type;
  char name[1];
};

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool remove_entry_at(int directory, const char* name);

// Removes everything inside the open directory; true when it is empty afterwards. Entries removed while
// the directory is read may make the reading skip others, so it is read again until a pass removes
// nothing.
bool empty_directory(int directory) {
  alignas(8) char buffer[4096];
  for (;;) {
    if (::lseek(directory, 0, SEEK_SET) != 0) return false;
    bool removed = false;
    bool left = false;
    for (;;) {
      const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
        at += entry->length;
        if (is_dot_entry(entry->name)) continue;
        if (remove_entry_at(directory, entry->name)) {
          removed = true;
        } else {
          left = true;
        }
      }
    }
    if (!left && !removed) return true;
    if (!removed) return false;
  }
}

bool remove_entry_at(int directory, const char* name) {
  if (::unlinkat(directory, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  const int inner = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner < 0) return errno == ENOENT;
  const bool emptied = empty_directory(inner);
  ::close(inner);
  return emptied && (::unlinkat(directory, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

}  // namespace

bool remove_tree_with_system_calls(const char* path) {
  return remove_entry_at(AT_FDCWD, path);
}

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

namespace {

// Threads of one removal at most, and directories a thread gets on average before the split stops
// going deeper: enough to keep the threads busy, few enough that the directories above the split stay
// open for the whole removal.
constexpr unsigned max_removal_threads = 16;
constexpr std::size_t branches_per_thread = 4;
// The split stops at this depth below the tree's top whatever the number of directories there.
constexpr int max_split_depth = 4;

// What the threads of one removal share: the count and the first failure.
class RemovalState {
 public:
  void count() { removed_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t removed() const { return removed_.load(); }
  void fail(int number, const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (error_) return;
    error_.assign(number, boost::system::system_category());
    failed_path_ = path;
  }
  void fail(int number, const std::string& directory, const char* name) {
    fail(number, directory + "/" + name);
  }
  boost::system::error_code error() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  std::string failed_path() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failed_path_;
  }

 private:
  std::atomic<std::uint64_t> removed_{0};
  mutable std::mutex mutex_;
  boost::system::error_code error_;
  std::string failed_path_;
};

struct DirCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Whether the entry is a directory (not a link to one): from the listing's type, or from an lstat when
// the listing does not know it. nullopt when the entry is gone or cannot be examined (reported).
std::optional<bool> is_directory_entry(int directory_fd, const dirent& entry, const std::string& directory,
                                       RemovalState& state) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat status {};
  if (fstatat(directory_fd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) state.fail(errno, directory, entry.d_name);
    return std::nullopt;
  }
  return S_ISDIR(status.st_mode);
}

// The processors this process may run on (its affinity mask), at least 1.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1U, std::thread::hardware_concurrency());
}

void unlink_entry(int directory_fd, const char* name, const std::string& directory, RemovalState& state) {
  if (unlinkat(directory_fd, name, 0) == 0) {
    state.count();
  } else if (errno != ENOENT) {
    state.fail(errno, directory, name);
  }
}

// Lists the directory open on fd (which the listing takes over), removing every entry that is not a
// directory and handing each subdirectory's name to subdirectory.
template <class Subdirectory>
void list_directory(int fd, const std::string& path, RemovalState& state, Subdirectory subdirectory) {
  DirHandle listing(fdopendir(fd));
  if (!listing) {
    state.fail(errno, path);
    close(fd);
    return;
  }
  const int listing_fd = dirfd(listing.get());
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) state.fail(errno, path);
      return;
    }
    if (is_dot_entry(entry->d_name)) continue;
    const auto directory = is_directory_entry(listing_fd, *entry, path, state);
    if (!directory) continue;
    if (*directory) {
      subdirectory(listing_fd, entry->d_name);
    } else {
      unlink_entry(listing_fd, entry->d_name, path, state);
    }
  }
}

// The directory name in the directory open on parent_fd, opened without following a link; -1 when there
// is nothing to descend into (gone, or no longer a directory: then it is unlinked as it is now).
int open_subdirectory(int parent_fd, const char* name, const std::string& parent, RemovalState& state) {
  const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ENOTDIR || errno == ELOOP) {
    unlink_entry(parent_fd, name, parent, state);
  } else if (errno != ENOENT) {
    state.fail(errno, parent, name);
  }
  return -1;
}

void remove_empty_directory(int parent_fd, const char* name, const std::string& parent, RemovalState& state) {
  if (unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) {
    state.count();
  } else if (errno != ENOENT) {
    state.fail(errno, parent, name);
  }
}

// Removes the subdirectory name of the directory open on parent_fd with everything in it, on this thread.
void remove_subtree(int parent_fd, const char* name, const std::string& parent, RemovalState& state) {
  const int fd = open_subdirectory(parent_fd, name, parent, state);
  if (fd < 0) return;
  const std::string path = parent + "/" + name;
  list_directory(fd, path, state, [&path, &state](int listing_fd, const char* child) {
    remove_subtree(listing_fd, child, path, state);
  });
  remove_empty_directory(parent_fd, name, parent, state);
}

// A directory above the split, open until its subdirectories are gone.
struct UpperDirectory {
  ts_resources::UniqueFd fd;
  std::size_t parent = 0;  // index of the directory it is in; the top is its own parent
  std::string name;
  std::string path;
};

// A directory below the split, removed by one thread as a whole.
struct Branch {
  std::size_t parent = 0;  // index of its upper directory
  std::string name;
};

// Removes every branch, each by one of up to threads threads; what no thread could be started for is
// done on the calling thread.
void remove_branches(const std::vector<UpperDirectory>& uppers, const std::vector<Branch>& branches,
                     unsigned threads, RemovalState& state) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < branches.size(); i = next++) {
        const UpperDirectory& parent = uppers[branches[i].parent];
        remove_subtree(parent.fd.get(), branches[i].name.c_str(), parent.path, state);
      }
    } catch (const std::bad_alloc&) {
      state.fail(ENOMEM, uppers.front().path);
    }
  };
  std::vector<ts_resources::JoinedThread> workers;
  const std::size_t wanted = std::min<std::size_t>(threads, branches.size());
  try {
    for (std::size_t t = 1; t < wanted; ++t) workers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads: the ones started and this one share the rest.
  }
  work();
}

}  // namespace

std::uint64_t remove_tree(const std::string& path, unsigned threads, boost::system::error_code& error,
                          std::string& failed_path) {
  error.clear();
  failed_path.clear();
  RemovalState state;
  const auto finish = [&] {
    error = state.error();
    failed_path = state.failed_path();
    return state.removed();
  };
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) state.fail(errno, path);
    return finish();
  }
  if (!S_ISDIR(status.st_mode)) {
    if (unlink(path.c_str()) == 0) {
      state.count();
    } else if (errno != ENOENT) {
      state.fail(errno, path);
    }
    return finish();
  }
  if (threads == 0) threads = available_processors();
  threads = std::min(threads, max_removal_threads);

  std::vector<UpperDirectory> uppers;
  {
    UpperDirectory top;
    top.fd.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.fd.valid()) {
      state.fail(errno, path);
      return finish();
    }
    top.path = path;
    uppers.push_back(std::move(top));
  }
  // Breadth first from the top: the entries that are not directories go at once, and each level's
  // subdirectories become the branches, or, while they are too few to share out, the next level.
  const std::size_t enough = threads == 1 ? 0 : branches_per_thread * threads;
  std::vector<std::size_t> level{0};
  std::vector<Branch> branches;
  for (int depth = 1; !level.empty(); ++depth) {
    branches.clear();
    for (const std::size_t index : level) {
      const int fd = dup(uppers[index].fd.get());
      if (fd < 0) {
        state.fail(errno, uppers[index].path);
        continue;
      }
      list_directory(fd, uppers[index].path, state, [&branches, index](int, const char* name) {
        branches.push_back(Branch{index, name});
      });
    }
    if (branches.size() >= enough || depth == max_split_depth) break;
    level.clear();
    for (const Branch& branch : branches) {
      const UpperDirectory& parent = uppers[branch.parent];
      const int fd = open_subdirectory(parent.fd.get(), branch.name.c_str(), parent.path, state);
      if (fd < 0) continue;
      UpperDirectory upper;
      upper.fd.reset(fd);
      upper.parent = branch.parent;
      upper.name = branch.name;
      upper.path = parent.path + "/" + branch.name;
      level.push_back(uppers.size());
      uppers.push_back(std::move(upper));
    }
    branches.clear();
  }
  remove_branches(uppers, branches, threads, state);
  // The directories above the split, each after everything in it (its index is above its parent's).
  for (std::size_t i = uppers.size() - 1; i > 0; --i) {
    const UpperDirectory& parent = uppers[uppers[i].parent];
    remove_empty_directory(parent.fd.get(), uppers[i].name.c_str(), parent.path, state);
  }
  uppers.clear();
  if (rmdir(path.c_str()) == 0) {
    state.count();
  } else if (errno != ENOENT) {
    state.fail(errno, path);
  }
  return finish();
}

std::uint64_t remove_tree(const std::string& path, unsigned threads) {
  boost::system::error_code error;
  std::string failed_path;
  const std::uint64_t removed = remove_tree(path, threads, error, failed_path);
  if (error) throw fs::filesystem_error("voduvuva_common::remove_tree", failed_path, error);
  return removed;
}

}  // namespace voduvuva_common
