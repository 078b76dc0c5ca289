#pragma once
// The calendar data of one user: the user's calendar record and calendars, written below the user's
// directory of the data tree ("calendars"), with the events of each calendar below it.
#include <memory>

#include "vk_workmail/base_entity.h"
#include "vk_workmail/calendars_context.h"
#include "vk_workmail/entities.h"

namespace vk_workmail {

class Calendars : public BaseEntity<CalendarsContext> {
 public:
  // The status record lies in the user task's record and outlives the handler.
  Calendars(std::shared_ptr<CalendarsContext> context, entities::Calendars* status);
  ~Calendars() override = default;

  void full_backup() override;
  void full_restore() override;
  void incremental_backup() override;
  // Runs the full restore: calendars are restored to the stored user only.
  void granular_restore() override;
  bool is_context_complete() override;
  // "CalendarsUser.bin" and one directory with "Calendar.bin" per calendar; an incremental backup
  // writes only the files of what changed after the status record's last successful backup.
  void serialize() override;
  void deserialize() override;

  void common_backup();
  void request_calendars_user();
  void request_calendars();
  void restore_calendars_user();
  void restore_all_calendars();

 private:
  // Runs the events handler of one calendar in this handler's operation.
  void run_events(const calendarbackup::Calendar& calendar);

  entities::Calendars* status;
};

}  // namespace vk_workmail
