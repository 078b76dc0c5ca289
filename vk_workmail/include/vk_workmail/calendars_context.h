#pragma once
// The context of a user's calendars, shared by the calendars handler and the events handlers below it.
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "calendar/v1/calendarBackupV1.pb.h"
#include "vk_workmail/user_context.h"

namespace vk_workmail {

class CalendarsContext {
 public:
  explicit CalendarsContext(std::shared_ptr<UserContext> user_context);

  EOperation get_operation() const { return user_context->get_operation(); }
  std::shared_ptr<UserContext> get_user_context() const { return user_context; }

  std::list<calendarbackup::Calendar>& get_calendars() { return calendars; }
  void add_calendar(calendarbackup::Calendar calendar) { calendars.push_back(std::move(calendar)); }

  calendarbackup::DumpUserResponse& get_user_data() { return user_data; }
  void set_user_data(calendarbackup::DumpUserResponse data) { user_data = std::move(data); }

  std::map<std::string, std::string>& get_calendar_uids() { return calendar_uids; }
  void set_calendar_uids(std::map<std::string, std::string> uids) { calendar_uids = std::move(uids); }

 private:
  std::shared_ptr<UserContext> user_context;
  std::list<calendarbackup::Calendar> calendars;  // backup: reply order; restore: directory order
  calendarbackup::DumpUserResponse user_data;
  std::map<std::string, std::string> calendar_uids;  // stored calendar uid to the target's uid
};

}  // namespace vk_workmail
