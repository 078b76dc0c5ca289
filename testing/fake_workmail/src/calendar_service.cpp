// calendarbackup.BackupCalendarV1: calendar records, calendars and events of the users.
#include <algorithm>

#include "calendar/v1/calendarBackupV1.grpc.pb.h"
#include "server_core.h"

namespace fake_workmail {

namespace {

using grpc::ServerContext;
using grpc::Status;

// The latest change of a user's calendar data.
std::int64_t latest_change(const User& user) {
  // Start from the user's own record, or 0 when there is none, then raise the value with each
  // calendar and each event. With a record at 10, a calendar at 20 and an event in it at 35 the
  // result is 35, so a change to a single event counts as a change of its user.
  std::int64_t latest = user.calendar_user ? user.calendar_user->updated_at() : 0;
  for (const auto& [uid, calendar] : user.calendars) {
    latest = std::max(latest, calendar.data.updated_at());
    for (const auto& [event_uid, event] : calendar.events) latest = std::max(latest, event.updated_at());
  }
  return latest;
}

// Copies the list parameters into the call's fields. changed_after has explicit presence and is
// written only when the client set it, while limit is written whenever the message is there, as 0
// if left unset.
void log_list_params(Call& call, bool present, const calendarbackup::ListParams& params) {
  if (!present) return;
  call.field("list_params") = "set";
  if (params.has_changed_after()) call.field("changed_after") = std::to_string(params.changed_after());
  call.field("limit") = std::to_string(params.limit());
}

// Serves the calendar data held in the shared Core. Each method opens a Call, has begin or
// begin_for accept or refuse it, and only then takes state_mutex and touches the users. The status
// goes back through Call::end, or through send_stream and read_stream for streamed methods. The
// two user restores share restore_user and the two event restores share store_event, so a change
// there affects both variants.
class CalendarService final : public calendarbackup::BackupCalendarV1::Service {
 public:
  explicit CalendarService(Server::Core& core) : core_(core) {}

  Status UserList(ServerContext*, const calendarbackup::UserListRequest* request,
                  grpc::ServerWriter<calendarbackup::UserListResponse>* writer) override {
    Call call(core_, "BackupCalendarV1/UserList");
    // Passing list_params() is fine when the message is absent, as protobuf then hands back a
    // default instance; the presence flag keeps it from being recorded.
    log_list_params(call, request->has_list_params(), request->list_params());
    Status status = call.begin(&request->token());
    if (!status.ok()) return call.end(status);
    const bool filtered = request->has_list_params() && request->list_params().has_changed_after();
    // Slot 0 is reserved for the total, which is known only after the loop. Users are appended
    // behind it, so three matches make four items and a total of 3.
    std::vector<calendarbackup::UserListResponse> items(1);
    {
      // The lock covers only the collecting of items. It is released before send_stream, so
      // writing to the client does not hold up other calls that need the state.
      std::lock_guard<std::mutex> lock(core_.state_mutex);
      for (const auto& domain : core_.state.domains)
        for (const auto& user : domain.users) {
          if (!user.calendar_user) continue;
          const std::int64_t changed = latest_change(user);
          // The comparison is strict: a user whose latest change equals changed_after is left out.
          // A client can therefore pass the highest time it has seen without getting that user
          // again.
          if (filtered && changed <= request->list_params().changed_after()) continue;
          auto* entry = items.emplace_back().mutable_user();
          entry->set_email(user.email);
          // This is the latest time over the record, its calendars and events, not the record's
          // own updated_at, so it agrees with the filter above.
          entry->set_updated_at(changed);
          entry->set_operation(user.calendar_user->operation());
        }
    }
    // Only the reserved slot is there, so nothing matched. Dropping it hands send_stream an empty
    // list instead of a lone total of 0.
    if (items.size() == 1)
      items.clear();
    else
      items.front().set_total(items.size() - 1);
    return send_stream(call, writer, std::move(items), true);
  }

  Status DumpUser(ServerContext*, const calendarbackup::DumpUserRequest* request,
                  calendarbackup::DumpUserResponse* response) override {
    Call call(core_, "BackupCalendarV1/DumpUser");
    // Methods aimed at one user pass the email along with the token, whereas UserList, which spans
    // users, calls begin with the token alone.
    Status status = call.begin_for(request->email(), request->token());
    if (!status.ok()) return call.end(status);
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    const User* user = core_.state.find_user(request->email());
    if (user == nullptr) return call.end(not_found("user not found"));
    if (!user->calendar_user) return call.end(not_found("user has no calendar data"));
    // Under the empty_response fault the message stays at its defaults while the call still ends
    // through the OK path, unlike the not-found exits above.
    if (!call.acting(FaultAction::empty_response)) *response = *user->calendar_user;
    return call.end(Status::OK);
  }

