#pragma once
// What the project's own helpers report: OK, or what failed, that is the step, the path it was taken on
// and the code of the failure (the system's error with its number, or a refusal of the helper's own: not
// a regular file, a symbolic link, too large, ...). The helper says what happened and the caller words
// it: it logs describe() under its own fixed text, or makes the text it must keep from the parts. The
// faces whose results are fixed (the hooks' bool and int results, save_struct's bool, the exit codes)
// keep those results and turn a status into them where they call the helper.
//
// - Status is OK as a null pointer: making, copying and testing an OK status allocates nothing and costs
//   no more than a pointer; a failure allocates its details once, and copies share them. Moving a status
//   copies it, so that a status moved from still says what it said: a failure passed on never leaves an
//   OK behind.
// - StatusOr<T> is a value of T, or the failed status that stands in its place.
//
// Both are [[nodiscard]]: a result that nobody looks at does not build.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace ts_status {

// The step of a helper that failed: a file's open, read, write or removal, or the start of a child
// process (the common command runner's, whose path is the command line).
enum class Step { open, read, write, remove, start };

// What failed. A refusal (every code but ok, system_error and not_found) is the helper's own verdict on what
// it found; its error_number() is the system's number that stands nearest to that verdict (given beside
// each), so that a status and a bare error number can be held against each other.
enum class Code {
  ok,
  system_error,      // the system's error, error_number() (0 when the system reported none)
  not_found,         // nothing where an entry was looked for (ENOENT, with the system's text for it)
  not_regular_file,  // an entry that must be a regular file is not one (EINVAL)
  not_directory,     // an entry that must be a directory is not one (ENOTDIR)
  symbolic_link,     // a symbolic link where none is followed (ELOOP)
  too_large,         // a file larger than the bound it is read with (EFBIG)
  refused,           // a start that the supervisor of the child processes refused (no number)
  stopped,           // a reading that was stopped before the end of its input (no number)
};

class [[nodiscard]] Status {
 public:
  // OK.
  Status() noexcept = default;
  Status(const Status&) noexcept = default;
  Status& operator=(const Status&) noexcept = default;

  // A failure of step on path, with the system's error number (0 when the system reported none) and,
  // when it is not empty, the reason to give in place of the system's text for that number.
  static Status failure(Step step, std::string path, int error_number, std::string reason = std::string());
  // Nothing found where step looked for the entry at path: Code::not_found, with error_number() ENOENT
  // and the reason, and so the description, of the system's failure with ENOENT.
  static Status not_found(Step step, std::string path);
  // A refusal of step on path with its code (neither ok nor system_error, which throw std::logic_error)
  // and, when it is not empty, the reason to give in place of the code's own words.
  static Status refusal(Step step, std::string path, Code code, std::string reason = std::string());

  bool ok() const noexcept { return details_ == nullptr; }
  explicit operator bool() const noexcept { return ok(); }

  // Whether this is a failure of that step.
  bool failed_at(Step step) const noexcept { return details_ != nullptr && details_->step == step; }
  // What failed; Code::ok when OK.
  Code code() const noexcept { return details_ == nullptr ? Code::ok : details_->code; }
  // The path of a failure; empty when OK.
  const std::string& path() const noexcept;
  // The system's error number of a failure (that of the code for a refusal, see Code); 0 when OK or when
  // there is none.
  int error_number() const noexcept { return details_ == nullptr ? 0 : details_->error_number; }
  // Why it failed: the reason given, else the system's text for the error number, or a refusal's own
  // words ("not a regular file", "not a directory", "a symbolic link", "too large", "refused", "the
  // reading was stopped"); empty when OK.
  std::string reason() const;
  // "cannot <step> <path in double quotes>: <reason>" ("open", "read", "write", "remove", "start"; no
  // colon when there is no reason), for example `cannot write "/tmp/a": No space left on device`; "OK"
  // when OK.
  std::string describe() const;

 private:
  struct Details {
    Step step;
    Code code;
    std::string path;
    int error_number;
    std::string reason;
  };
  explicit Status(std::shared_ptr<const Details> details) noexcept : details_(std::move(details)) {}

  std::shared_ptr<const Details> details_;
};

// Whether the status says that nothing was found where the entry was looked for (Code::not_found).
inline bool is_not_found(const Status& status) noexcept {
  return status.code() == Code::not_found;
}

template <class T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}
  // The failure that stands in place of the value. An OK status stands for no value: it is a fault of
  // the caller and throws std::logic_error.
  StatusOr(Status failure) : status_(std::move(failure)) {
    if (status_.ok()) throw std::logic_error("a StatusOr was given an OK status and no value");
  }

  bool ok() const noexcept { return status_.ok(); }
  explicit operator bool() const noexcept { return ok(); }
  // OK when there is a value.
  const Status& status() const noexcept { return status_; }

  // The value; std::logic_error with the failure's description when there is none.
  T& value() & { return checked(); }
  const T& value() const& { return const_cast<StatusOr*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  T& checked() {
    if (!value_) throw std::logic_error("no value: " + status_.describe());
    return *value_;
  }

  Status status_;
  std::optional<T> value_;
};

}  // namespace ts_status
