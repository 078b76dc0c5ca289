#include "ts_include/ts_status.h"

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
  }
  return "do";
}

}  // namespace

Status Status::failure(Step step, std::string path, int error_number, std::string reason) {
  return Status(
      std::make_shared<const Details>(Details{step, std::move(path), error_number, std::move(reason)}));
}

const std::string& Status::path() const noexcept {
  static const std::string none;
  return details_ == nullptr ? none : details_->path;
}

std::string Status::reason() const {
  if (details_ == nullptr) return std::string();
  if (!details_->reason.empty()) return details_->reason;
  return details_->error_number == 0 ? std::string()
                                     : voduvuva_common::strerror_string(details_->error_number);
}

std::string Status::describe() const {
  if (details_ == nullptr) return "OK";
  std::string text = std::string("cannot ") + step_text(details_->step) + " " + quote(details_->path);
  const std::string why = reason();
  if (!why.empty()) text += ": " + why;
  return text;
}

}  // namespace ts_status
