#pragma once
// The events of one calendar of one user: one directory per event uid with "Event.bin" below the
// calendar's "events" directory of the data tree.
#include <boost/filesystem/path.hpp>
#include <list>
#include <memory>
#include <string>

#include "calendar/v1/calendarBackupV1.pb.h"
#include "vk_workmail/base_entity.h"
#include "vk_workmail/calendars_context.h"
#include "vk_workmail/entities.h"

namespace vk_workmail {

class EventsContext {
 public:
  EventsContext(std::shared_ptr<CalendarsContext> calendars_context,
                const boost::filesystem::path& events_directory, const std::string& calendar_uid);

  EOperation get_operation() const { return calendars_context->get_operation(); }
  std::shared_ptr<CalendarsContext> get_calendars_context() const { return calendars_context; }
  std::list<calendarbackup::Event>& get_events() { return events; }
  void add_event(calendarbackup::Event event) { events.push_back(std::move(event)); }
  const boost::filesystem::path& get_events_directory() const { return events_directory; }
  const std::string& get_calendar_uid() const { return calendar_uid; }
  const std::string& get_email() const { return calendars_context->get_user_context()->get_email(); }

 private:
  std::shared_ptr<CalendarsContext> calendars_context;
  std::list<calendarbackup::Event> events;   // backup: stream order; restore: directory order
  boost::filesystem::path events_directory;  // user directory / "calendars" / calendar uid / "events"
  std::string calendar_uid;
};

class Events : public BaseEntity<EventsContext> {
 public:
  // The calendars record of the user; only its last successful backup time is read.
  Events(std::shared_ptr<EventsContext> context, entities::Calendars* status);
  ~Events() override = default;

  void full_backup() override;
  void full_restore() override;
  void incremental_backup() override;
  // To another user's calendar when the restore parameters name one, else the full restore.
  void granular_restore() override;
  bool is_context_complete() override;
  void serialize() override;
  void deserialize() override;

  void common_backup();
  // All events of the calendar, or those changed after the last successful backup.
  void request_events();
  void restore_all_events();
  void restore_all_events_for();

 private:
  entities::Calendars* status;
};

}  // namespace vk_workmail
