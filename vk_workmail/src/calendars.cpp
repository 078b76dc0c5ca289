/*
 * Copies a user's calendars from the service into the user directory and pushes them back from
 * there. The context carries the data between the steps: the requests, or deserialize on a
 * restore, fill it, and serialize, the restore calls and the event runs read it, so the steps
 * cannot change places. A backup makes both requests, stores the results and then runs the events
 * of each calendar; a restore reads the files, pushes the user, then the calendars, then the
 * events. Steps report failure by throwing; full_restore catches at its top, logs and raises the
 * user-failed flag.
 */
#include "vk_workmail/calendars.h"

#include <grpcpp/grpcpp.h>

#include <boost/filesystem.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "calendar/v1/calendarBackupV1.grpc.pb.h"
#include "calendar_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/call_context.h"
#include "vk_workmail/events.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/handler_status.h"
#include "vk_workmail/message_file.h"

namespace fs = boost::filesystem;

namespace vk_workmail {

namespace {

// Written out by hand because the lines that carry them are logged from helpers such as store,
// where the compiler's own function name would be that of the helper.
const char* const serialize_signature = "virtual void vk_workmail::Calendars::serialize()";
const char* const deserialize_signature = "virtual void vk_workmail::Calendars::deserialize()";
// The calendar restore calls say "message:" with two blanks after it.
const char* const two_blank_message_words = ", message:  ";

// Writes one file of the calendar data; a failure is logged and throws `error`.
void store(const google::protobuf::Message& message, const fs::path& file, const char* error) {
  // The line logged on failure names serialize, so a caller from another method would be logged
  // under the wrong name. The cause of the failure goes only to the log; the exception carries
  // just the caller's words.
  const ts_status::Status written = message_file::write(message, file);
  if (written) return;
  TsLog(TsLogLvl::Error) << serialize_signature << ": " << message_file::failure_words(written) << std::endl;
  throw std::runtime_error(error);
}

// Removes a directory tree; a failure is only logged.
void clean_directory(const fs::path& path) {
  try {
    // A path that does not exist is no failure for remove_all, so this also suits a backup that
    // failed before its directory was made.
    fs::remove_all(path);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "void {anonymous}::clean_directory(const boost::filesystem::path&)"
                           << ": Failed to remove directory " << path << " due to: " << e.what() << std::endl;
  }
}

// Creates a directory that must not exist yet.
void create_new_directory(const fs::path& path) {
  // create_directories returns false, without throwing, when the directory is already there, and
  // this test turns that into a failure. Two calendars with the uid "a" would otherwise share one
  // directory and the second would overwrite the first; here the second call throws. Missing
  // parents are created.
  if (!fs::create_directories(path)) throw std::runtime_error("cannot create directory: " + path.string());
}

using Stub = calendarbackup::BackupCalendarV1::Stub;

std::shared_ptr<Stub> stub_of(const CalendarsContext& context) {
  return context.get_user_context()->get_context()->get_stub<calendarbackup::BackupCalendarV1>();
}

// The token of a request; an empty one fails before anything is sent.
const std::string& checked_token(const UserContext& user_context) {
  const std::string& token = user_context.get_context()->get_token();
  if (token.empty()) throw std::runtime_error("token is empty");
  return token;
}

// A unary method of the stub.
template <class Request, class Response>
using UnaryMethod = grpc::Status (Stub::*)(grpc::ClientContext*, const Request&, Response*);

// A unary call about the user, `method` of the stub, with a request of the token and the user's e-mail
// (an empty token, then an empty e-mail, fails before anything is sent). A failed call is the Error line
// `signature` + ": for user " + the e-mail + " <method_name> rpc reading failed with code: ..." and
// std::runtime_error "<method_name> rpc failed".
template <class Request, class Response>
Response call_about_user(const CalendarsContext& context, UnaryMethod<Request, Response> method,
                         const char* signature, const std::string& method_name) {
  const auto user_context = context.get_user_context();
  Request request;
  request.set_token(checked_token(*user_context));
  if (user_context->get_email().empty()) throw std::runtime_error("email is empty");
  request.set_email(user_context->get_email());
  Response response;
  // A gRPC client context serves a single call and cannot be used again, so each call makes its
  // own.
  CallContext client_context(*user_context->get_context());
  const std::string error = method_name + " rpc failed";
  // The stub pointer returned by stub_of is a temporary that lives until the end of this whole
  // statement, so the stub stays valid during the blocking call. The text behind error.c_str()
  // must outlive check_call too, hence the named local.
  check_call((*stub_of(context).*method)(&client_context, request, &response),
             {signature, ": for user " + quote(request.email()) + " " + method_name + " rpc reading failed ",
              error.c_str()});
  return response;
}

// A restore call of the stub, `method` with `request`. A failed call is the Error line `signature` +
// ": <method_name> rpc failed for user " + the e-mail + ", error code: ..., message:  ..." and
// std::runtime_error "<method_name> rpc failed".
template <class Request>
void restore_call(const CalendarsContext& context,
                  UnaryMethod<Request, calendarbackup::RestoreResponse> method, const Request& request,
                  const char* signature, const std::string& method_name) {
  const auto user_context = context.get_user_context();
  calendarbackup::RestoreResponse response;
  CallContext client_context(*user_context->get_context());
  const std::string error = method_name + " rpc failed";
  // The user is named from the context because Request is a template parameter and need not carry
  // an e-mail: the calendar request gets only a token and calendars. The response is not looked
  // at; only the call's status counts.
  check_call((*stub_of(context).*method)(&client_context, request, &response),
             {signature, ": " + method_name + " rpc failed for user " + quote(user_context->get_email()),
              error.c_str(), error_code_words, two_blank_message_words});
}

}  // namespace

// The status record is not owned. run_events hands the same pointer to Events, so the record must
// outlive this handler.
Calendars::Calendars(std::shared_ptr<CalendarsContext> context, entities::Calendars* status)
    : BaseEntity<CalendarsContext>(std::move(context)), status(status) {}

void Calendars::full_backup() {
  common_backup();
}

// Shares its path with the full backup; serialize tells the two apart by the context's operation.
void Calendars::incremental_backup() {
  common_backup();
}

bool Calendars::is_context_complete() {
  return context && context->get_user_context() && context->get_user_context()->get_context();
}

void Calendars::common_backup() {
  const auto user_context = context->get_user_context();
  // The mark is placed before the backup starts. Returning here leaves no calendars directory,
  // which full_restore later reads as a user without calendars.
  if (status->state == entities::not_found) {
    TsLog(TsLogLvl::Debug) << "Calendar not found for user: " << single_quote(user_context->get_email())
                           << '\n';
    return;
  }
  backup_attempt(
      *status, *user_context->get_context(),
      [this] {
        // Both requests come before serialize, so a failed request leaves nothing on disk. Events
        // come last because run_events builds a path from each uid, and serialize is what checks
        // the uids.
        request_calendars_user();
        request_calendars();
        serialize();
        for (const auto& calendar : context->get_calendars()) run_events(calendar);
      },
      [&user_context](const char* error) {
        TsLog(TsLogLvl::Warning) << "void vk_workmail::Calendars::common_backup()"
                                 << ": Failed to backup calendar due to: " << error << std::endl;
        // The whole directory goes, with the calendars already stored in it, so that a restore
        // does not take part of a backup for all of it.
        clean_directory(file_names::calendars_directory(user_context->get_user_directory()));
      });
}

// Used by backup and restore alike. The uid goes into the path unchecked here, so serialize or
// deserialize must have accepted it first.
void Calendars::run_events(const calendarbackup::Calendar& calendar) {
  const fs::path events_directory =
      file_names::events_directory(context->get_user_context()->get_user_directory(), calendar.uid());
  auto events_context = std::make_shared<EventsContext>(context, events_directory, calendar.uid());
  Events events(events_context, status);
  events.execute();
}

void Calendars::request_calendars_user() {
  // The request and response types are deduced from the signature of the stub method.
  context->set_user_data(call_about_user(
      *context, &Stub::DumpUser, "void vk_workmail::Calendars::request_calendars_user()", "DumpUser"));
}

void Calendars::request_calendars() {
  auto response = call_about_user(*context, &Stub::DumpCalendars,
                                  "void vk_workmail::Calendars::request_calendars()", "DumpCalendars");
  for (auto& calendar : *response.mutable_calendars()) context->add_calendar(std::move(calendar));
}

void Calendars::serialize() {
  const fs::path& user_directory = context->get_user_context()->get_user_directory();
  create_new_directory(file_names::calendars_directory(user_directory));
  const EOperation operation = context->get_operation();
  const bool incremental = operation == EOperation::incremental_backup;
  const auto& user_data = context->get_user_data();
  // An incremental backup stores the user data only when it is strictly newer than the last time:
  // with last_time 100, an updated_at of 100 writes no file and 101 does.
  if (operation == EOperation::full_backup || (incremental && user_data.updated_at() > status->last_time)) {
    store(user_data, file_names::calendars_user_file(user_directory),
          "cannot create calendars user info file");
  }
  for (const auto& calendar : context->get_calendars()) {
    const fs::path calendar_directory = file_names::calendar_directory(user_directory, calendar.uid());
    // The uid names one directory below "calendars"; anything else would reach outside it.
    if (!calendar_files::is_one_component(calendar.uid()))
      throw std::runtime_error("cannot create directory: " + calendar_directory.string());
    // Made for every calendar, even one unchanged since the last backup; only the info file below
    // depends on the time. On reading back, a directory without that file is passed over with a
    // warning.
    create_new_directory(calendar_directory);
    if (!incremental || calendar.updated_at() > status->last_time) {
      store(calendar, file_names::calendar_file(user_directory, calendar.uid()),
            "cannot create calendar info file");
    }
  }
}

void Calendars::full_restore() {
  const auto user_context = context->get_user_context();
  const std::string& email = user_context->get_email();
  try {
    const fs::path& user_directory = user_context->get_user_directory();
    // No directory means nothing to restore, not a failure. The test has to precede deserialize,
    // which throws when the user file is missing.
    if (!fs::exists(file_names::calendars_directory(user_directory))) {
      TsLog(TsLogLvl::Debug1) << "User " << quote(email) << " has no any calendar\n";
      return;
    }
    deserialize();
    restore_calendars_user();
    restore_all_calendars();
    for (const auto& calendar : context->get_calendars()) {
      // A calendar without an events directory has still been pushed; only its event run is left
      // out.
      if (fs::exists(file_names::events_directory(user_directory, calendar.uid()))) run_events(calendar);
    }
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Calendars::full_restore()"
                           << ": Failed to restore calendars for user " << quote(email)
                           << " due to: " << e.what() << std::endl;
    // The first exception ends the remaining steps, and what was already pushed is not taken back.
    user_context->get_context()->set_user_failed(true);
  }
}

// Selects nothing itself: like a full restore, it pushes whatever the user directory holds.
void Calendars::granular_restore() {
  try {
    full_restore();
  } catch (const std::exception& e) {
    const auto user_context = context->get_user_context();
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Calendars::granular_restore()"
                           << ": Failed to make granular restore of calendars for user "
                           << quote(user_context->get_email()) << " due to: " << e.what() << std::endl;
    user_context->get_context()->set_user_failed(true);
  }
}

void Calendars::deserialize() {
  const fs::path& user_directory = context->get_user_context()->get_user_directory();
  const fs::path user_file = file_names::calendars_user_file(user_directory);
  if (!fs::exists(user_file)) throw std::invalid_argument("calendars user data is not found");
  calendarbackup::DumpUserResponse user_data;
  message_file::read(user_data, user_file, deserialize_signature);
  context->set_user_data(std::move(user_data));
  calendar_files::for_each_stored_file(
      file_names::calendars_directory(user_directory), file_names::calendar_file_name,
      "Calendar data is not found: ", [&](const fs::path& calendar_file) {
        // The uid comes from the file's content, not from the directory's name, and full_restore
        // looks for the events under that uid.
        calendarbackup::Calendar calendar;
        message_file::read(calendar, calendar_file, deserialize_signature);
        // The stored uid leads to the calendar's events; it must name one directory below "calendars".
        if (!calendar_files::is_one_component(calendar.uid()))
          throw std::runtime_error("stored calendar uid is not one path component: " + quote(calendar.uid()));
        context->add_calendar(std::move(calendar));
      });
}

void Calendars::restore_calendars_user() {
  // Tested before the token, so a user without stored calendars does not fail on an empty one.
  if (context->get_calendars().empty()) return;
  const auto user_context = context->get_user_context();
  const std::string& token = checked_token(*user_context);
  const auto& user_data = context->get_user_data();
  calendarbackup::RestoreUserRequest request;
  request.set_token(token);
  request.set_email(user_data.email());
  request.set_meta(user_data.meta());
  // These are the uids listed in the stored user data; they are not matched against the calendar
  // files that were read, so a calendar passed over for a missing file can still be listed.
  for (const auto& uid : user_data.calendars()) request.add_calendars(uid);
  request.set_mode(calendarbackup::SOFT);
  restore_call(*context, &Stub::RestoreUser, request, "void vk_workmail::Calendars::restore_calendars_user()",
               "RestoreUser");
}

void Calendars::restore_all_calendars() {
  if (context->get_calendars().empty()) return;
  const auto user_context = context->get_user_context();
  const std::string& token = checked_token(*user_context);
  calendarbackup::RestoreCalendarRequest request;
  request.set_token(token);
  // Copied, not moved, because full_restore still goes through the context's calendars for their
  // events. All calendars travel in one request, so a failed call throws before any events are
  // run.
  for (const auto& calendar : context->get_calendars()) *request.add_calendars() = calendar;
  restore_call(*context, &Stub::RestoreCalendar, request,
               "void vk_workmail::Calendars::restore_all_calendars()", "RestoreCalendar");
}

}  // namespace vk_workmail
