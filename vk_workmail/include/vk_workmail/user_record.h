#pragma once
// The handler of a record that the service keeps once per user and hands over whole: the profile
// (profile.h) and the personal address book (personal_ab.h). A backup fetches the record with one
// DumpByUser call and writes it, as it came, into its file of the user directory (file_names.h); a
// reply without a record leaves an empty file. A restore reads the file back and pushes the record with
// one RestoreByUser call; a missing or empty file pushes nothing and fails nothing.
//
// The handler catches its own failures. A failed backup is logged, recorded in the user's status record
// and raises the user-failed flag; a skip mark saves the fetch only where a successful backup covers the
// record (skip_mark_holds). A failed restore is logged and raises the user-failed flag. The user task
// goes on with its next handler either way.
//
// The kind of record (UserRecordKind<Record>, in user_record.cpp) gives the service, the file, the
// signature texts, the words of every line and error, and what a restore changes in the record (the
// owner of a personal book restored to another user).
//
// The two handlers, with the names the user task uses (profile.h, personal_ab.h):
//   Profile, ProfileContext           "Profile.bin"; restored as stored; a failed backup logs an Error
//   AddressBook, AddressBookContext   "Book.bin"; restored to another user when the restore names one,
//                                     as that user's book; a failed backup logs a Warning
#include <memory>
#include <utility>

#include "addressbook/personal/personal_ab.pb.h"
#include "profile/profile.pb.h"
#include "vk_workmail/base_entity.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/user_context.h"

namespace vk_workmail {

// The per-user context of the handler: the user's context and the record received from the service or
// read from the file (empty until then).
template <class Record>
class UserRecordContext {
 public:
  explicit UserRecordContext(std::shared_ptr<UserContext> user_context)
      : user_context(std::move(user_context)) {}

  void set_record(const Record& value) { record = value; }
  const Record& get_record() const { return record; }
  std::shared_ptr<UserContext> get_user_context() const { return user_context; }
  EOperation get_operation() const { return user_context->get_operation(); }

 private:
  std::shared_ptr<UserContext> user_context;
  Record record;
};

template <class Record, class Status>
class UserRecordHandler : public BaseEntity<UserRecordContext<Record>> {
 public:
  // `status` lies in the user task's status record and outlives the handler.
  UserRecordHandler(std::shared_ptr<UserRecordContext<Record>> context, Status* status)
      : BaseEntity<UserRecordContext<Record>>(std::move(context)), status(status) {}
  ~UserRecordHandler() override = default;

  void full_backup() override { common_backup(); }
  void full_restore() override { common_restore(); }
  void incremental_backup() override { common_backup(); }
  void granular_restore() override { common_restore(); }
  bool is_context_complete() override;
  void serialize() override;
  void deserialize() override;

  void common_backup();
  void common_restore();
  // DumpByUser for the user; the record received goes into the context.
  void request_record();
  // RestoreByUser with the context's record.
  void restore_record();

 private:
  Status* status;
};

using ProfileContext = UserRecordContext<userprofilebackup::v1::Profile>;
using Profile = UserRecordHandler<userprofilebackup::v1::Profile, entities::Profile>;
extern template class UserRecordHandler<userprofilebackup::v1::Profile, entities::Profile>;

using AddressBookContext = UserRecordContext<personaladdressbooksbackup::v1::Book>;
using AddressBook = UserRecordHandler<personaladdressbooksbackup::v1::Book, entities::AddressBook>;
extern template class UserRecordHandler<personaladdressbooksbackup::v1::Book, entities::AddressBook>;

}  // namespace vk_workmail
