/*
 * Backs up and restores the events of one calendar, with the event list in EventsContext as the
 * hand-over between two steps. A backup fills the list from the DumpEvents stream and then writes
 * one directory with one file per event; a restore fills it from those files and then sends it
 * through a single client stream. The filling step must therefore run first. Restoring to another
 * user also needs the calendars context to know the new uid of the calendar already. Failures are
 * logged with the user or reason and thrown on to the caller.
 */
#include "vk_workmail/events.h"

#include <grpcpp/grpcpp.h>

#include <boost/filesystem.hpp>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "calendar/v1/calendarBackupV1.grpc.pb.h"
#include "calendar_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/call_context.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/handler_status.h"
#include "vk_workmail/message_file.h"

namespace fs = boost::filesystem;

namespace vk_workmail {

namespace {

// Follows the parents without a test, so the chain must be complete, which is_context_complete
// checks. The returned pointer may be a passing temporary: the parents keep the Context alive for
// references taken through it.
std::shared_ptr<Context> context_of(const EventsContext& context) {
  return context.get_calendars_context()->get_user_context()->get_context();
}

// Writes one request per event, `limit` counting down the events not yet written, and finishes the
// stream. Returns the number of events written: a Write that fails stops the stream.
template <class Request, class Fill>
std::size_t write_events(grpc::ClientWriter<Request>& writer, const std::list<calendarbackup::Event>& events,
                         Fill fill) {
  // Counts down including the current event: three events are sent with limits 3, 2 and 1, so the
  // last one carries 1.
  std::size_t left = events.size();
  std::size_t written = 0;
  for (const auto& event : events) {
    Request request;
    request.set_limit(left--);
    *request.mutable_event() = event;
    fill(request);
    // True means only that the stream accepted the message; whether the service took it is known
    // from Finish, which the callers call next.
    if (!writer.Write(request)) break;
    ++written;
  }
  // Tells the service that no more requests follow; without it the service could go on waiting
  // while Finish waits for its answer.
  writer.WritesDone();
  return written;
}

}  // namespace

EventsContext::EventsContext(std::shared_ptr<CalendarsContext> calendars_context,
                             const boost::filesystem::path& events_directory, const std::string& calendar_uid)
    : calendars_context(std::move(calendars_context)),
      events_directory(events_directory),
      calendar_uid(calendar_uid) {}

// The status pointer is borrowed and must outlive this object; a backup reads last_time through
// it.
Events::Events(std::shared_ptr<EventsContext> context, entities::Calendars* status)
    : BaseEntity<EventsContext>(std::move(context)), status(status) {}

// Both kinds of backup take the same path; what narrows the request is last_time, not the method
// called.
void Events::full_backup() {
  common_backup();
}

void Events::incremental_backup() {
  common_backup();
}

bool Events::is_context_complete() {
  // Tested from the nearest parent outwards, so no null pointer is followed.
  return context && context->get_calendars_context() &&
         context->get_calendars_context()->get_user_context() &&
         context->get_calendars_context()->get_user_context()->get_context();
}

void Events::common_backup() {
  try {
    // The stream is read to its end before any file is written, so a broken stream leaves no event
    // files from this run.
    request_events();
    serialize();
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::Events::common_backup()"
                           << ": Failed to backup event due to: " << e.what() << std::endl;
    throw;
  }
}

void Events::request_events() {
  const std::string& token = context_of(*context)->get_token();
  const std::string& email = context->get_email();
  const std::string& calendar_uid = context->get_calendar_uid();
  if (token.empty()) throw std::runtime_error("token is empty");
  if (email.empty()) throw std::runtime_error("email is empty");
  if (calendar_uid.empty()) throw std::runtime_error("calendar uid is empty");

  calendarbackup::EventListRequest request;
  request.set_token(token);
  request.set_email(email);
  request.set_calendar_uid(calendar_uid);
  // A last_time of 0 leaves the filter out, and the request then sets no lower limit on the change
  // time.
  if (status->last_time != 0) request.mutable_list_params()->set_changed_after(status->last_time);

  auto stub = context_of(*context)->get_stub<calendarbackup::BackupCalendarV1>();
  CallContext client_context(*context_of(*context));
  auto reader = stub->DumpEvents(&client_context, request);
  calendarbackup::DumpEventResponse response;
  std::size_t received = 0;
  while (reader->Read(&response)) {
    // Only logged; it is neither compared with the events that arrive nor counted in received.
    if (response.has_total()) {
      TsLog(TsLogLvl::Debug1) << "Total events to backup for calendar " << quote(calendar_uid) << " of user "
                              << quote(email) << " is " << response.total() << '\n';
    } else if (response.has_event()) {
      context->add_event(response.event());
      ++received;
    } else {
      // Abandoned without Finish: cancel so that the stream ends here.
      client_context.TryCancel();
      throw std::runtime_error("unknown response received from DumpEvents stream");
    }
  }
  const grpc::Status status_of_call = reader->Finish();
  // NOT_FOUND is an empty calendar only if no event came first. After five events, say, it means
  // the list broke off, and the backup fails rather than keep five as the whole.
  if (status_of_call.error_code() == grpc::StatusCode::NOT_FOUND) {
    if (received == 0) {
      TsLog(TsLogLvl::Debug) << "In email " << quote(email) << " there are no events in the calendar" << '\n';
      // The event list stays as it was, and serialize then has nothing new to write.
      return;
    }
    TsLog(TsLogLvl::Error) << "void vk_workmail::Events::request_events()"
                           << ": for user " << quote(email)
                           << " DumpEvents stream return code NOT_FOUND but there are " << received
                           << " events before this" << std::endl;
    throw std::logic_error("DumpEvents streams failed");
  }
  check_call(status_of_call, {"void vk_workmail::Events::request_events()",
                              ": for user " + quote(email) + " DumpEvents stream reading failed ",
                              "DumpEvents stream failed"});
}

void Events::serialize() {
  const fs::path& directory = context->get_events_directory();
  if (directory.empty()) throw std::runtime_error("events directory path is empty");
  for (const auto& event : context->get_events()) {
    // The uid names one directory below "events"; anything else would reach outside it.
    if (!calendar_files::is_one_component(event.uid()))
      throw std::runtime_error("cannot create event directory");
    // Gives false when the directory already exists, so a uid that occurs twice, or one left from
    // an earlier run, fails here instead of overwriting a file. Missing parents are created too; a
    // calendar without events gets no directory here.
    if (!fs::create_directories(file_names::event_directory(directory, event.uid())))
      throw std::runtime_error("cannot create event directory");
    const fs::path file = file_names::event_file(directory, event.uid());
    const ts_status::Status written = message_file::write(event, file);
    if (!written) {
      TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Events::serialize()"
                             << ": " << message_file::failure_words(written) << std::endl;
      throw std::runtime_error("cannot create event file");
    }
  }
}

void Events::full_restore() {
  try {
    deserialize();
    restore_all_events();
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Events::full_restore()"
                           << ": Failed to restore event for user " << quote(context->get_email())
                           << " due to: " << e.what() << std::endl;
    throw;
  }
}

void Events::granular_restore() {
  try {
    // With no other user named, the events go back to their own calendar. A failure in
    // full_restore is then logged there and again below.
    if (context_of(*context)->get_restore_parameters().another_user_email.empty()) {
      full_restore();
    } else {
      deserialize();
      restore_all_events_for();
    }
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Events::granular_restore()"
                           << ": Failed to make granular restore of events for user "
                           << quote(context->get_email()) << " due to: " << e.what() << std::endl;
    throw;
  }
}

void Events::deserialize() {
  const fs::path& directory = context->get_events_directory();
  if (directory.empty()) throw std::invalid_argument("events directory path doesn't exist");
  calendar_files::for_each_stored_file(
      directory, file_names::event_file_name, "Event data not found in: ", [&](const fs::path& event_file) {
        // A fresh message for each file, so no field of one event carries over into the next.
        calendarbackup::Event event;
        message_file::read(event, event_file, "virtual void vk_workmail::Events::deserialize()");
        context->add_event(event);
      });
}

void Events::restore_all_events() {
  const auto& events = context->get_events();
  // Nothing to send: no call is opened and the token is not looked at.
  if (events.empty()) return;
  const std::string& token = context_of(*context)->get_token();
  if (token.empty()) throw std::runtime_error("token is empty");
  auto stub = context_of(*context)->get_stub<calendarbackup::BackupCalendarV1>();
  CallContext client_context(*context_of(*context));
  // Declared before the writer because the call fills it in when it finishes, so it has to live as
  // long as the stream.
  calendarbackup::RestoreResponse response;
  auto writer = stub->RestoreEvent(&client_context, &response);
  const std::size_t written = write_events(
      *writer, events, [&](calendarbackup::RestoreEventRequest& request) { request.set_token(token); });
  // Examined before the count: when the service broke off with an error, its status explains the
  // short count better than the count does.
  check_call(writer->Finish(),
             {"void vk_workmail::Events::restore_all_events()",
              ": RestoreEvents stream writing failed for user " + quote(context->get_email()),
              "RestoreEvents stream failed", error_code_words});
  // The service ended the stream before it took every event: the rest is not restored.
  if (written != events.size()) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::Events::restore_all_events()"
                           << ": RestoreEvents stream for user " << quote(context->get_email()) << " took "
                           << written << " of " << events.size() << " events" << std::endl;
    throw std::runtime_error("RestoreEvents stream failed");
  }
}

