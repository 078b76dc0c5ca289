#pragma once
// A user's personal address book: backed up from the service into "Book.bin" of the user directory and
// pushed back from there on a restore, to another user when the restore names one. An empty file (the
// service had no book for the user) is not pushed.
#include <memory>

#include "addressbook/personal/personal_ab.pb.h"
#include "vk_workmail/base_entity.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/user_context.h"

namespace vk_workmail {

class AddressBookContext {
 public:
  explicit AddressBookContext(std::shared_ptr<UserContext> user_context);

  void set_book(const personaladdressbooksbackup::v1::Book& value) { book = value; }
  const personaladdressbooksbackup::v1::Book& get_book() const { return book; }
  std::shared_ptr<UserContext> get_user_context() const { return user_context; }
  EOperation get_operation() const { return user_context->get_operation(); }

 private:
  std::shared_ptr<UserContext> user_context;
  personaladdressbooksbackup::v1::Book book;
};

class AddressBook : public BaseEntity<AddressBookContext> {
 public:
  // `status` lies in the user task's status record and outlives the handler.
  AddressBook(std::shared_ptr<AddressBookContext> context, entities::AddressBook* status);
  ~AddressBook() override = default;

  void full_backup() override { common_backup(); }
  void full_restore() override { common_restore(); }
  void incremental_backup() override { common_backup(); }
  void granular_restore() override { common_restore(); }
  bool is_context_complete() override;
  void serialize() override;
  void deserialize() override;

  // Every failure is caught: recorded in the status record and in the user-failed flag. A skip mark
  // saves the fetch only where a successful backup covers the record (skip_mark_holds).
  void common_backup();
  // Every failure is caught, logged and raises the user-failed flag.
  void common_restore();
  void request_address_book();
  void restore_address_book();

 private:
  entities::AddressBook* status;
};

}  // namespace vk_workmail
