#include "fake_workmail/state.h"

#include "json_fields.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace fake_workmail {

namespace bj = boost::json;

Domain* State::find_domain(const std::string& name) {
  for (auto& domain : domains)
    if (domain.name == name) return &domain;
  return nullptr;
}

const Domain* State::find_domain(const std::string& name) const {
  return const_cast<State*>(this)->find_domain(name);
}

User* State::find_user(const std::string& email) {
  for (auto& domain : domains)
    for (auto& user : domain.users)
      if (user.email == email) return &user;
  return nullptr;
}

const User* State::find_user(const std::string& email) const {
  return const_cast<State*>(this)->find_user(email);
}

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

// ---------------------------------------------------------------------------------------------------
// Reading

namespace {

calendarbackup::Operation operation_from(const bj::object& object) {
  const std::int64_t value = json::get_int(object, "operation");
  if (value < 0 || value > 2)
    throw std::runtime_error("\"operation\" must be 0, 1 or 2");
  return static_cast<calendarbackup::Operation>(value);
}

template <class Message>
void read_shares_and_part(const bj::object& object, Message& message) {
  for (const auto& item : json::array_of(object, "shares")) {
    const auto& share_object = json::as_object(item, "share");
    auto* share = message.add_shares();
    share->set_email(json::get_string(share_object, "email"));
    share->set_meta(json::get_bytes(share_object, "meta"));
  }
  if (const auto* part = object.if_contains("part")) {
    const auto& part_object = json::as_object(*part, "part");
    message.mutable_part()->set_number(json::get_uint(part_object, "number"));
    message.mutable_part()->set_count(json::get_uint(part_object, "count"));
  }
}

template <class Message>
void read_optional_meta(const bj::object& object, Message& message) {
  bool present = false;
  std::string meta = json::get_bytes(object, "meta", &present);
  if (present) message.set_meta(std::move(meta));
}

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
    event.set_calendar_uid(data.uid());
    read_optional_meta(event_object, event);
    read_shares_and_part(event_object, event);
    event.set_updated_at(json::get_int(event_object, "updated_at"));
    event.set_operation(operation_from(event_object));
    calendar.events[event.uid()] = std::move(event);
  }
  return calendar;
}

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
    letter.changed_at = json::get_int(letter_object, "changed_at");
    letter.created_at = json::get_int(letter_object, "created_at", letter.changed_at);
    letter.deleted = json::get_bool(letter_object, "deleted");
    user.letters[letter.uidl] = std::move(letter);
  }
  for (const auto& item : json::array_of(object, "xindex_dbs"))
    user.xindex_dbs.push_back(json::get_bytes(json::as_object(item, "xindex_db"), "db"));
  if (const auto* value = object.if_contains("profile")) {
    const auto& profile_object = json::as_object(*value, "profile");
    user.profile = Profile{json::get_bytes(profile_object, "meta"), json::get_int(profile_object, "updated_at")};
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
    for (const auto& uid : json::array_of(record_object, "calendars")) {
      if (!uid.is_string()) throw std::runtime_error("\"calendars\" must hold strings");
      record.add_calendars(std::string(uid.get_string()));
    }
    record.set_operation(operation_from(record_object));
    user.calendar_user = std::move(record);
  }
  for (const auto& item : json::array_of(object, "calendars")) {
    Calendar calendar = calendar_from(json::as_object(item, "calendar"), user.email);
    const std::string uid = calendar.data.uid();
    user.calendars[uid] = std::move(calendar);
  }
  return user;
}

Domain domain_from(const bj::object& object) {
  Domain domain;
  domain.name = json::get_string(object, "name");
  if (domain.name.empty()) throw std::runtime_error("a domain without \"name\"");
  for (const auto& item : json::array_of(object, "users")) domain.users.push_back(user_from(json::as_object(item, "user")));
  for (const auto& item : json::array_of(object, "contacts")) {
    const auto& contact_object = json::as_object(item, "contact");
    commonaddressbooksbackup::v1::Contact contact;
    contact.set_domain(json::get_string(contact_object, "domain", domain.name));
    contact.set_email(json::get_string(contact_object, "email"));
    contact.set_meta(json::get_bytes(contact_object, "meta"));
    contact.set_updated_at(json::get_int(contact_object, "updated_at"));
    domain.contacts[contact.email()] = std::move(contact);
  }
  return domain;
}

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

State state_from_json(const std::string& text) {
  const bj::value root = json::parse(text, "state");
  const auto& object = json::as_object(root, "state");
  State state;
  for (const auto& item : json::array_of(object, "domains")) state.domains.push_back(domain_from(json::as_object(item, "domain")));
  if (const auto* generate = object.if_contains("generate")) {
    State generated = generate_state(spec_from(json::as_object(*generate, "generate")));
    for (auto& domain : generated.domains) state.domains.push_back(std::move(domain));
  }
  return state;
}

