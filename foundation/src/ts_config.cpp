#include "ts_include/ts_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "ts_include/ts_files.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_resources.h"
#include "ts_text_trim.h"

namespace ts_config {
namespace {

// Applies the mode (when one is given) and writes all of `data` to `fd`, up to the disk; false on
// any error.
bool fill(int fd, const std::string& data, bool set_mode, mode_t mode) {
  if (set_mode && ::fchmod(fd, mode) != 0) return false;
  return ts_resources::write_all(fd, data.data(), data.size()) == 0 && ::fsync(fd) == 0;
}

// Truncates and rewrites an existing file; false on any error.
bool rewrite_in_place(const std::string& file_path, const std::string& content, bool set_mode, mode_t mode) {
  ts_resources::UniqueFd fd(::open(file_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return false;
  const bool ok = fill(fd.get(), content, set_mode, mode);
  return fd.close() && ok;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that a write replaces: the end of the chain of symbolic links at file_path, so that a link
// stays a link, also when it points to a file that does not exist yet. False for a chain that is too
// long or cannot be read.
bool replaced_path(const std::string& file_path, std::string& target) {
  constexpr int most_links = 40;  // the limit of the system's own path lookup
  target = file_path;
  for (int link = 0; link <= most_links; ++link) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t length = ::readlink(target.c_str(), text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return false;
    const std::string next(text.data(), static_cast<std::size_t>(length));
    target = next[0] == '/' ? next : directory_of(target) + "/" + next;
  }
  return false;
}

// Gives the new file the owner of the file it replaces where we may; an ordinary user cannot, and the
// file then belongs to the writer.
void keep_owner(int fd, const struct stat* old_info) {
  if (old_info != nullptr && ::fchown(fd, old_info->st_uid, old_info->st_gid) != 0) {
  }
}

// A short name beside the target for the moment between linking the new file in and renaming it over
// the target; short so that it fits beside a name of any allowed length.
std::string temporary_name(const std::string& directory, unsigned attempt) {
  return directory + "/.cfg" + std::to_string(::getpid()) + "." + std::to_string(attempt);
}

// Links the anonymous file fd into the directory under a new name.
bool link_in(int fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  // Without the process file system the descriptor is linked directly (this needs more rights).
  return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Puts the complete anonymous file fd at the target: linked in under a temporary name, then renamed
// over the target.
bool put_in_place(int fd, const std::string& target) {
  const std::string directory = directory_of(target);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = temporary_name(directory, attempt);
    if (!link_in(fd, temporary)) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
  }
  return false;
}

// The same with a named temporary file, for a file system without anonymous files: a write that is
// killed half-way leaves this one behind.
bool write_beside_named(const std::string& target, const std::string& content, mode_t mode,
                        const struct stat* old_info) {
  std::string temporary = directory_of(target) + "/.cfgXXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  ts_resources::UniqueFd fd(::mkstemp(name.data()));
  if (!fd.valid()) return false;
  temporary.assign(name.data());
  keep_owner(fd.get(), old_info);
  bool ok = fill(fd.get(), content, true, mode);
  ok = fd.close() && ok;
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

ConfigFile::ConfigFile(const std::string& file_path) : path_(file_path) {
  std::string error;
  if (!read(error)) throw WrongConfigException(error);
}

ConfigFile::ConfigFile(const ConfigFile& other) {
  copy_from(other);
}

ConfigFile& ConfigFile::operator=(const ConfigFile& other) {
  if (this == &other) return *this;
  clear();
  copy_from(other);
  return *this;
}

void ConfigFile::copy_from(const ConfigFile& other) {
  for (const auto& entity : other.entities_) {
    if (entity->type() == 0) {
      add_comment(static_cast<const Comment&>(*entity).text());
    } else if (entity->type() == 1) {
      const auto& variable = static_cast<const Variable&>(*entity);
      set(variable.name(), variable.value());
    } else {
      throw WrongConfigException("Unsupported format data " + single_quote(entity->to_string()));
    }
  }
}

bool ConfigFile::read(std::string& error) {
  auto content = voduvuva_common::read_regular_file(path_);
  if (!content) {
    // A FIFO or a directory in the file's place is refused, never waited for, and says so.
    error = "Can't open file " + single_quote(path_);
    if (voduvuva_common::refused_as_not_regular(content.status())) error += ": " + content.status().reason();
    return false;
  }
  std::istringstream in(std::move(*content));
  std::string line;
  while (!in.eof() && !in.fail()) {
    if (!std::getline(in, line)) break;
    line = ts_text::trim(line);
    if (line.empty()) continue;
    if (line[0] == '#') {
      add_comment(line.substr(1));
      continue;
    }
    const std::size_t gap = line.find_first_of(" \t");
    if (gap == std::string::npos) {
      set(line, std::string());
    } else {
      const std::size_t value_start = line.find_first_not_of(" \t", gap);
      set(line.substr(0, gap), value_start == std::string::npos ? std::string() : line.substr(value_start));
    }
  }
  return true;
}

void ConfigFile::load(const std::string& file_path) {
  path_ = file_path;
  std::string error;
  if (!read(error)) throw WrongConfigException(error);
}

bool ConfigFile::write(const std::string& file_path) const {
  return write(file_path, false, 0);
}

bool ConfigFile::write(const std::string& file_path, mode_t mode) const {
  return write(file_path, true, mode & 07777);
}

bool ConfigFile::write(const std::string& file_path, bool given_mode, mode_t mode) const {
  std::string content;
  for (const auto& entity : entities_) {
    content += entity->to_string();
    content += '\n';
  }

  // The new content goes into an anonymous file in the target's directory, which replaces the target
  // only once it is complete; a write that is killed half-way leaves nothing behind.
  std::string target;
  if (!replaced_path(file_path, target)) return false;
  struct stat old_info {};
  const bool replaces = ::stat(target.c_str(), &old_info) == 0;
  const struct stat* old_file = replaces ? &old_info : nullptr;
  // Without a given mode an existing file keeps its own, a new one gets what the process makes new
  // files with.
  mode_t new_mode = mode;
  if (!given_mode) {
    if (replaces) {
      new_mode = old_info.st_mode & 07777;
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      new_mode = 0666 & ~mask;
    }
  }

  ts_resources::UniqueFd fd(::open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    // A directory that takes no new file may still hold a writable file: rewrite that one in place.
    if (errno == EACCES || errno == EPERM)
      return replaces && rewrite_in_place(target, content, given_mode, mode);
    if (errno == EOPNOTSUPP || errno == EISDIR)
      return write_beside_named(target, content, new_mode, old_file);
    return false;
  }
  keep_owner(fd.get(), old_file);
  bool ok = fill(fd.get(), content, true, new_mode);
  ok = ok && put_in_place(fd.get(), target);
  ok = fd.close() && ok;
  return ok;
}

std::string ConfigFile::get(const std::string& name) const {
  auto it = variables_.find(name);
  if (it == variables_.end()) throw VariableAbsentException(name);
  return static_cast<const Variable&>(**it->second).value();
}

void ConfigFile::set(const std::string& name, const std::string& value) {
  auto it = variables_.find(name);
  if (it != variables_.end()) {
    static_cast<Variable&>(**it->second).value_ = value;
    return;
  }
  auto variable = std::make_shared<Variable>(nullptr, value);
  auto position = entities_.insert(entities_.end(), variable);
  auto inserted = variables_.emplace(name, position).first;
  variable->name_ = &inserted->first;
}

bool ConfigFile::has(const std::string& name) const {
  return variables_.count(name) != 0;
}

void ConfigFile::remove(const std::string& name) {
  auto it = variables_.find(name);
  if (it == variables_.end()) throw VariableAbsentException(name);
  entities_.erase(it->second);
  variables_.erase(it);
}

void ConfigFile::add_comment(const std::string& text) {
  entities_.push_back(std::make_shared<Comment>(text));
}

bool ConfigFile::has_comment(const std::string& line) const {
  for (const auto& entity : entities_) {
    if (entity->type() == 0 && entity->to_string() == line) return true;
  }
  return false;
}

void ConfigFile::remove_comment(const std::string& line) {
  for (auto it = entities_.begin(); it != entities_.end(); ++it) {
    if ((*it)->type() == 0 && (*it)->to_string() == line) {
      entities_.erase(it);
      return;
    }
  }
}

void ConfigFile::clear() {
  variables_.clear();
  entities_.clear();
  path_.clear();
}

std::ostream& operator<<(std::ostream& out, const ConfigEntity& entity) {
  return out << entity.to_string() << std::endl;
}

}  // namespace ts_config
