// In-memory content of the stand-in backup service: domains, users and everything the five services
// hand out or take back, with its JSON form (seed files and dumps) and a deterministic generator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "addressbook/common/common_ab.pb.h"
#include "calendar/v1/calendarBackupV1.pb.h"

namespace fake_workmail {

struct Letter {
  std::string uidl;
  std::string content;
  std::string error;
  std::int64_t folder_id = 0;
  std::int64_t created_at = 0;  // first stored; an incremental backup with notSendUpdate skips older ones
  std::int64_t changed_at = 0;  // last change (a deletion counts as a change)
  bool deleted = false;
};

// One mail folder. Its letter count and child flags are computed when the structure is sent.
struct Folder {
  std::int64_t id = 0;
  bool system = false;
  std::string type;
  std::string name;
  std::int64_t parent = -1;  // -1: top level
};

struct Profile {
  std::string meta;
  std::int64_t updated_at = 0;
};

struct Book {
  std::string meta;
  std::int64_t updated_at = 0;
};

// One calendar with its events by uid. `data.email` is the owner; every event's `email` and
// `calendar_uid` name the owner and this calendar.
struct Calendar {
  calendarbackup::Calendar data;
  std::map<std::string, calendarbackup::Event> events;
};

struct User {
  std::string email;
  std::string real_name;
  bool shared = false;
  std::map<std::int64_t, Folder> folders;  // by id
  std::map<std::string, Letter> letters;   // by uidl
  std::vector<std::string> xindex_dbs;     // index database blobs, in order
  std::optional<Profile> profile;
  std::optional<Book> book;
  // The user's calendar record (`email` is the user). A user without it has no calendar data.
  std::optional<calendarbackup::DumpUserResponse> calendar_user;
  std::map<std::string, Calendar> calendars;  // by uid
};

struct Domain {
  std::string name;
  std::vector<User> users;                                                // in service order
  std::map<std::string, commonaddressbooksbackup::v1::Contact> contacts;  // common book, by e-mail
};

struct State {
  std::vector<Domain> domains;

  Domain* find_domain(const std::string& name);
  const Domain* find_domain(const std::string& name) const;
  // A user is found by exact e-mail in any domain.
  User* find_user(const std::string& email);
  const User* find_user(const std::string& email) const;
};

// Removes everything a restore brings back (letters, index databases, profiles, books, calendar data,
// common contacts) and keeps domains, users and folders, so that a restore can be checked against a
// dump taken before the backup.
void clear_content(State& state);

// Stores `count` new letters of `size` bytes for every user, in the user's inbox (the folder of type
// "inbox", else the first folder), created and changed at `at` and named "new-<at>-<n>": the same change
// made twice stores each letter once.
void add_letters(State& state, unsigned count, unsigned size, std::int64_t at);

// Sizes of a generated state. Same spec, same state.
struct GenerateSpec {
  std::string domain = "example.test";
  unsigned users = 3;
  unsigned letters = 10;        // per user
  unsigned letter_size = 1024;  // bytes of each letter
  unsigned calendars = 2;       // per user; every third user has no calendar data
  unsigned events = 3;          // per calendar
  unsigned contacts = 5;        // common book of the domain
  std::uint64_t seed = 1;
  std::int64_t base_time = 1700000000;  // every generated time lies before it
};

State generate_state(const GenerateSpec& spec);

// JSON form. Byte fields are read from "<name>" (text) or "<name>_b64" (base64); the dump writes text
// when the bytes are printable UTF-8 and base64 otherwise. Calendar and event `meta` are optional:
// absent keys leave them unset.
//
// {"domains": [{"name": "d", "users": [{"Email": "a@d", "RealName": "A", "Shared": false,
//    "folders": [{"id": 1, "system": true, "type": "inbox", "name": "INBOX", "parent": -1}],
//    "letters": [{"uidl": "u1", "content": "...", "error": "", "folder_id": 1,
//                 "created_at": 10, "changed_at": 10, "deleted": false}],
//    "xindex_dbs": [{"db": "..."}],
//    "profile": {"meta": "...", "updated_at": 5}, "book": {"meta": "...", "updated_at": 5},
//    "calendar_user": {"name": "...", "meta": "...", "updated_at": 5, "calendars": ["c1"],
//                      "operation": 0},
//    "calendars": [{"uid": "c1", "title": "...", "meta": "...", "updated_at": 5, "operation": 0,
//                   "is_default": true, "part": {"number": 0, "count": 0},
//                   "shares": [{"email": "...", "meta": "..."}],
//                   "events": [{"uid": "e1", "title": "...", "meta": "...", "updated_at": 5,
//                               "operation": 0, "part": {...}, "shares": [...]}]}]}],
//   "contacts": [{"email": "x@d", "meta": "...", "updated_at": 3}]}],
//  "generate": {"domain": "g", "users": 3, "letters": 10, "letter_size": 1024, "calendars": 2,
//               "events": 3, "contacts": 5, "seed": 1, "base_time": 1700000000}}
//
// A "generate" object adds its generated domain after the listed ones. Throws std::runtime_error on
// malformed input.
State state_from_json(const std::string& text);
GenerateSpec generate_spec_from_json(const std::string& text);

enum class DumpMode {
  full,     // everything, in storage order
  content,  // what a backup and a restore carry: no deleted letters, no letter times, no profile
            // time, no calendar-record name, time or operation; a user's index databases in byte
            // order, since a restore need not send them back in the order they were fetched
};
std::string state_to_json(const State& state, DumpMode mode = DumpMode::full);

// The state object by object, for comparing two services: one entry per domain, user, folder, letter,
// index database, profile, personal book, calendar record, calendar, event and common contact, keyed by
// the object's name (its kind and key after those of its owners, keys as JSON strings or numbers:
//   domain "d" user "a@d" letter "u1"        domain "d" user "a@d" calendar "c1" event "e1"
//   domain "d" user "a@d" folder 3           domain "d" user "a@d" xindex_db 0
//   domain "d" user "a@d" profile            domain "d" contact "x@d"
// ) and holding the object's own fields as compact JSON, as the document form writes them. The order
// of the names does not depend on the order in which the service stored the objects.
using StateObjects = std::map<std::string, std::string>;
StateObjects state_objects(const State& state, DumpMode mode = DumpMode::full);
// One line per object, in name order: the name, a tab and the fields.
std::string state_to_object_lines(const State& state, DumpMode mode = DumpMode::full);
// What tells actual from expected, one entry per object: "missing: " + name, then "differs: " + name
// with both field texts, for the objects of expected, in name order; then "unexpected: " + name for
// those only actual holds. Empty when the two are equal.
std::vector<std::string> object_differences(const State& expected, const State& actual,
                                            DumpMode mode = DumpMode::content);

}  // namespace fake_workmail