  Status DumpCalendars(ServerContext*, const calendarbackup::DumpCalendarRequest* request,
                       calendarbackup::DumpCalendarsResponse* response) override {
    Call call(core_, "BackupCalendarV1/DumpCalendars");
    Status status = call.begin_for(request->email(), request->token());
    if (!status.ok()) return call.end(status);
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    const User* user = core_.state.find_user(request->email());
    if (user == nullptr) return call.end(not_found("user not found"));
    if (!call.acting(FaultAction::empty_response))
      for (const auto& [uid, calendar] : user->calendars) *response->add_calendars() = calendar.data;
    // Counted from the response rather than the user, so it shows 0 when the empty_response fault
    // held the calendars back.
    call.field("calendars") = std::to_string(response->calendars_size());
    return call.end(Status::OK);
  }

  Status RestoreUser(ServerContext*, const calendarbackup::RestoreUserRequest* request,
                     calendarbackup::RestoreResponse*) override {
    return restore_user(request->token(), request->email(), request->meta(), request->calendars(),
                        request->mode(), "BackupCalendarV1/RestoreUser");
  }

  Status RestoreUserFor(ServerContext*, const calendarbackup::RestoreUserForRequest* request,
                        calendarbackup::RestoreResponse*) override {
    return restore_user(request->token(), request->email(), request->meta(), request->calendars(),
                        request->mode(), "BackupCalendarV1/RestoreUserFor");
  }

  Status RestoreCalendar(ServerContext*, const calendarbackup::RestoreCalendarRequest* request,
                         calendarbackup::RestoreResponse*) override {
    Call call(core_, "BackupCalendarV1/RestoreCalendar");
    // The request has no email of its own, so the call is attributed to the owner of the first
    // calendar, though each calendar may name a different owner.
    if (request->calendars_size() > 0) call.set_user(request->calendars(0).email());
    call.field("calendars") = std::to_string(request->calendars_size());
    std::string uids;
    // Joins the uids with commas, such as "a,b". This happens before begin, so the field is set
    // even on a call that begin refuses.
    for (const auto& calendar : request->calendars()) uids += (uids.empty() ? "" : ",") + calendar.uid();
    call.field("uids") = uids;
    Status status = call.begin(&request->token());
    if (!status.ok()) return call.end(status);
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    // Check the whole batch before storing any of it: one unknown owner or empty uid then leaves
    // the state untouched. The store loop below also relies on this when it dereferences find_user
    // without a null check, which holds because the lock is kept across both loops.
    for (const auto& calendar : request->calendars()) {
      if (core_.state.find_user(calendar.email()) == nullptr)
        return call.end(not_found("calendar owner not found"));
      if (calendar.uid().empty())
        return call.end(Status(grpc::StatusCode::INVALID_ARGUMENT, "calendar without uid"));
    }
    // Only data is replaced, so events already filed under an existing calendar stay. A new uid
    // creates a calendar without events, and if a uid repeats for one owner the last one wins.
    for (const auto& calendar : request->calendars())
      core_.state.find_user(calendar.email())->calendars[calendar.uid()].data = calendar;
    return call.end(Status::OK);
  }

  Status RestoreCalendarFor(ServerContext*, const calendarbackup::RestoreCalendarForRequest* request,
                            calendarbackup::RestoreCalendarForResponse* response) override {
    Call call(core_, "BackupCalendarV1/RestoreCalendarFor");
    call.field("calendars") = std::to_string(request->calendars_size());
    Status status = call.begin_for(request->email(), request->token());
    if (!status.ok()) return call.end(status);
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    User* user = core_.state.find_user(request->email());
    if (user == nullptr) return call.end(not_found("user not found"));
    for (const auto& calendar : request->calendars()) {
      std::string uid;
      // Builds a fresh uid from the old one and a counter shared by the whole Core. With the
      // counter at 4, "work" becomes "work-5", or "work-6" if the user already has "work-5". The
      // counter moves on at each try, so the loop ends, and existing calendars are never
      // overwritten.
      do uid = calendar.uid() + "-" + std::to_string(++core_.generated_names);
      while (user->calendars.count(uid) != 0);
      auto& stored = user->calendars[uid].data;
      // The copy brings the source's uid and email with it, so both must be overwritten after the
      // assignment to match the new key and the target user. The response then maps the old uid to
      // the new one, which the client needs to address events to this calendar.
      stored = calendar;
      stored.set_uid(uid);
      stored.set_email(user->email);
      (*response->mutable_calendar_uids())[calendar.uid()] = uid;
    }
    return call.end(Status::OK);
  }

  Status DumpEvents(ServerContext*, const calendarbackup::EventListRequest* request,
                    grpc::ServerWriter<calendarbackup::DumpEventResponse>* writer) override {
    Call call(core_, "BackupCalendarV1/DumpEvents");
    call.field("calendar_uid") = request->calendar_uid();
    log_list_params(call, request->has_list_params(), request->list_params());
    Status status = call.begin_for(request->email(), request->token());
    if (!status.ok()) return call.end(status);
    const bool filtered = request->has_list_params() && request->list_params().has_changed_after();
    std::vector<calendarbackup::DumpEventResponse> items(1);
    {
      std::lock_guard<std::mutex> lock(core_.state_mutex);
      const User* user = core_.state.find_user(request->email());
      if (user == nullptr) return call.end(not_found("user not found"));
      const auto calendar = user->calendars.find(request->calendar_uid());
      // An unknown calendar is not an error here: the list stays empty and goes to send_stream
      // like a calendar without events. Only a missing user ends with not found.
      if (calendar != user->calendars.end())
        for (const auto& [uid, event] : calendar->second.events)
          if (!filtered || event.updated_at() > request->list_params().changed_after())
            *items.emplace_back().mutable_event() = event;
    }
    // Same layout as in UserList: the first item carries the number of events after it and is
    // dropped when there are none.
    if (items.size() == 1)
      items.clear();
    else
      items.front().set_total(items.size() - 1);
    return send_stream(call, writer, std::move(items), true);
  }

