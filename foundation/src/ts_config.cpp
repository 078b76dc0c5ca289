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
#include "ts_text_trim.h"

namespace ts_config {
namespace {

// Writes all of `data` to `fd`; false on any error.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// Truncates and rewrites an existing file; false on any error.
bool rewrite_in_place(const std::string& file_path, const std::string& content) {
  const int fd = ::open(file_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write_all(fd, content);
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// The file that a write replaces: the target of a symbolic link, so that the link stays a link.
std::string replaced_path(const std::string& file_path) {
  struct stat info {};
  if (::lstat(file_path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    char* resolved = ::realpath(file_path.c_str(), nullptr);
    if (resolved != nullptr) {
      std::string result(resolved);
      std::free(resolved);
      return result;
    }
  }
  return file_path;
}

}  // namespace

ConfigFile::ConfigFile(const std::string& file_path) : path_(file_path) {
  std::string error;
  if (!read(error)) throw WrongConfigException(error);
}

ConfigFile::ConfigFile(const ConfigFile& other) { copy_from(other); }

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
  std::string content;
  std::string reason;
  if (!voduvuva_common::read_regular_file(path_, content, reason)) {
    // A FIFO or a directory in the file's place is refused, never waited for, and says so.
    const bool not_regular = errno == EINVAL;
    error = "Can't open file " + single_quote(path_);
    if (not_regular) error += ": " + reason;
    return false;
  }
  std::istringstream in(content);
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
  std::string content;
  for (const auto& entity : entities_) {
    content += entity->to_string();
    content += '\n';
  }

  // The new content goes into a file beside the old one, which it replaces only once it is complete.
  const std::string target = replaced_path(file_path);
  std::string temporary = target + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    // A directory that takes no new file may still hold a writable file: rewrite that one in place.
    if (errno == EACCES || errno == EPERM) return rewrite_in_place(target, content);
    return false;
  }
  temporary.assign(name.data());

  struct stat old_info {};
  mode_t mode = 0644;
  if (::stat(target.c_str(), &old_info) == 0) {
    mode = old_info.st_mode & 07777;
    // Keep the owner of a replaced file where we may.
    if (::fchown(fd, old_info.st_uid, old_info.st_gid) != 0) {
      // Not permitted for an ordinary user; the file then belongs to the writer.
    }
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }

  bool ok = ::fchmod(fd, mode) == 0;
  ok = ok && write_all(fd, content);
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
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

bool ConfigFile::has(const std::string& name) const { return variables_.count(name) != 0; }

void ConfigFile::remove(const std::string& name) {
  auto it = variables_.find(name);
  if (it == variables_.end()) throw VariableAbsentException(name);
  entities_.erase(it->second);
  variables_.erase(it);
}

void ConfigFile::add_comment(const std::string& text) { entities_.push_back(std::make_shared<Comment>(text)); }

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
