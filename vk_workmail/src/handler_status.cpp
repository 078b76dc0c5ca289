/*
 * Turns gRPC statuses into log text and exceptions, and keeps the state that an entity carries
 * from one backup to the next. A success stores the end of its backup in last_time, and a skip
 * mark is later honoured only if that time reaches the start of the current one.
 */
#include "vk_workmail/handler_status.h"

#include <stdexcept>

#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"

namespace vk_workmail {

std::string failed_status_text(const grpc::Status& status, const char* code_words,
                               const char* message_words) {
  return code_words + std::to_string(static_cast<int>(status.error_code())) + message_words +
         status.error_message();
}

void check_call(const grpc::Status& status, const CallFailure& failure) {
  if (status.ok()) return;
  TsLog(TsLogLvl::Error) << failure.signature << failure.what
                         << failed_status_text(status, failure.code_words, failure.message_words)
                         << std::endl;
  throw std::runtime_error(failure.error);
}

void record_success(entities::Entity& status, std::int64_t end_ts) {
  status.state = entities::success;
  status.last_time = end_ts;
  status.error_message.clear();
}

void record_failure(entities::Entity& status, const std::string& error) {
  // last_time is left alone: a failure after a success at 500 becomes failure and keeps 500, while
  // one with last_time 0 becomes first_failure.
  status.state = status.last_time == 0 ? entities::first_failure : entities::failure;
  status.error_message = error;
}

bool skip_mark_holds(const entities::Entity& status, std::int64_t start_ts) {
  // With last_time 200, a start of 150 lets the mark hold; a start of 250 does not, since the
  // stored backup ends before it.
  return status.state == entities::skip && status.last_time != 0 && status.last_time >= start_ts;
}

bool honour_skip_mark(entities::Entity& status, const Context& context, const char* what,
                      const std::string& email) {
  if (status.state != entities::skip) return false;
  if (skip_mark_holds(status, context.get_start_ts())) {
    record_success(status, context.get_end_ts());
    return true;
  }
  TsLog(TsLogLvl::Debug) << "The " << what << " of " << quote(email)
                         << " is fetched although unchanged: no successful backup holds it" << std::endl;
  return false;
}

}  // namespace vk_workmail