  Status RestoreEvent(ServerContext*, grpc::ServerReader<calendarbackup::RestoreEventRequest>* reader,
                      calendarbackup::RestoreResponse*) override {
    Call call(core_, "BackupCalendarV1/RestoreEvent");
    // The first lambda tells read_stream which user a request belongs to, the second files its
    // event. Here both user and calendar come from the event itself.
    return read_stream<calendarbackup::RestoreEventRequest>(
        call, reader,
        [](const calendarbackup::RestoreEventRequest& request) { return request.event().email(); },
        [&](const calendarbackup::RestoreEventRequest& request) {
          return store_event(call, request.limit(), request.event(), request.event().email(),
                             request.event().calendar_uid());
        });
  }

  Status RestoreEventFor(ServerContext*, grpc::ServerReader<calendarbackup::RestoreEventForRequest>* reader,
                         calendarbackup::RestoreResponse*) override {
    Call call(core_, "BackupCalendarV1/RestoreEventFor");
    // Differs from RestoreEvent in that the target user and calendar come from the request, so an
    // event can be filed somewhere other than where it was dumped from.
    return read_stream<calendarbackup::RestoreEventForRequest>(
        call, reader, [](const calendarbackup::RestoreEventForRequest& request) { return request.email(); },
        [&](const calendarbackup::RestoreEventForRequest& request) {
          return store_event(call, request.limit(), request.event(), request.email(), request.calendar_uid());
        });
  }

 private:
  // A template so that the uid list can be taken as whatever container protobuf uses; it needs
  // only size() and iteration.
  template <class Uids>
  Status restore_user(const std::string& token, const std::string& email, const std::string& meta,
                      const Uids& uids, calendarbackup::Mode mode, const char* method) {
    Call call(core_, method);
    call.field("calendars") = std::to_string(uids.size());
    call.field("mode") = calendarbackup::Mode_Name(mode);
    Status status = call.begin_for(email, token);
    if (!status.ok()) return call.end(status);
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    User* user = core_.state.find_user(email);
    if (user == nullptr) return call.end(not_found("user not found"));
    // A user without calendar data gets a record stamped with the Core's clock. An existing record
    // keeps its updated_at, as only meta and the calendar list are changed below.
    if (!user->calendar_user) {
      user->calendar_user.emplace();
      user->calendar_user->set_email(user->email);
      user->calendar_user->set_updated_at(core_.clock);
    }
    user->calendar_user->set_meta(meta);
    // The uid list is replaced, not merged. It is just the list in the user's record; the
    // calendars themselves, in user->calendars, are neither created nor removed here.
    user->calendar_user->mutable_calendars()->Clear();
    for (const auto& uid : uids) user->calendar_user->add_calendars(uid);
    return call.end(Status::OK);
  }

  // Files an event under its user and calendar, which must exist.
  Status store_event(Call& call, std::uint64_t limit, const calendarbackup::Event& received,
                     const std::string& email, const std::string& calendar_uid) {
    // Runs once per received event, so the values pile up in the call's fields: limits of 50 and
    // 50 become "50,50". They are added before the checks, so a rejected event is recorded too.
    std::string& limits = call.field("limits");
    limits += (limits.empty() ? "" : ",") + std::to_string(limit);
    std::string& uids = call.field("event_uids");
    uids += (uids.empty() ? "" : ",") + received.uid();
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    User* user = core_.state.find_user(email);
    if (user == nullptr) return not_found("user not found");
    const auto calendar = user->calendars.find(calendar_uid);
    if (calendar == user->calendars.end()) return not_found("calendar not found");
    if (received.uid().empty()) return Status(grpc::StatusCode::INVALID_ARGUMENT, "event without uid");
    // Work on a copy, since the received message is const and its owner and calendar must be set
    // to the place where it is filed. The other values, updated_at among them, stay as received.
    calendarbackup::Event event = received;
    event.set_email(email);
    event.set_calendar_uid(calendar_uid);
    // Reading the uid in the same statement is fine: std::move is only a cast, and the contents
    // move in the assignment, after the key has been looked up. An event with the same uid is
    // replaced.
    calendar->second.events[event.uid()] = std::move(event);
    return Status::OK;
  }

  // Held by reference and not owned, so the Core must outlive the service.
  Server::Core& core_;
};

}  // namespace

std::unique_ptr<grpc::Service> make_calendar_service(Server::Core& core) {
  return std::make_unique<CalendarService>(core);
}

}  // namespace fake_workmail