GenerateSpec generate_spec_from_json(const std::string& text) {
  return spec_from(json::as_object(json::parse(text, "generate"), "generate"));
}

// ---------------------------------------------------------------------------------------------------
// Writing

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
  object["shares"] = std::move(shares);
  if (message.has_part())
    object["part"] = bj::object{{"number", message.part().number()}, {"count", message.part().count()}};
}

bj::object calendar_to(const Calendar& calendar) {
  const auto& data = calendar.data;
  bj::object object;
  object["uid"] = data.uid();
  object["title"] = data.title();
  if (data.has_meta()) json::put_bytes(object, "meta", data.meta());
  write_shares_and_part(object, data);
  object["updated_at"] = data.updated_at();
  object["operation"] = static_cast<int>(data.operation());
  object["is_default"] = data.is_default();
  bj::array events;
  for (const auto& [uid, event] : calendar.events) {
    bj::object event_object;
    event_object["uid"] = event.uid();
    event_object["title"] = event.title();
    if (event.has_meta()) json::put_bytes(event_object, "meta", event.meta());
    write_shares_and_part(event_object, event);
    event_object["updated_at"] = event.updated_at();
    event_object["operation"] = static_cast<int>(event.operation());
    events.push_back(std::move(event_object));
  }
  object["events"] = std::move(events);
  return object;
}

bj::object user_to(const User& user, DumpMode mode) {
  const bool full = mode == DumpMode::full;
  bj::object object;
  object["Email"] = user.email;
  object["RealName"] = user.real_name;
  object["Shared"] = user.shared;
  bj::array folders;
  for (const auto& [id, folder] : user.folders)
    folders.push_back(bj::object{{"id", folder.id},
                                 {"system", folder.system},
                                 {"type", folder.type},
                                 {"name", folder.name},
                                 {"parent", folder.parent}});
  object["folders"] = std::move(folders);
  bj::array letters;
  for (const auto& [uidl, letter] : user.letters) {
    if (!full && letter.deleted) continue;
    bj::object letter_object;
    letter_object["uidl"] = letter.uidl;
    json::put_bytes(letter_object, "content", letter.content);
    letter_object["error"] = letter.error;
    letter_object["folder_id"] = letter.folder_id;
    if (full) {
      letter_object["created_at"] = letter.created_at;
      letter_object["changed_at"] = letter.changed_at;
      letter_object["deleted"] = letter.deleted;
    }
    letters.push_back(std::move(letter_object));
  }
  object["letters"] = std::move(letters);
  bj::array blobs;
  for (const auto& db : user.xindex_dbs) {
    bj::object blob;
    json::put_bytes(blob, "db", db);
    blobs.push_back(std::move(blob));
  }
  object["xindex_dbs"] = std::move(blobs);
  if (user.profile) {
    bj::object profile;
    json::put_bytes(profile, "meta", user.profile->meta);
    if (full) profile["updated_at"] = user.profile->updated_at;
    object["profile"] = std::move(profile);
  }
  if (user.book) {
    bj::object book;
    json::put_bytes(book, "meta", user.book->meta);
    book["updated_at"] = user.book->updated_at;
    object["book"] = std::move(book);
  }
  if (user.calendar_user) {
    const auto& data = *user.calendar_user;
    bj::object record;
    if (full) {
      record["name"] = data.name();
      record["updated_at"] = data.updated_at();
      record["operation"] = static_cast<int>(data.operation());
    }
    json::put_bytes(record, "meta", data.meta());
    bj::array uids;
    for (const auto& uid : data.calendars()) uids.push_back(bj::string(uid));
    record["calendars"] = std::move(uids);
    object["calendar_user"] = std::move(record);
  }
  bj::array calendars;
  for (const auto& [uid, calendar] : user.calendars) calendars.push_back(calendar_to(calendar));
  object["calendars"] = std::move(calendars);
  return object;
}

}  // namespace

std::string state_to_json(const State& state, DumpMode mode) {
  bj::array domains;
  for (const auto& domain : state.domains) {
    bj::object domain_object;
    domain_object["name"] = domain.name;
    bj::array users;
    for (const auto& user : domain.users) users.push_back(user_to(user, mode));
    domain_object["users"] = std::move(users);
    bj::array contacts;
    for (const auto& [email, contact] : domain.contacts) {
      bj::object contact_object;
      contact_object["domain"] = contact.domain();
      contact_object["email"] = contact.email();
      json::put_bytes(contact_object, "meta", contact.meta());
      contact_object["updated_at"] = contact.updated_at();
      contacts.push_back(std::move(contact_object));
    }
    domain_object["contacts"] = std::move(contacts);
    domains.push_back(std::move(domain_object));
  }
  return bj::serialize(bj::object{{"domains", std::move(domains)}});
}

