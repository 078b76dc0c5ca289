// Fault knobs of the stand-in backup service: how a test makes a call fail, stop early, carry an empty
// response, refuse client writes or answer late, and what "x-server-time" carries.
//
// A knob names a method as "<Service>/<Method>" ("BackupMailbox/FullBackup", "Profiles/List",
// "BackupCalendarV1/DumpEvents", ...) and optionally a user, the key of the call: the request's e-mail
// for calls about one user (for a stream of requests, that of the first request: RestoreMailbox's
// e-mail, RestoreEvent's event owner, RestoreEventFor's e-mail, Profiles/PersonalBooks Restore's record
// owner; for RestoreCalendar the first calendar's owner), the domain for "BackupMailbox/Users" and the
// CommonBooks calls (for CommonBooks/Restore the first contact's domain), empty for the calls about no
// one (Domains, GetVersion, GetTokenInfo, the Profiles/PersonalBooks/UserList lists). An empty user in
// the knob matches every call of the method. Every matching call is counted per knob; the knob acts on
// the calls numbered first_call, first_call + 1, ... (1-based), `calls` of them (0: all from
// first_call on).
//
// Actions:
//   fail                 the call ends at once with `code` / `message` (unary or streaming);
//   status_after         a server stream ends with `code` / `message` after k response messages (after
//                        the last one when k is beyond it); unary calls are not affected;
//   empty_response       a response with no member set (no oneof member, no message field) is sent as
//                        message k (0-based) of a server stream (after the last one when k is beyond
//                        it), or as the reply of a unary call;
//   refuse_writes_after  a client or bidirectional stream stores k requests and then ends with
//                        `code` / `message` (code 0 ends it OK), so that later client writes fail;
//   delay                the call waits delay_ms before it is answered;
//   delay_after          a server stream waits delay_ms after k response messages (when k is beyond the
//                        last one, before it ends); unary calls are not affected. A wait ends early when
//                        the server stops, so a long one holds a stream open until the client cancels it.
//
// JSON form (the knob file of the program, option --knobs; in-process, Settings::knobs and the Server
// setters take the same values):
//   {"faults": [{"method": "BackupMailbox/FullBackup", "user": "a@d", "action": "status_after",
//                "k": 2, "code": "UNAVAILABLE", "message": "boom", "first_call": 1, "calls": 0,
//                "delay_ms": 0}],
//    "server_time": 1700000000,       clock of "x-server-time" (optional)
//    "server_time_text": "12abc",     sent verbatim in place of the clock (optional)
//    "omit_server_time": false,       send no "x-server-time" at all
//    "clear_content": false,          when true, each (re)load clears the content (see clear_content)
//    "add_letters": {"count": 2, "size": 1024}}
//                                     each (re)load stores new letters for every user at the clock
//                                     (after "server_time" is applied; see add_letters), so that a
//                                     service changes between two backups
// `code` is a number or a status name ("NOT_FOUND", "UNAVAILABLE", ...).
//
// The program re-reads its knob file (option --knobs) before each call when the file's size, time or
// inode changed: replace it atomically (write a new file, rename it over the old one). A file that does
// not parse keeps the knobs in force and is reported on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_workmail {

enum class FaultAction { fail, status_after, empty_response, refuse_writes_after, delay, delay_after };

struct FaultKnob {
  std::string method;
  std::string user;
  FaultAction action = FaultAction::fail;
  std::uint64_t k = 0;
  std::uint64_t first_call = 1;
  std::uint64_t calls = 0;
  int code = 14;  // UNAVAILABLE
  std::string message = "injected fault";
  std::uint64_t delay_ms = 0;
};

struct Knobs {
  std::vector<FaultKnob> faults;
  std::optional<std::string> server_time_text;
  bool omit_server_time = false;
};

// What a knob file holds besides the knobs.
struct KnobFile {
  Knobs knobs;
  std::optional<std::int64_t> server_time;
  bool clear_content = false;
  unsigned add_letters = 0;  // letters per user; 0: none
  unsigned add_letter_size = 1024;
};

KnobFile knob_file_from_json(const std::string& text);  // throws std::runtime_error

// Status code from its name or decimal text; throws std::runtime_error for anything else.
int status_code_from_text(const std::string& text);

}  // namespace fake_workmail
