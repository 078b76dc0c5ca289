#pragma once
// What every entity handler says about the outcome of its work: the text of a failed call of the
// backup service, and the lines of a status record after a backup attempt.
#include <grpcpp/support/status.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "vk_workmail/context.h"
#include "vk_workmail/entities.h"

namespace vk_workmail {

// The words before the code in the failure lines of the calls that say ", error code: ".
inline constexpr const char* error_code_words = ", error code: ";

// `code_words`, the status code as an integer, `message_words` and the status message: by default
// "with code: 14, message: unavailable", the end of a line such as "... rpc reading failed with code: ".
std::string failed_status_text(const grpc::Status& status, const char* code_words = "with code: ",
                               const char* message_words = ", message: ");

// What a failed call says: the Error line `signature` + `what` + the status text (failed_status_text
// with `code_words` and `message_words`), and the text of the std::runtime_error it throws.
struct CallFailure {
  const char* signature;
  std::string what;
  const char* error;
  const char* code_words = "with code: ";
  const char* message_words = ", message: ";
};

// The check of a call's status (a unary call's, or the Finish of a stream whose failure is this
// plain): an OK status returns; any other writes the Error line of `failure` and throws
// std::runtime_error(failure.error). Used as
//   check_call(stub->DumpUser(&client_context, request, &response), {signature, ": for user " + ..., "..."});
void check_call(const grpc::Status& status, const CallFailure& failure);

// A successful backup: state success, last_time the run's end time, no error text.
void record_success(entities::Entity& status, std::int64_t end_ts);
// A failed backup: state 2 after an earlier success (last_time set), 3 when there was none; last_time
// stays, so that the next incremental backup asks again for everything since the last success.
void record_failure(entities::Entity& status, const std::string& error);

// Whether a record marked skip (unchanged since the previous backup) counts as backed up without a
// fetch. The catalogue carries a skip mark only onto a previous record that succeeded (load_user_info),
// and that success must cover the time from which this run takes changes: last_time at or after the
// start time. Anything else would record a success for data that no backup of the chain holds.
bool skip_mark_holds(const entities::Entity& status, std::int64_t start_ts);

// For a record marked skip whose mark holds: records the success at the run's end time and gives true
// (no fetch). A mark that does not hold is logged at Debug with `what` and the e-mail and gives false,
// as does a record without a mark: the record is to be fetched.
bool honour_skip_mark(entities::Entity& status, const Context& context, const char* what,
                      const std::string& email);

// One backup attempt: `prepare` sets up what the attempt needs (directories), then the attempt starts at
// the run's end time; success is recorded when `work` returns. Any exception of `prepare` or `work` is
// handed to `report` (its text), recorded as a failure and raises the context's user-failed flag; a
// failed `prepare` leaves the start time as it was. Nothing escapes.
template <class Prepare, class Work, class Report>
void backup_attempt(entities::Entity& status, Context& context, Prepare&& prepare, Work&& work,
                    Report&& report) {
  const std::int64_t end_ts = context.get_end_ts();
  try {
    prepare();
    status.start_time = end_ts;
    work();
    record_success(status, end_ts);
  } catch (const std::exception& e) {
    report(e.what());
    record_failure(status, e.what());
    context.set_user_failed(true);
  }
}

// The same attempt with nothing to prepare.
template <class Work, class Report>
void backup_attempt(entities::Entity& status, Context& context, Work&& work, Report&& report) {
  backup_attempt(
      status, context, [] {}, std::forward<Work>(work), std::forward<Report>(report));
}

}  // namespace vk_workmail
