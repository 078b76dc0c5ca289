/*
 * Builds the result of a file or command step and puts it into words. A Status without details
 * means success; the factories failure, not_found and refusal attach constant, shared details.
 * reason and describe work out their text from these when asked.
 */
#include "ts_include/ts_status.h"

#include <cerrno>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_quote.h"

namespace ts_status {

namespace {

const char* step_text(Step step) {
  switch (step) {
    case Step::open:
      return "open";
    case Step::read:
      return "read";
    case Step::write:
      return "write";
    case Step::remove:
      return "remove";
    case Step::start:
      return "start";
  }
  // Reached only by a value outside the enumeration, since each step returns above.
  return "do";
}

// The words and the system's number of a refusal.
struct RefusalText {
  const char* words;
  int error_number;
};

RefusalText refusal_text(Code code) {
  switch (code) {
    case Code::not_regular_file:
      return {"not a regular file", EINVAL};
    case Code::not_directory:
      return {"not a directory", ENOTDIR};
    case Code::symbolic_link:
      return {"a symbolic link", ELOOP};
    case Code::too_large:
      return {"too large", EFBIG};
    case Code::refused:
      return {"refused", 0};
    case Code::stopped:
      return {"the reading was stopped", 0};
    case Code::not_found:
      // The words stay empty so that reason falls back to the system's text for ENOENT.
      return {"", ENOENT};
    case Code::ok:
    case Code::system_error:
      break;
  }
  return {"", 0};
}

}  // namespace

Status Status::failure(Step step, std::string path, int error_number, std::string reason) {
  return Status(std::make_shared<const Details>(
      Details{step, Code::system_error, std::move(path), error_number, std::move(reason)}));
}

Status Status::not_found(Step step, std::string path) {
  return Status(std::make_shared<const Details>(Details{step, Code::not_found, std::move(path), ENOENT, {}}));
}

Status Status::refusal(Step step, std::string path, Code code, std::string reason) {
  // These two codes are not refusals; passing one is a mistake in the calling code, so it throws.
  if (code == Code::ok || code == Code::system_error)
    throw std::logic_error("a refusal was given the code of no refusal");
  const RefusalText text = refusal_text(code);
  // The caller's own reason goes before the standard words.
  if (reason.empty()) reason = text.words;
  return Status(std::make_shared<const Details>(
      Details{step, code, std::move(path), text.error_number, std::move(reason)}));
}

const std::string& Status::path() const noexcept {
  // Static, because a reference to it is returned and must outlive the call.
  static const std::string none;
  return details_ == nullptr ? none : details_->path;
}

std::string Status::reason() const {
  if (details_ == nullptr) return std::string();
  if (!details_->reason.empty()) return details_->reason;
  // The number is used only when there are no words; 0 means there is nothing to add.
  return details_->error_number == 0 ? std::string()
                                     : voduvuva_common::strerror_string(details_->error_number);
}

std::string Status::describe() const {
  // A refusal to open a file with Code::too_large reads "cannot open", the quoted path, then ":
  // too large".
  if (details_ == nullptr) return "OK";
  std::string text = std::string("cannot ") + step_text(details_->step) + " " + quote(details_->path);
  const std::string why = reason();
  if (!why.empty()) text += ": " + why;
  return text;
}

}  // namespace ts_status