// ---------------------------------------------------------------------------------------------------
// Generation

namespace {

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : engine_() % bound; }
  std::string text(size_t size) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz      ";
    std::string out(size, ' ');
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

}  // namespace

State generate_state(const GenerateSpec& spec) {
  Random random(spec.seed);
  const std::int64_t oldest = spec.base_time - 1000000;
  auto time_before_base = [&] { return oldest + static_cast<std::int64_t>(random.below(999000)); };

  Domain domain;
  domain.name = spec.domain;
  for (unsigned u = 0; u < spec.users; ++u) {
    User user;
    user.email = "user" + padded(u, 4) + "@" + spec.domain;
    user.real_name = "User " + std::to_string(u);
    user.shared = u % 5 == 4;
    user.folders[1] = Folder{1, true, "inbox", "INBOX", -1};
    user.folders[2] = Folder{2, true, "sent", "Sent", -1};
    user.folders[3] = Folder{3, true, "trash", "Trash", -1};
    user.folders[4] = Folder{4, false, "user", "Archive", -1};
    user.folders[5] = Folder{5, false, "user", "2023", 4};
    static const std::int64_t letter_folders[] = {1, 2, 4, 5};
    for (unsigned n = 0; n < spec.letters; ++n) {
      Letter letter;
      letter.uidl = "uidl" + padded(n, 6);
      letter.folder_id = letter_folders[random.below(4)];
      letter.created_at = time_before_base();
      const bool changed_later = random.below(2) == 1;
      const auto change = static_cast<std::int64_t>(random.below(50000));
      letter.changed_at = changed_later ? std::min(spec.base_time - 1, letter.created_at + change) : letter.created_at;
      letter.deleted = n % 10 == 9;
      std::string header = "From: sender@" + spec.domain + "\r\nTo: " + user.email + "\r\nSubject: Letter " +
                           std::to_string(n) + "\r\nMessage-ID: <" + letter.uidl + "." + user.email + ">\r\n\r\n";
      if (header.size() >= spec.letter_size)
        header.resize(spec.letter_size);
      else
        header += random.text(spec.letter_size - header.size());
      letter.content = std::move(header);
      user.letters[letter.uidl] = std::move(letter);
    }
    user.xindex_dbs.push_back(random.bytes(256));
    user.profile = Profile{"profile of " + user.email + " " + random.text(32), time_before_base()};
    user.book = Book{"BEGIN:VCARD\nFN:" + user.real_name + " friend\nEND:VCARD\n" + random.text(16), time_before_base()};
    if (u % 3 != 2 && spec.calendars > 0) {
      calendarbackup::DumpUserResponse record;
      record.set_email(user.email);
      record.set_name(user.real_name);
      record.set_updated_at(time_before_base());
      record.set_meta("calendar settings " + random.text(16));
      for (unsigned c = 0; c < spec.calendars; ++c) {
        Calendar calendar;
        auto& data = calendar.data;
        data.set_uid("cal" + padded(u, 4) + "-" + std::to_string(c));
        data.set_title("Calendar " + std::to_string(c));
        data.set_email(user.email);
        data.set_meta("calendar meta " + random.text(24));
        data.set_updated_at(time_before_base());
        data.set_is_default(c == 0);
        data.mutable_part()->set_number(1);
        data.mutable_part()->set_count(1);
        if (c == 1 && spec.users > 1) {
          auto* share = data.add_shares();
          share->set_email("user" + padded((u + 1) % spec.users, 4) + "@" + spec.domain);
          share->set_meta("read");
        }
        record.add_calendars(data.uid());
        for (unsigned e = 0; e < spec.events; ++e) {
          calendarbackup::Event event;
          event.set_uid(data.uid() + "-evt" + padded(e, 4));
          event.set_title("Event " + std::to_string(e));
          event.set_email(user.email);
          event.set_calendar_uid(data.uid());
          event.set_meta("BEGIN:VEVENT\n" + random.text(48) + "\nEND:VEVENT\n");
          event.set_updated_at(time_before_base());
          calendar.events[event.uid()] = std::move(event);
        }
        user.calendars[data.uid()] = std::move(calendar);
      }
      user.calendar_user = std::move(record);
    }
    domain.users.push_back(std::move(user));
  }
  for (unsigned n = 0; n < spec.contacts; ++n) {
    commonaddressbooksbackup::v1::Contact contact;
    contact.set_domain(spec.domain);
    contact.set_email("contact" + padded(n, 3) + "@" + spec.domain);
    contact.set_meta("BEGIN:VCARD\nFN:Contact " + std::to_string(n) + "\nEND:VCARD\n");
    contact.set_updated_at(time_before_base());
    domain.contacts[contact.email()] = std::move(contact);
  }
  State state;
  state.domains.push_back(std::move(domain));
  return state;
}

}  // namespace fake_workmail
