// The removal of a tree, in two forms: remove_tree, which shares a large tree out to threads and reports
// the first failure as a status, and remove_tree_with_system_calls, which allocates nothing and takes no
// lock, for a signal handler or the termination's watchdog. Both remove every entry through remove_entry_at,
// so a link is never followed by either.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ts_include/ts_files.h"
#include "ts_include/ts_resources.h"
#include "ts_include/ts_status.h"

namespace voduvuva_common {

namespace {

// How the removal of one entry ended: removed, gone already (not removed, no error), or the system's
// error of the call that failed on it.
struct EntryRemoval {
  bool removed = false;
  int error = 0;
};

// The outcome of a call that removes an entry: an entry that is gone already is no failure.
EntryRemoval removal_by(int result) {
  if (result == 0) return EntryRemoval{true, 0};
  return EntryRemoval{false, errno == ENOENT ? 0 : errno};
}

EntryRemoval unlink_entry(int parent, const char* name) {
  return removal_by(::unlinkat(parent, name, 0));
}

EntryRemoval remove_empty_directory(int parent, const char* name) {
  return removal_by(::unlinkat(parent, name, AT_REMOVEDIR));
}

// Whether a listing's type may be a directory: one, or a type the file system does not give.
bool may_be_directory(unsigned char type) {
  return type == DT_DIR || type == DT_UNKNOWN;
}

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The directory name in the directory open on parent, opened without following a link. -1 when there is
// nothing to descend into: the entry is gone, it cannot be opened (removal says why), or it is no
// directory (a link to one included), and then it has been unlinked as it is, which removal tells.
int open_directory_entry(int parent, const char* name, EntryRemoval& removal) {
  removal = EntryRemoval{};
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ENOTDIR || errno == ELOOP) {
    removal = unlink_entry(parent, name);
  } else if (errno != ENOENT) {
    removal.error = errno;
  }
  return -1;
}

// The step of every removal: removes the entry name of the directory open on parent. An entry that may
// be a directory is opened as one, its descriptor handed to empty_directory (which removes what it holds
// and closes the descriptor) and then removed itself; anything else, and an entry that does not open as
// a directory, is unlinked. System calls alone: as safe in a signal handler as empty_directory is.
template <class EmptyDirectory>
EntryRemoval remove_entry_at(int parent, const char* name, bool may_be_a_directory,
                             EmptyDirectory&& empty_directory) {
  if (!may_be_a_directory) return unlink_entry(parent, name);
  EntryRemoval removal;
  const int fd = open_directory_entry(parent, name, removal);
  if (fd < 0) return removal;
  empty_directory(fd);
  return remove_empty_directory(parent, name);
}

// A directory entry as getdents64 hands it over.
struct DirectoryEntry {
  ino64_t inode;
  off64_t next;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Removes everything in the directory open on fd with system calls alone, then closes it. The directory
// is read again until a pass removes nothing, unlike remove_tree's one reading: this removal runs past a
// termination's bound (or in a handler), where the stuck work may still be writing into the tree, and
// its end is the end of the clean-up, which nobody can look at and try again. So entries made while it
// reads go too, and so do any that a reading skips on a file system where a removal moves the others'
// places; what could not go shows when the directory itself cannot be removed.
void empty_with_system_calls(int fd) {
  alignas(8) char buffer[4096];
  for (bool removed = true; removed && ::lseek(fd, 0, SEEK_SET) == 0;) {
    removed = false;
    for (;;) {
      const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
        at += entry->length;
        if (is_dot_entry(entry->name)) continue;
        if (remove_entry_at(fd, entry->name, may_be_directory(entry->type), empty_with_system_calls).removed)
          removed = true;
      }
    }
  }
  ::close(fd);
}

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
  void fail(int number, const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!first_failure_.ok()) return;
    first_failure_ = ts_status::Status::failure(ts_status::Step::remove, path, number);
  }
  // Counts a removed entry, or keeps its failure with the entry's path.
  void record(const EntryRemoval& removal, const std::string& path) {
    if (removal.error != 0) fail(removal.error, path);
    if (removal.removed) removed_.fetch_add(1, std::memory_order_relaxed);
  }
  void record(const EntryRemoval& removal, const std::string& directory, const char* name) {
    if (removal.error != 0) fail(removal.error, directory + "/" + name);
    if (removal.removed) removed_.fetch_add(1, std::memory_order_relaxed);
  }
  // The number of entries removed, or the first failure; once the threads are done.
  ts_status::StatusOr<std::uint64_t> result() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (first_failure_.ok()) return removed_.load();
    return first_failure_;
  }

 private:
  std::atomic<std::uint64_t> removed_{0};
  mutable std::mutex mutex_;
  ts_status::Status first_failure_;
};

struct DirCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The processors this process may run on (its affinity mask), at least 1.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1U, std::thread::hardware_concurrency());
}

// Lists the directory open on fd (which the listing takes over), unlinking every entry that is not a
// directory and handing the name of each one that may be (a directory, or of a type the listing does
// not give) to subdirectory. Each directory is read once, unlike the removal with system calls alone:
// remove_tree runs when nothing else works in the tree (the walk and the agent are done), so no entry
// appears while it reads, and on the file systems that hold the trees an entry's place in the reading
// does not move when another one is removed, so that one reading sees every entry. An entry that a
// reading still missed leaves its directory not empty, and the failure to remove that directory is the
// result: never a success.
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
    if (may_be_directory(entry->d_type)) {
      subdirectory(listing_fd, entry->d_name);
    } else {
      state.record(unlink_entry(listing_fd, entry->d_name), path, entry->d_name);
    }
  }
}

// Removes the entry name of the directory open on parent_fd with everything in it, on this thread.
void remove_subtree(int parent_fd, const char* name, const std::string& parent, RemovalState& state) {
  const std::string path = parent + "/" + name;
  const EntryRemoval removal = remove_entry_at(parent_fd, name, true, [&path, &state](int fd) {
    list_directory(fd, path, state, [&path, &state](int listing_fd, const char* child) {
      remove_subtree(listing_fd, child, path, state);
    });
  });
  state.record(removal, parent, name);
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

ts_status::StatusOr<std::uint64_t> remove_tree(const std::string& path, unsigned threads) {
  RemovalState state;
  std::vector<UpperDirectory> uppers;
  {
    EntryRemoval removal;
    UpperDirectory top;
    top.fd.reset(open_directory_entry(AT_FDCWD, path.c_str(), removal));
    if (!top.fd.valid()) {
      state.record(removal, path);
      return state.result();
    }
    top.path = path;
    uppers.push_back(std::move(top));
  }
  if (threads == 0) threads = available_processors();
  threads = std::min(threads, max_removal_threads);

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
      EntryRemoval removal;
      const int fd = open_directory_entry(parent.fd.get(), branch.name.c_str(), removal);
      state.record(removal, parent.path, branch.name.c_str());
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
    state.record(remove_empty_directory(parent.fd.get(), uppers[i].name.c_str()), parent.path,
                 uppers[i].name.c_str());
  }
  uppers.clear();
  state.record(remove_empty_directory(AT_FDCWD, path.c_str()), path);
  return state.result();
}

bool remove_tree_with_system_calls(const char* path) {
  return remove_entry_at(AT_FDCWD, path, true, empty_with_system_calls).error == 0;
}

}  // namespace voduvuva_common
