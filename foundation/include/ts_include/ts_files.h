#pragma once
// Files, disks and users: sparseness, sizes of files, block devices and links, free space, group
// membership, a line-per-entry JSON description of a directory tree, reading a regular file and writing a
// whole one, the words for a file's type, fsync, removal of obsolete trees and of whole trees, and the
// system clock. The ts_utils_common file functions report on standard error; of the others, the helpers
// that return a ts_status value log nothing (their callers word what failed), and the rest log.
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include "ts_include/ts_status.h"

namespace ts_utils_common {

// The role names of the backup system.
extern const std::string role_administrator;  // "Administrator"
extern const std::string role_supervisor;     // "Supervisor"
extern const std::string role_maintainer;     // "Maintainer"
extern const std::string role_it_auditor;     // "IT-auditor"

// True with sparse set (allocated blocks * 512 < size) when path can be examined; false with the system's
// error text otherwise.
bool is_sparse_file(const std::string& path, bool& sparse, std::string& error);
// Size of a regular file (links followed) or of a block device; 0 on any failure and for other types
// (which are never opened, so a FIFO cannot block the call).
std::uint64_t get_file_size(const std::string& path);
// Length of a symbolic link's target text; 0 when path is not a link.
std::uint64_t get_symlink_size(const std::string& path);
// Whether the space available to unprivileged users on path's file system is at least needed, or at
// least the size of file.
bool check_free_space(const std::string& path, const std::uint64_t& needed);
bool check_free_space(const std::string& path, const std::string& file);
// Whether user belongs to group (primary or supplementary).
bool user_exists_in_group(const std::string& user, const std::string& group);

// Writes one JSON record per entry under directory (pre-order, links not descended into) to output:
// permissions, owner, size, updated_at, file_path (path without its first prefix.size() characters),
// device and type. 0, or 19 / 12 / 20 after a file system / JSON / other failure on an entry.
int save_directory_files_info(const std::string& directory, const std::string& device,
                              const std::string& prefix, std::ofstream& output);
// "drwxr-x---" style text; empty when path cannot be examined.
std::string get_file_permissions(const std::string& path);
// "uid/gid"; empty when path cannot be examined.
std::string get_file_owner(const std::string& path);
// Last modification in UTC as "%Y-%m-%d %H:%M:%S"; throws boost::filesystem::filesystem_error.
std::string get_file_updated_at(const std::string& path);

}  // namespace ts_utils_common

namespace voduvuva_common {

// The whole content of the regular file at path (links followed). This is how the module reads every
// file it is given: the file is opened without waiting for a writer and only a regular file is read, so
// a FIFO, a device or a directory in its place is refused at once. A file larger than max_bytes is
// refused as well, before more than max_bytes are held. A failure at Step::open is a file that was not
// opened as a regular file: the system's error, or Code::not_regular_file (reason "not a regular file");
// one at Step::read a regular file that could not be read: the system's error, or Code::too_large
// (reason "larger than <max_bytes> bytes").
ts_status::StatusOr<std::string> read_regular_file(
    const std::string& path, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());
// Whether a failure of read_regular_file is the refusal of a file that is not a regular file
// (Code::not_regular_file at Step::open).
bool refused_as_not_regular(const ts_status::Status& read);
// What stands in an entry's place by its file type (the S_IFMT bits of its mode), as the lines say it:
// "a symbolic link", "a regular file", "a directory", "a FIFO", "a socket" or "a device"; nullptr for a
// type outside these.
const char* file_type_words(unsigned mode);
// Writes content as the whole file at path, made or truncated (mode 0666 less the umask, a link at path
// followed, as a file stream does), in one write. A failure at Step::open made or changed nothing; one at
// Step::write is a write or the close that failed, and a regular file left incomplete by it is removed (a
// device or a FIFO in its place is left alone).
ts_status::Status write_file(const std::string& path, std::string_view content);

// Forces the file's data to stable storage; the system's error, empty on success.
boost::system::error_code fsync_file(const std::string& path);
// Removes path with its content when it is an existing directory.
void remove_directory(const std::string& path);

// Removes path and everything beneath it as boost::filesystem::remove_all does: a missing path is
// nothing to do, and a symbolic link is removed itself, never followed, wherever it is in the tree. The
// entries' types come from the directory listing (where the file system gives none, the entry is opened
// as a directory and unlinked when it is none). Up to `threads` threads share the work (0: the processors
// the process may run on; at most 16): the calling thread lists the tree level by level from its top,
// removing what is not a directory, down to the first level that holds at least four directories a thread
// (with one thread the first level) or at the most to the fourth level below the top; the directories of
// that level go to the threads, one whole directory each at a time (in a data tree with enough users, the
// users' directories). The removal goes on past a failure, so that as much as can go goes; the result is
// the number of entries removed, or the first failure (Step::remove, the entry and the system's error).
ts_status::StatusOr<std::uint64_t> remove_tree(const std::string& path, unsigned threads);
// Removes path, a file or a directory with its content, with system calls alone (no allocation, no
// lock, no log line), so that it is safe where another thread may hold any lock: in a signal handler or
// beside stuck work. A symbolic link is removed, never followed. True when the path is gone.
bool remove_tree_with_system_calls(const char* path);
// Reads the system clock into *time with up to five attempts a second apart.
bool get_system_time(time_t* time);

}  // namespace voduvuva_common
