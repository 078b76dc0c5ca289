#pragma once
// Plain-text configuration files: comment lines beginning with "#" and name-value lines, kept in file
// order so that a file can be read, changed and written back with its comments and order intact.
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace ts_config {

class ConfigEntity {
 public:
  explicit ConfigEntity(std::int32_t type) : type_(type) {}
  virtual ~ConfigEntity() = default;
  virtual std::string to_string() const = 0;
  std::int32_t type() const { return type_; }

 private:
  std::int32_t type_;
};

class Comment : public ConfigEntity {
 public:
  explicit Comment(const std::string& comment_text) : ConfigEntity(0), text_(comment_text) {}
  std::string text() const { return text_; }
  std::string to_string() const override { return "#" + text_; }

 private:
  std::string text_;
};

class Variable : public ConfigEntity {
 public:
  // `variable_name` points at the name key of the file that holds the variable.
  Variable(const std::string* variable_name, const std::string& variable_value)
      : ConfigEntity(1), name_(variable_name), value_(variable_value) {}
  std::string name() const { return name_ ? *name_ : std::string(); }
  std::string value() const { return value_; }
  std::string to_string() const override { return name() + " " + value_; }

 private:
  friend class ConfigFile;
  const std::string* name_;
  std::string value_;
};

class WrongConfigException : public std::exception {
 public:
  explicit WrongConfigException(const std::string& message) : message_(message) {}
  ~WrongConfigException() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// what() is the bare name of the missing variable.
class VariableAbsentException : public std::exception {
 public:
  explicit VariableAbsentException(const std::string& message) : message_(message) {}
  ~VariableAbsentException() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class ConfigFile {
 public:
  using Entities = std::list<std::shared_ptr<ConfigEntity>>;

  ConfigFile() = default;
  // Reads the file; throws WrongConfigException when it cannot be read.
  explicit ConfigFile(const std::string& file_path);
  // Copies the lines, not the path.
  ConfigFile(const ConfigFile& other);
  ConfigFile& operator=(const ConfigFile& other);
  virtual ~ConfigFile() = default;

  // Appends the lines of the stored path; false with the error text when the file cannot be opened.
  bool read(std::string& error);
  // Replaces the stored path and appends its lines; throws WrongConfigException on failure.
  void load(const std::string& file_path);
  // Writes the whole file to `file_path`: into a new file beside it, renamed over it only when every
  // byte was written. False, with the old file untouched, on any failure. A symbolic link at the path
  // stays a link: the file it points to is written, made when it does not exist. The written file keeps
  // the mode of the file it replaces (a new one gets 0666 less the umask); the second form gives it
  // `mode` instead.
  bool write(const std::string& file_path) const;
  bool write(const std::string& file_path, mode_t mode) const;

  std::string get(const std::string& name) const;
  void set(const std::string& name, const std::string& value);
  bool has(const std::string& name) const;
  void remove(const std::string& name);

  void add_comment(const std::string& text);
  // `line` is the comment's line form, "#" included.
  bool has_comment(const std::string& line) const;
  void remove_comment(const std::string& line);

  void clear();
  bool empty() const { return entities_.empty(); }
  const std::string& path() const { return path_; }

  Entities::const_iterator begin() const { return entities_.begin(); }
  Entities::const_iterator end() const { return entities_.end(); }

 private:
  void copy_from(const ConfigFile& other);
  bool write(const std::string& file_path, bool given_mode, mode_t mode) const;

  std::string path_;
  Entities entities_;
  std::map<std::string, Entities::iterator> variables_;
};

std::ostream& operator<<(std::ostream& out, const ConfigEntity& entity);

}  // namespace ts_config