void Events::restore_all_events_for() {
  const auto& events = context->get_events();
  if (events.empty()) return;
  const std::string& token = context_of(*context)->get_token();
  if (token.empty()) throw std::runtime_error("token is empty");
  const std::string destination = context_of(*context)->get_restore_parameters().another_user_email;
  const auto& uids = context->get_calendars_context()->get_calendar_uids();
  // The map leads from the calendar uid in the backup to the uid of the calendar that replaces it.
  // Without an entry there is no calendar to put the events in, so no call is opened.
  const auto found = uids.find(context->get_calendar_uid());
  if (found == uids.end()) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::Events::restore_all_events_for()"
                           << ": Can't find new calendar uid " << quote(context->get_calendar_uid())
                           << std::endl;
    throw std::runtime_error("broken calendar uid");
  }
  const std::string new_uid = found->second;
  auto stub = context_of(*context)->get_stub<calendarbackup::BackupCalendarV1>();
  CallContext client_context(*context_of(*context));
  calendarbackup::RestoreResponse response;
  auto writer = stub->RestoreEventFor(&client_context, &response);
  const std::size_t written =
      write_events(*writer, events, [&](calendarbackup::RestoreEventForRequest& request) {
        // The destination and the new calendar uid go into each request beside the event, which
        // itself is sent as it was stored.
        request.set_token(token);
        request.set_email(destination);
        request.set_calendar_uid(new_uid);
      });
  const grpc::Status status_of_call = writer->Finish();
  // A short count fails the restore even with an OK status; the log line then says that not every
  // event was taken.
  if (!status_of_call.ok() || written != events.size()) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::Events::restore_all_events_for()"
                           << ": RestoreEventsFor stream failed for user " << quote(context->get_email())
                           << ", destination: " << quote(destination)
                           << failed_status_text(status_of_call, error_code_words)
                           << (status_of_call.ok() ? ", not every event was taken" : "") << std::endl;
    throw std::runtime_error("RestoreEventsFor stream failed");
  }
}

}  // namespace vk_workmail
