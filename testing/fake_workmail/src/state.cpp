/*
 * Builds, edits, writes and compares an in-memory state of mail domains with their users, letters,
 * folders, calendars and contacts. A state comes from a JSON document, from a seeded generator, or
 * from both at once. The reading helpers work from the outside in, from domain to user to
 * calendar, and small field writers turn each object back into JSON. Those writers feed two
 * outputs: a nested document in the layout the reader takes, and a flat table of named objects
 * through which two states are compared. The dump mode handed down to the writers decides whether
 * data such as letter times and deletion marks is included.
 */
#include "fake_workmail/state.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "json_fields.h"

namespace fake_workmail {

namespace bj = boost::json;

// Returns the first domain with exactly this name, or null. The pointer refers to the element held
// by the state, so it must not be kept across changes to the list of domains.
Domain* State::find_domain(const std::string& name) {
  for (auto& domain : domains)
    if (domain.name == name) return &domain;
  return nullptr;
}

const Domain* State::find_domain(const std::string& name) const {
  // Casting away const lets both versions share one search. This holds only as long as the
  // non-const version changes nothing itself.
  return const_cast<State*>(this)->find_domain(name);
}

// Searches the users of each domain in turn and compares the whole address, case included. The
// part after the @ is not used to pick a domain, so a user is found under whichever domain lists
// it first.
User* State::find_user(const std::string& email) {
  for (auto& domain : domains)
    for (auto& user : domain.users)
      if (user.email == email) return &user;
  return nullptr;
}

const User* State::find_user(const std::string& email) const {
  return const_cast<State*>(this)->find_user(email);
}

// Domains, users and their folders stay, so the accounts still exist afterwards and add_letters
// can still find an inbox for each of them.
void clear_content(State& state) {
  for (auto& domain : state.domains) {
    domain.contacts.clear();
    for (auto& user : domain.users) {
      user.letters.clear();
      user.xindex_dbs.clear();
      user.profile.reset();
      user.book.reset();
      user.calendar_user.reset();
      user.calendars.clear();
    }
  }
}

// Gives every user in every domain the same number of new letters. The key is made of the time and
// a counter, as in "new-1700-0", so a second call with the same time replaces the earlier letters
// instead of adding more, while a new time adds to them.
void add_letters(State& state, unsigned count, unsigned size, std::int64_t at) {
  for (auto& domain : state.domains) {
    for (auto& user : domain.users) {
      // This is the fallback for users without a folder of type "inbox": the first folder in the
      // map, or 0 when there are no folders.
      std::int64_t inbox = user.folders.empty() ? 0 : user.folders.begin()->first;
      for (const auto& [id, folder] : user.folders) {
        if (folder.type == "inbox") {
          inbox = id;
          break;
        }
      }
      for (unsigned n = 0; n < count; ++n) {
        Letter letter;
        letter.uidl = "new-" + std::to_string(at) + "-" + std::to_string(n);
        letter.folder_id = inbox;
        letter.created_at = letter.changed_at = at;
        letter.content = "From: sender@" + domain.name + "\r\nTo: " + user.email +
                         "\r\nSubject: New letter " + std::to_string(n) + "\r\nMessage-ID: <" + letter.uidl +
                         "." + user.email + ">\r\n\r\n";
        // The larger of the two sizes is taken so that the headers are never cut. A size of 10
        // leaves them whole with no body, and a larger size fills the rest with the letter n.
        letter.content.resize(std::max<std::size_t>(letter.content.size(), size), 'n');
        // std::move is only a cast here. The key is still read from an intact letter, because its
        // contents move when the assignment itself runs.
        user.letters[letter.uidl] = std::move(letter);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Reading

namespace {

// The range is checked before the cast, so a document with the value 3 is rejected here rather
// than carried on as an enum value that the writers would put out again.
calendarbackup::Operation operation_from(const bj::object& object) {
  const std::int64_t value = json::get_int(object, "operation");
  if (value < 0 || value > 2) throw std::runtime_error("\"operation\" must be 0, 1 or 2");
  return static_cast<calendarbackup::Operation>(value);
}

// A template because calendars and events are separate message types with the same share and part
// fields.
template <class Message>
void read_shares_and_part(const bj::object& object, Message& message) {
  for (const auto& item : json::array_of(object, "shares")) {
    const auto& share_object = json::as_object(item, "share");
    auto* share = message.add_shares();
    share->set_email(json::get_string(share_object, "email"));
    share->set_meta(json::get_bytes(share_object, "meta"));
  }
  // Without a "part" key the message keeps its part unset, and write_shares_and_part then leaves
  // the key out again.
  if (const auto* part = object.if_contains("part")) {
    const auto& part_object = json::as_object(*part, "part");
    message.mutable_part()->set_number(json::get_uint(part_object, "number"));
    message.mutable_part()->set_count(json::get_uint(part_object, "count"));
  }
}

// Keeps a missing "meta" apart from an empty one: the field is set only if the key was there, and
// calendar_item_fields asks has_meta before writing it.
template <class Message>
void read_optional_meta(const bj::object& object, Message& message) {
  bool present = false;
  std::string meta = json::get_bytes(object, "meta", &present);
  if (present) message.set_meta(std::move(meta));
}

// The owner's address is passed in and set on the calendar and its events, so the document does
// not repeat it. The uid is required because the user's calendars are keyed by it.
Calendar calendar_from(const bj::object& object, const std::string& owner) {
  Calendar calendar;
  auto& data = calendar.data;
  data.set_uid(json::get_string(object, "uid"));
  if (data.uid().empty()) throw std::runtime_error("a calendar without \"uid\"");
  data.set_title(json::get_string(object, "title"));
  data.set_email(owner);
  read_optional_meta(object, data);
  read_shares_and_part(object, data);
  data.set_updated_at(json::get_int(object, "updated_at"));
  data.set_operation(operation_from(object));
  data.set_is_default(json::get_bool(object, "is_default"));
  for (const auto& item : json::array_of(object, "events")) {
    const auto& event_object = json::as_object(item, "event");
    calendarbackup::Event event;
    event.set_uid(json::get_string(event_object, "uid"));
    if (event.uid().empty()) throw std::runtime_error("an event without \"uid\"");
    event.set_title(json::get_string(event_object, "title"));
    event.set_email(owner);
    // The link to the calendar follows from the nesting in the document and is not read as a field
    // of the event.
    event.set_calendar_uid(data.uid());
    read_optional_meta(event_object, event);
    read_shares_and_part(event_object, event);
    event.set_updated_at(json::get_int(event_object, "updated_at"));
    event.set_operation(operation_from(event_object));
    // Events are keyed by uid, so of two events with the same uid in one calendar the later one
    // stays.
    calendar.events[event.uid()] = std::move(event);
  }
  return calendar;
}

// Reads one user with everything below it. The three account keys are capitalised and the others
// are not, and user_fields and user_to must use the same spelling for a written state to be
// readable. Folders, letters and calendars go into maps, where a repeated key replaces the earlier
// entry.
User user_from(const bj::object& object) {
  User user;
  user.email = json::get_string(object, "Email");
  if (user.email.empty()) throw std::runtime_error("a user without \"Email\"");
  user.real_name = json::get_string(object, "RealName");
  user.shared = json::get_bool(object, "Shared");
  for (const auto& item : json::array_of(object, "folders")) {
    const auto& folder_object = json::as_object(item, "folder");
    Folder folder;
    folder.id = json::get_int(folder_object, "id");
    folder.system = json::get_bool(folder_object, "system");
    folder.type = json::get_string(folder_object, "type");
    folder.name = json::get_string(folder_object, "name");
    // A parent of -1 marks a folder at the top level, the same value the generator gives to
    // folders that are not nested.
    folder.parent = json::get_int(folder_object, "parent", -1);
    user.folders[folder.id] = folder;
  }
  for (const auto& item : json::array_of(object, "letters")) {
    const auto& letter_object = json::as_object(item, "letter");
    Letter letter;
    letter.uidl = json::get_string(letter_object, "uidl");
    if (letter.uidl.empty()) throw std::runtime_error("a letter without \"uidl\"");
    letter.content = json::get_bytes(letter_object, "content");
    letter.error = json::get_string(letter_object, "error");
    letter.folder_id = json::get_int(letter_object, "folder_id");
    // Must be read before created_at, which falls back to it: a letter with only "changed_at" 500
    // also gets 500 as its creation time.
    letter.changed_at = json::get_int(letter_object, "changed_at");
    letter.created_at = json::get_int(letter_object, "created_at", letter.changed_at);
    letter.deleted = json::get_bool(letter_object, "deleted");
    user.letters[letter.uidl] = std::move(letter);
  }
  for (const auto& item : json::array_of(object, "xindex_dbs"))
    user.xindex_dbs.push_back(json::get_bytes(json::as_object(item, "xindex_db"), "db"));
  // The profile, the book and the calendar record are optional. Each stays unset when its key is
  // absent, and user_to then writes no key for it.
  if (const auto* value = object.if_contains("profile")) {
    const auto& profile_object = json::as_object(*value, "profile");
    user.profile =
        Profile{json::get_bytes(profile_object, "meta"), json::get_int(profile_object, "updated_at")};
  }
  if (const auto* value = object.if_contains("book")) {
    const auto& book_object = json::as_object(*value, "book");
    user.book = Book{json::get_bytes(book_object, "meta"), json::get_int(book_object, "updated_at")};
  }
  if (const auto* value = object.if_contains("calendar_user")) {
    const auto& record_object = json::as_object(*value, "calendar_user");
    calendarbackup::DumpUserResponse record;
    record.set_email(user.email);
    record.set_name(json::get_string(record_object, "name"));
    record.set_updated_at(json::get_int(record_object, "updated_at"));
    record.set_meta(json::get_bytes(record_object, "meta"));
    // The uids are stored in the order given. They are not checked against the calendars read
    // further down, so a document can describe a record that disagrees with them.
    for (const auto& uid : json::array_of(record_object, "calendars")) {
      // The type has to be tested first, because get_string does no check of its own and may only
      // be called on a value that holds a string.
      if (!uid.is_string()) throw std::runtime_error("\"calendars\" must hold strings");
      record.add_calendars(std::string(uid.get_string()));
    }
    record.set_operation(operation_from(record_object));
    user.calendar_user = std::move(record);
  }
  for (const auto& item : json::array_of(object, "calendars")) {
    Calendar calendar = calendar_from(json::as_object(item, "calendar"), user.email);
    // The uid is copied out first, so the key does not depend on a calendar that is about to be
    // moved from.
    const std::string uid = calendar.data.uid();
    user.calendars[uid] = std::move(calendar);
  }
  return user;
}

// Users are appended to a list, so a repeated address gives two entries and find_user returns the
// first. Contacts are keyed by address, so there the last one stays.
Domain domain_from(const bj::object& object) {
  Domain domain;
  domain.name = json::get_string(object, "name");
  if (domain.name.empty()) throw std::runtime_error("a domain without \"name\"");
  for (const auto& item : json::array_of(object, "users"))
    domain.users.push_back(user_from(json::as_object(item, "user")));
  for (const auto& item : json::array_of(object, "contacts")) {
    const auto& contact_object = json::as_object(item, "contact");
    commonaddressbooksbackup::v1::Contact contact;
    // A contact may name a domain of its own; otherwise it takes that of the enclosing domain.
    contact.set_domain(json::get_string(contact_object, "domain", domain.name));
    contact.set_email(json::get_string(contact_object, "email"));
    contact.set_meta(json::get_bytes(contact_object, "meta"));
    contact.set_updated_at(json::get_int(contact_object, "updated_at"));
    domain.contacts[contact.email()] = std::move(contact);
  }
  return domain;
}

// Each default comes from a freshly made GenerateSpec, so a document names only the values it
// wants to change and the defaults are kept in one place, the type itself.
GenerateSpec spec_from(const bj::object& object) {
  GenerateSpec spec;
  spec.domain = json::get_string(object, "domain", spec.domain);
  spec.users = static_cast<unsigned>(json::get_uint(object, "users", spec.users));
  spec.letters = static_cast<unsigned>(json::get_uint(object, "letters", spec.letters));
  spec.letter_size = static_cast<unsigned>(json::get_uint(object, "letter_size", spec.letter_size));
  spec.calendars = static_cast<unsigned>(json::get_uint(object, "calendars", spec.calendars));
  spec.events = static_cast<unsigned>(json::get_uint(object, "events", spec.events));
  spec.contacts = static_cast<unsigned>(json::get_uint(object, "contacts", spec.contacts));
  spec.seed = json::get_uint(object, "seed", spec.seed);
  spec.base_time = json::get_int(object, "base_time", spec.base_time);
  return spec;
}

}  // namespace

// Listed domains come first and a generated one is appended after them. Names are not merged: if
// both have the same name, both stay and find_domain returns the listed one.
State state_from_json(const std::string& text) {
  // The parsed value is kept in a variable because the objects used below are references into it.
  const bj::value root = json::parse(text, "state");
  const auto& object = json::as_object(root, "state");
  State state;
  for (const auto& item : json::array_of(object, "domains"))
    state.domains.push_back(domain_from(json::as_object(item, "domain")));
  if (const auto* generate = object.if_contains("generate")) {
    State generated = generate_state(spec_from(json::as_object(*generate, "generate")));
    for (auto& domain : generated.domains) state.domains.push_back(std::move(domain));
  }
  return state;
}

GenerateSpec generate_spec_from_json(const std::string& text) {
  // The temporary parsed value lives until the end of this full expression, which is long enough
  // for spec_from to copy what it needs.
  return spec_from(json::as_object(json::parse(text, "generate"), "generate"));
}

// ---------------------------------------------------------------------------------------------------
// Writing: each object's own fields, shared by the document and the object-by-object form.

namespace {

template <class Message>
void write_shares_and_part(bj::object& object, const Message& message) {
  bj::array shares;
  for (const auto& share : message.shares()) {
    bj::object share_object;
    share_object["email"] = share.email();
    json::put_bytes(share_object, "meta", share.meta());
    shares.push_back(std::move(share_object));
  }
  // The array is written even when it is empty, while "part" appears only if it was set.
  object["shares"] = std::move(shares);
  if (message.has_part())
    object["part"] = bj::object{{"number", message.part().number()}, {"count", message.part().count()}};
}

bj::object user_fields(const User& user) {
  return bj::object{{"Email", user.email}, {"RealName", user.real_name}, {"Shared", user.shared}};
}

bj::object folder_fields(const Folder& folder) {
  return bj::object{{"id", folder.id},
                    {"system", folder.system},
                    {"type", folder.type},
                    {"name", folder.name},
                    {"parent", folder.parent}};
}

// Deleted letters are left out of a content dump.
bool is_dumped(const Letter& letter, DumpMode mode) {
  return mode == DumpMode::full || !letter.deleted;
}

// In content mode the times and the deletion mark are left out, so letters that differ only in
// these compare as equal. The folder number is kept in both modes.
bj::object letter_fields(const Letter& letter, DumpMode mode) {
  bj::object object;
  object["uidl"] = letter.uidl;
  json::put_bytes(object, "content", letter.content);
  object["error"] = letter.error;
  object["folder_id"] = letter.folder_id;
  if (mode == DumpMode::full) {
    object["created_at"] = letter.created_at;
    object["changed_at"] = letter.changed_at;
    object["deleted"] = letter.deleted;
  }
  return object;
}

// A restore sends the index databases back in the order of their stored files, which need not be the
// order they were fetched in: a content dump takes them as a set, in byte order.
std::vector<std::string> dumped_xindex_dbs(const User& user, DumpMode mode) {
  // Works on a copy, so that sorting does not reorder the user's own list. With blobs b, a in one
  // state and a, b in the other, both content dumps give a, b, and state_objects then numbers them
  // alike.
  std::vector<std::string> blobs = user.xindex_dbs;
  if (mode == DumpMode::content) std::sort(blobs.begin(), blobs.end());
  return blobs;
}

bj::object xindex_db_fields(const std::string& db) {
  bj::object blob;
  json::put_bytes(blob, "db", db);
  return blob;
}

// The update time is dropped from a content dump, so a profile stored again with the same meta
// does not count as changed.
bj::object profile_fields(const Profile& profile, DumpMode mode) {
  bj::object object;
  json::put_bytes(object, "meta", profile.meta);
  if (mode == DumpMode::full) object["updated_at"] = profile.updated_at;
  return object;
}

// There is no mode here: the update time is always written, so a book with another time shows up
// as a difference in a content dump too.
bj::object book_fields(const Book& book) {
  bj::object object;
  json::put_bytes(object, "meta", book.meta);
  object["updated_at"] = book.updated_at;
  return object;
}

// A content dump keeps only the meta and the list of uids. The list keeps its order, so the same
// uids in another order still count as a difference.
bj::object calendar_user_fields(const calendarbackup::DumpUserResponse& data, DumpMode mode) {
  bj::object record;
  if (mode == DumpMode::full) {
    record["name"] = data.name();
    record["updated_at"] = data.updated_at();
    record["operation"] = static_cast<int>(data.operation());
  }
  json::put_bytes(record, "meta", data.meta());
  bj::array uids;
  for (const auto& uid : data.calendars()) uids.push_back(bj::string(uid));
  record["calendars"] = std::move(uids);
  return record;
}

// The fields that calendars and events share.
template <class Message>
bj::object calendar_item_fields(const Message& message) {
  bj::object object;
  object["uid"] = message.uid();
  object["title"] = message.title();
  if (message.has_meta()) json::put_bytes(object, "meta", message.meta());
  write_shares_and_part(object, message);
  object["updated_at"] = message.updated_at();
  object["operation"] = static_cast<int>(message.operation());
  return object;
}

// The calendar without its events.
bj::object calendar_fields(const Calendar& calendar) {
  // user_to adds the events to this object as an array, while state_objects gives each event an
  // entry of its own.
  bj::object object = calendar_item_fields(calendar.data);
  object["is_default"] = calendar.data.is_default();
  return object;
}

bj::object event_fields(const calendarbackup::Event& event) {
  return calendar_item_fields(event);
}

bj::object contact_fields(const commonaddressbooksbackup::v1::Contact& contact) {
  bj::object object;
  object["domain"] = contact.domain();
  object["email"] = contact.email();
  json::put_bytes(object, "meta", contact.meta());
  object["updated_at"] = contact.updated_at();
  return object;
}

// Nests all that belongs to one user in a single object, using the same field writers as
// state_objects. A field added to one of those writers therefore shows up in both forms.
bj::object user_to(const User& user, DumpMode mode) {
  bj::object object = user_fields(user);
  bj::array folders;
  for (const auto& [id, folder] : user.folders) folders.push_back(folder_fields(folder));
  object["folders"] = std::move(folders);
  bj::array letters;
  for (const auto& [uidl, letter] : user.letters)
    if (is_dumped(letter, mode)) letters.push_back(letter_fields(letter, mode));
  object["letters"] = std::move(letters);
  bj::array blobs;
  for (const auto& db : dumped_xindex_dbs(user, mode)) blobs.push_back(xindex_db_fields(db));
  object["xindex_dbs"] = std::move(blobs);
  if (user.profile) object["profile"] = profile_fields(*user.profile, mode);
  if (user.book) object["book"] = book_fields(*user.book);
  if (user.calendar_user) object["calendar_user"] = calendar_user_fields(*user.calendar_user, mode);
  bj::array calendars;
  for (const auto& [uid, calendar] : user.calendars) {
    bj::object calendar_object = calendar_fields(calendar);
    bj::array events;
    for (const auto& [event_uid, event] : calendar.events) events.push_back(event_fields(event));
    calendar_object["events"] = std::move(events);
    calendars.push_back(std::move(calendar_object));
  }
  object["calendars"] = std::move(calendars);
  return object;
}

// The name of an object: its kind and key after the names of its owners, each key a JSON string (or a
// number), for example: domain "d.test" user "a@d.test" letter "u1".
std::string key_text(const std::string& key) {
  // Serialising the key as JSON escapes quotes, tabs and line breaks. A key with a quote or a
  // space in it therefore cannot be mistaken for the next part of the name, and a name holds no
  // raw tab or line break.
  return bj::serialize(bj::value(bj::string(key)));
}
std::string key_text(std::int64_t key) {
  return std::to_string(key);
}

// The owner's full name comes first, so the same uidl under two users gives two different names.
template <class Key>
std::string child_name(const std::string& owner, const char* kind, const Key& key) {
  return owner + " " + kind + " " + key_text(key);
}

// Assigns by name, so if two domains or two users share a name, the later one replaces the earlier
// in the table.
void add_object(StateObjects& objects, const std::string& name, const bj::object& fields) {
  objects[name] = bj::serialize(fields);
}

}  // namespace

// Writes generated domains like listed ones, with all their objects and no "generate" key, so the
// output does not depend on the generator. In content mode, reading it back gives a state without
// the omitted values.
std::string state_to_json(const State& state, DumpMode mode) {
  bj::array domains;
  for (const auto& domain : state.domains) {
    bj::object domain_object;
    domain_object["name"] = domain.name;
    bj::array users;
    for (const auto& user : domain.users) users.push_back(user_to(user, mode));
    domain_object["users"] = std::move(users);
    bj::array contacts;
    for (const auto& [email, contact] : domain.contacts) contacts.push_back(contact_fields(contact));
    domain_object["contacts"] = std::move(contacts);
    domains.push_back(std::move(domain_object));
  }
  return bj::serialize(bj::object{{"domains", std::move(domains)}});
}

// Flattens the state into one entry per object, so that a comparison can name the one letter or
// event that differs instead of a whole user.
StateObjects state_objects(const State& state, DumpMode mode) {
  StateObjects objects;
  for (const auto& domain : state.domains) {
    const std::string domain_name = "domain " + key_text(domain.name);
    add_object(objects, domain_name, bj::object{{"name", domain.name}});
    for (const auto& user : domain.users) {
      const std::string user_name = child_name(domain_name, "user", user.email);
      add_object(objects, user_name, user_fields(user));
      for (const auto& [id, folder] : user.folders)
        add_object(objects, child_name(user_name, "folder", id), folder_fields(folder));
      for (const auto& [uidl, letter] : user.letters)
        if (is_dumped(letter, mode))
          add_object(objects, child_name(user_name, "letter", uidl), letter_fields(letter, mode));
      // The index databases have no key of their own, so their place in the dumped order names
      // them, starting at 0.
      std::int64_t place = 0;
      for (const auto& db : dumped_xindex_dbs(user, mode))
        add_object(objects, child_name(user_name, "xindex_db", place++), xindex_db_fields(db));
      if (user.profile) add_object(objects, user_name + " profile", profile_fields(*user.profile, mode));
      if (user.book) add_object(objects, user_name + " book", book_fields(*user.book));
      if (user.calendar_user)
        add_object(objects, user_name + " calendar_user", calendar_user_fields(*user.calendar_user, mode));
      for (const auto& [uid, calendar] : user.calendars) {
        const std::string calendar_name = child_name(user_name, "calendar", uid);
        add_object(objects, calendar_name, calendar_fields(calendar));
        for (const auto& [event_uid, event] : calendar.events)
          add_object(objects, child_name(calendar_name, "event", event_uid), event_fields(event));
      }
    }
    for (const auto& [email, contact] : domain.contacts)
      add_object(objects, child_name(domain_name, "contact", email), contact_fields(contact));
  }
  return objects;
}

// Each object takes one line: name, tab, fields. Both halves come from JSON serialisation, which
// escapes tabs and line breaks inside values, so a line can be split at its first tab.
std::string state_to_object_lines(const State& state, DumpMode mode) {
  std::string text;
  for (const auto& [name, fields] : state_objects(state, mode)) text += name + "\t" + fields + "\n";
  return text;
}

// An empty result means that the two states are equal as far as this mode shows them. What the
// mode leaves out is not compared.
std::vector<std::string> object_differences(const State& expected, const State& actual, DumpMode mode) {
  const StateObjects want = state_objects(expected, mode);
  const StateObjects have = state_objects(actual, mode);
  std::vector<std::string> differences;
  // The first pass finds missing and differing objects. Comparing the texts is enough, because the
  // same functions insert the fields in the same order on both sides.
  for (const auto& [name, fields] : want) {
    const auto found = have.find(name);
    if (found == have.end())
      differences.push_back("missing: " + name);
    else if (found->second != fields)
      differences.push_back("differs: " + name + "\n  expected: " + fields +
                            "\n  actual:   " + found->second);
  }
  // Objects in both tables were handled above, so this pass reports only the extra ones.
  for (const auto& [name, fields] : have)
    if (want.count(name) == 0) differences.push_back("unexpected: " + name);
  return differences;
}

// ---------------------------------------------------------------------------------------------------
// Generation

namespace {

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // A bound of 0 gives 0 and draws nothing. The plain remainder is the same with every standard
  // library, which std::uniform_int_distribution does not promise.
  std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : engine_() % bound; }
  std::string text(size_t size) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz      ";
    std::string out(size, ' ');
    // Each 72nd character is a line break and uses no draw. Subtracting 1 leaves out the
    // terminating zero, so the choice is among 26 letters and 6 spaces, which makes spaces more
    // frequent.
    for (size_t i = 0; i < size; ++i) out[i] = (i % 72 == 71) ? '\n' : alphabet[below(sizeof alphabet - 1)];
    return out;
  }
  std::string bytes(size_t size) {
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(below(256));
    return out;
  }

 private:
  std::mt19937_64 engine_;  // its output sequence is fixed by the standard
};

// The decimal form of `value`, with leading zeros up to `width` digits.
std::string padded(unsigned value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// The makers of a generated state, one per kind of data. They draw on one random sequence, in the order
// in which the state is made: users one after the other (folders, letters, index database, profile,
// personal book, calendars with their events), then the domain's common book. The same spec gives the
// same state.
class Generator {
 public:
  explicit Generator(const GenerateSpec& spec)
      : spec_(spec), random_(spec.seed), oldest_(spec.base_time - 1000000) {}

  // A new random draw in here, or a change in the order of the calls, changes all data generated
  // after it for the same seed. The address, name and flag depend on u alone.
  User make_user(unsigned u) {
    User user;
    user.email = "user" + padded(u, 4) + "@" + spec_.domain;
    user.real_name = "User " + std::to_string(u);
    // Users 4, 9, 14 and so on are shared.
    user.shared = u % 5 == 4;
    add_folders(user);
    for (unsigned n = 0; n < spec_.letters; ++n) {
      Letter made = make_letter(user, n);
      const std::string uidl = made.uidl;
      user.letters[uidl] = std::move(made);
    }
    user.xindex_dbs.push_back(random_.bytes(256));
    user.profile = make_profile(user);
    user.book = make_book(user);
    // Users 2, 5, 8 and so on get neither calendars nor a calendar record, so a generated state
    // with three or more users also covers that case.
    if (u % 3 != 2 && spec_.calendars > 0) add_calendars(user, u);
    return user;
  }

  void add_common_book(Domain& domain) {
    // Only the update time is random; the address and the card follow from n.
    for (unsigned n = 0; n < spec_.contacts; ++n) {
      commonaddressbooksbackup::v1::Contact contact;
      contact.set_domain(spec_.domain);
      contact.set_email("contact" + padded(n, 3) + "@" + spec_.domain);
      contact.set_meta("BEGIN:VCARD\nFN:Contact " + std::to_string(n) + "\nEND:VCARD\n");
      contact.set_updated_at(time_before_base());
      const std::string email = contact.email();
      domain.contacts[email] = std::move(contact);
    }
  }

 private:
  // Gives times strictly before the base time. With a base of 2000000 the results run from 1000000
  // to 1998999, so at least 1001 lies between them and the base.
  std::int64_t time_before_base() { return oldest_ + static_cast<std::int64_t>(random_.below(999000)); }

  static void add_folders(User& user) {
    user.folders[1] = Folder{1, true, "inbox", "INBOX", -1};
    user.folders[2] = Folder{2, true, "sent", "Sent", -1};
    user.folders[3] = Folder{3, true, "trash", "Trash", -1};
    user.folders[4] = Folder{4, false, "user", "Archive", -1};
    user.folders[5] = Folder{5, false, "user", "2023", 4};
  }

  // Letter n of the user, in one of the folders that hold letters, spec_.letter_size bytes long.
  Letter make_letter(const User& user, unsigned n) {
    // Folder 3, the trash, is left out, so no generated letter is placed there.
    static const std::int64_t letter_folders[] = {1, 2, 4, 5};
    Letter letter;
    letter.uidl = "uidl" + padded(n, 6);
    letter.folder_id = letter_folders[random_.below(4)];
    letter.created_at = time_before_base();
    const bool changed_later = random_.below(2) == 1;
    // Drawn even if the letter turns out unchanged, so that both cases use the same number of
    // draws.
    const auto change = static_cast<std::int64_t>(random_.below(50000));
    // The cap keeps the change before the base time. With a base of 2000000, a creation time of
    // 1990000 and a change of 30000, the sum 2020000 becomes 1999999.
    letter.changed_at =
        changed_later ? std::min(spec_.base_time - 1, letter.created_at + change) : letter.created_at;
    // Letters 9, 19, 29 and so on are deleted, so a content dump leaves them out.
    letter.deleted = n % 10 == 9;
    std::string header = "From: sender@" + spec_.domain + "\r\nTo: " + user.email + "\r\nSubject: Letter " +
                         std::to_string(n) + "\r\nMessage-ID: <" + letter.uidl + "." + user.email +
                         ">\r\n\r\n";
    // Unlike in add_letters, the size is exact: a small size cuts the headers, and a size of 0
    // gives an empty letter. A cut letter draws no random text.
    if (header.size() >= spec_.letter_size)
      header.resize(spec_.letter_size);
    else
      header += random_.text(spec_.letter_size - header.size());
    letter.content = std::move(header);
    return letter;
  }

  Profile make_profile(const User& user) {
    // The text is drawn in a statement of its own before the time, which keeps the order of draws
    // plain.
    std::string content = "profile of " + user.email + " " + random_.text(32);
    return Profile{std::move(content), time_before_base()};
  }

  Book make_book(const User& user) {
    std::string content = "BEGIN:VCARD\nFN:" + user.real_name + " friend\nEND:VCARD\n" + random_.text(16);
    return Book{std::move(content), time_before_base()};
  }

  // The calendar record of user u and its spec_.calendars calendars.
  void add_calendars(User& user, unsigned u) {
    calendarbackup::DumpUserResponse record;
    record.set_email(user.email);
    record.set_name(user.real_name);
    record.set_updated_at(time_before_base());
    record.set_meta("calendar settings " + random_.text(16));
    for (unsigned c = 0; c < spec_.calendars; ++c) {
      Calendar made = make_calendar(user, u, c);
      const std::string uid = made.data.uid();
      record.add_calendars(uid);
      user.calendars[uid] = std::move(made);
    }
    user.calendar_user = std::move(record);
  }

  // Calendar c of user u with its events; the first is the default one, the second is shared with the
  // next user.
  Calendar make_calendar(const User& user, unsigned u, unsigned c) {
    Calendar calendar;
    auto& data = calendar.data;
    data.set_uid("cal" + padded(u, 4) + "-" + std::to_string(c));
    data.set_title("Calendar " + std::to_string(c));
    data.set_email(user.email);
    data.set_meta("calendar meta " + random_.text(24));
    data.set_updated_at(time_before_base());
    data.set_is_default(c == 0);
    data.mutable_part()->set_number(1);
    data.mutable_part()->set_count(1);
    // Needs a second user, since a lone user would share with itself. The remainder wraps around:
    // with 4 users, the second calendar of user 3 is shared with user 0.
    if (c == 1 && spec_.users > 1) {
      auto* share = data.add_shares();
      share->set_email("user" + padded((u + 1) % spec_.users, 4) + "@" + spec_.domain);
      share->set_meta("read");
    }
    for (unsigned e = 0; e < spec_.events; ++e) {
      calendarbackup::Event made = make_event(user, data.uid(), e);
      const std::string uid = made.uid();
      calendar.events[uid] = std::move(made);
    }
    return calendar;
  }

  calendarbackup::Event make_event(const User& user, const std::string& calendar_uid, unsigned e) {
    calendarbackup::Event event;
    // Extends the calendar's uid, so events of different calendars never share one: event 7 of
    // "cal0003-1" is "cal0003-1-evt0007".
    event.set_uid(calendar_uid + "-evt" + padded(e, 4));
    event.set_title("Event " + std::to_string(e));
    event.set_email(user.email);
    event.set_calendar_uid(calendar_uid);
    event.set_meta("BEGIN:VEVENT\n" + random_.text(48) + "\nEND:VEVENT\n");
    event.set_updated_at(time_before_base());
    return event;
  }

  // A reference, so the spec must outlive the generator. In generate_state the caller's spec lasts
  // for the whole call.
  const GenerateSpec& spec_;
  Random random_;
  const std::int64_t oldest_;
};

}  // namespace

// The result holds exactly one domain, even with 0 users. The common book must come after the
// users, or their random data would change with the number of contacts.
State generate_state(const GenerateSpec& spec) {
  Generator generator(spec);
  Domain domain;
  domain.name = spec.domain;
  for (unsigned u = 0; u < spec.users; ++u) domain.users.push_back(generator.make_user(u));
  generator.add_common_book(domain);
  State state;
  state.domains.push_back(std::move(domain));
  return state;
}

}  // namespace fake_workmail
