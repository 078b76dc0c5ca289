#pragma once
// Status records of a backup: for each user and each of the user's entities whether the last attempt
// succeeded, when the entity was last backed up and what went wrong; the mailbox record also lists the
// folders and letters stored. They are kept in the meta-information catalogue as text archives, and the
// next incremental backup reads them back, so the fields and their order are a stored file format.
#include <boost/serialization/list.hpp>
#include <boost/serialization/string.hpp>
#include <cstdint>
#include <list>
#include <string>

namespace vk_workmail {
namespace entities {

// Values of Entity::state.
enum EState : int {
  none = 0,           // never processed
  success = 1,        // the last run succeeded
  failure = 2,        // the last run failed, an earlier run succeeded
  first_failure = 3,  // the last run failed and no run ever succeeded
  skip = 4,           // unchanged since the previous backup (set before the run)
  not_found = 5,      // the user has no (changed) calendars (set before the run)
};

// Outcome of the last backup of one entity.
struct Entity {
  int state = none;
  std::int64_t last_time = 0;   // end time of the last successful backup; 0: never succeeded
  std::int64_t start_time = 0;  // end time of the run that last started the entity
  std::string error_message;    // text of the last failure; empty after a success

  // The four fields in place, without class information of their own: every record built on an
  // entity writes them first.
  template <class Archive>
  void serialize(Archive& archive, const unsigned int /*version*/) {
    archive& state;
    archive& last_time;
    archive& start_time;
    archive& error_message;
  }
};

struct Profile : Entity {
  template <class Archive>
  void serialize(Archive& archive, const unsigned int version) {
    Entity::serialize(archive, version);
  }
};

struct AddressBook : Entity {
  template <class Archive>
  void serialize(Archive& archive, const unsigned int version) {
    Entity::serialize(archive, version);
  }
};

struct Calendars : Entity {
  template <class Archive>
  void serialize(Archive& archive, const unsigned int version) {
    Entity::serialize(archive, version);
  }
};

// Outcome of the last backup of the domain's common address book, kept beside the users' records so
// that an incremental backup knows from when it may take only the changed contacts.
struct CommonAddressBook : Entity {
  template <class Archive>
  void serialize(Archive& archive, const unsigned int version) {
    Entity::serialize(archive, version);
  }
};

// One mailbox folder as the service described it.
struct Folder {
  std::int64_t id = 0;
  bool system = false;
  std::string type;
  std::string name;
  std::int64_t messages_total = 0;
  std::int64_t parent = 0;  // id of the parent folder, -1 for a top-level folder
  bool child = false;
  bool children = false;

  template <class Archive>
  void serialize(Archive& archive, const unsigned int /*version*/) {
    archive& id;
    archive& system;
    archive& type;
    archive& name;
    archive& messages_total;
    archive& parent;
    archive& child;
    archive& children;
  }
};

// One stored letter.
struct Letter {
  std::string uidl;  // the letter's identifier and its file name in the data tree
  std::int64_t folder_id = 0;
  std::string text1;
  std::string text2;
  std::string text3;
  std::string text4;
  std::string text5;
  std::string text6;
  std::string text7;
  std::string text8;

  template <class Archive>
  void serialize(Archive& archive, const unsigned int /*version*/) {
    archive& uidl;
    archive& folder_id;
    archive& text1;
    archive& text2;
    archive& text3;
    archive& text4;
    archive& text5;
    archive& text6;
    archive& text7;
    archive& text8;
  }
};

struct Mailbox : Entity {
  std::list<Folder> folders;  // replaced whole by every mailbox backup
  std::list<Letter> letters;  // every letters backup appends what it stored

  template <class Archive>
  void serialize(Archive& archive, const unsigned int version) {
    Entity::serialize(archive, version);
    archive& folders;
    archive& letters;
  }
};

// A user's status: the user as a whole, then each entity, then who the user is.
struct User : Entity {
  Profile profile;
  AddressBook address_book;
  Calendars calendars;
  Mailbox mailbox;
  std::string email;
  std::string real_name;
  bool shared = false;

  template <class Archive>
  void serialize(Archive& archive, const unsigned int version) {
    Entity::serialize(archive, version);
    archive& profile;
    archive& address_book;
    archive& calendars;
    archive& mailbox;
    archive& email;
    archive& real_name;
    archive& shared;
  }
};

}  // namespace entities

// The folder list of a mailbox record.
using Folders = std::list<entities::Folder>;

}  // namespace vk_workmail
