#pragma once
// The archives of the stand-in agent. An archive is a directory tree whose relative paths are the archive
// paths ("vk_workmail/users/..."); on the media server it lives in the store, in autonomous mode it is
// packed into one local file. Every write goes through a plan that is checked first, so that nothing is
// written outside the directory it belongs to and a clash (a file where a directory is stored) is found
// before anything changes.
#include <boost/filesystem.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace fake_tsfd {

namespace fs = boost::filesystem;

// One path component: not empty, not "." or "..", no "/", no control character, at most 255 bytes.
bool is_safe_component(const std::string& name);
// True when the text holds a byte below 0x20 or 0x7f.
bool has_control_character(const std::string& text);

// A relative archive path split into its components; throws AgentError (1) for an absolute path, a "."
// or ".." component, a control character or an empty path. Empty components ("a//b", "a/") are dropped.
std::vector<std::string> split_archive_path(const std::string& path);
std::string join_archive_path(const std::vector<std::string>& components);

struct CopyStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;  // symbolic links and special files, which the agent does not store
};

// Copies the tree (or file) `source` to `root`/`components`, merging with what is there: directories are
// shared, files are replaced. Refuses (AgentError 1) a name in the tree that is no safe component, a
// symbolic link below `root` on the way, and a file where a directory stands or the other way round;
// all of it is checked before the first write. With `follow_top` a symbolic link at `source` itself is
// followed. Empty `components` copies the content of the directory `source` into `root`.
void copy_into(const fs::path& source, const fs::path& root, const std::vector<std::string>& components,
               bool follow_top, CopyStats& stats);

// The archive's entries in path order: directories as "d <path>", files as "f <size> <path>".
std::vector<std::string> list_tree(const fs::path& root);

// Writes the tree `root` (and a one-line JSON description) into the single file `file`, through a
// temporary file beside it that is renamed at the end.
void pack_tree(const fs::path& root, const std::string& description, const fs::path& file);
// Reads a file written by pack_tree into the (empty) directory `root`; returns the description. Throws
// AgentError (1) for a file that is not such an archive or names an unsafe path.
std::string unpack_tree(const fs::path& file, const fs::path& root);

// A fresh directory for work files, removed with everything in it when the object goes.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const fs::path& parent);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// SHA-256 of a file's content (32 raw bytes).
std::string file_digest(const fs::path& file);
std::string read_file(const fs::path& file);
// Writes the file through a temporary file beside it that is renamed at the end.
void write_file(const fs::path& file, const std::string& content);

}  // namespace fake_tsfd
