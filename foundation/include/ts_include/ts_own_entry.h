#pragma once
// An entry of a directory's own: opened without following a symbolic link, so that what is opened is the
// entry itself or nothing, and, when it is not opened, the status says what stands in its place. Logs
// nothing: what_stands words a failure for the lines.
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "ts_include/ts_resources.h"
#include "ts_include/ts_status.h"

namespace voduvuva_common {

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
  // given), or why it did not open: a failure at Step::open on the
  // entry's own path (base/relative): Code::not_found when nothing is there (ts_status::is_not_found,
  // error_number() ENOENT), the system's error, or a refusal that says in its reason what stands there:
  // Code::symbolic_link ("a symbolic link") for a link on the way or in the entry's place,
  // Code::not_directory for an entry of another type on the way or in the place of a directory, and
  // Code::not_regular_file for one in the place of a file ("a regular file", "a directory", "a FIFO", "a
  // socket", "a device").
  static ts_status::StatusOr<OwnEntry> open(const boost::filesystem::path& base,
                                            const boost::filesystem::path& relative, Type type);
  // The entry `name` of the directory open at `directory` (AT_FDCWD: the working directory), as open
  // gives the last component of its entry, on the path `shown`. A name of more than one component has
  // only its last held to it: the links on the way to it are followed.
  static ts_status::StatusOr<OwnEntry> open_at(int directory, const char* name, const std::string& shown,
                                               Type type);

  // "/proc/self/fd/<n>": the very entry opened, for as long as this object lives.
  std::string path() const;
  // The descriptor of the entry opened, still owned by this object.
  int descriptor() const noexcept { return descriptor_.get(); }
  // The descriptor, no longer owned by this object.
  int release() noexcept { return descriptor_.release(); }
  // The size of the entry opened.
  std::uintmax_t size() const { return size_; }

 private:
  OwnEntry(ts_resources::UniqueFd descriptor, std::uintmax_t size)
      : descriptor_(std::move(descriptor)), size_(size) {}

  ts_resources::UniqueFd descriptor_;
  std::uintmax_t size_ = 0;
};

// What stands where OwnEntry::open looked for an entry that it did not open, as the lines say it after
// "is" or "holds": "missing", what a refusal names ("a symbolic link", "a regular file", "a directory",
// "a FIFO", "a socket", "a device"), or "an entry that cannot be opened (<the system's text>)".
std::string what_stands(const ts_status::Status& opened);

}  // namespace voduvuva_common
