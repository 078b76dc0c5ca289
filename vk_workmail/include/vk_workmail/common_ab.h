#pragma once
// The domain's common address book: backed up from the service into the "contacts" directory of the
// data tree, one file per contact, and pushed back from there on a restore.
#include <boost/filesystem/path.hpp>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "addressbook/common/common_ab.pb.h"
#include "vk_workmail/base_entity.h"
#include "vk_workmail/context.h"

namespace vk_workmail {

// Whether an e-mail lies in the half-open range [lower, upper); an empty side is unbounded. Byte-wise,
// so case-sensitive.
bool is_email_in_bounds(const std::string& email, const std::pair<std::string, std::string>& bounds);

// True for every directory entry that is not a regular file whose name begins with "contact_".
bool is_not_contact_file(const boost::filesystem::path& entry);

class CommonAddressBookContext {
 public:
  explicit CommonAddressBookContext(std::shared_ptr<Context> context);

  EOperation get_operation() const { return context->get_operation(); }
  std::shared_ptr<Context> get_context() const { return context; }
  void add_contact(const commonaddressbooksbackup::v1::Contact& contact) { contacts.push_back(contact); }
  const std::list<commonaddressbooksbackup::v1::Contact>& get_contacts() const { return contacts; }

 private:
  std::shared_ptr<Context> context;
  std::list<commonaddressbooksbackup::v1::Contact> contacts;
};

class CommonAddressBook : public BaseEntity<CommonAddressBookContext> {
 public:
  explicit CommonAddressBook(std::shared_ptr<CommonAddressBookContext> context);
  ~CommonAddressBook() override = default;

  void full_backup() override { common_backup(); }
  void full_restore() override { common_restore(); }
  void incremental_backup() override { common_backup(); }
  void granular_restore() override { common_restore(); }
  bool is_context_complete() override;
  void serialize() override;
  void deserialize() override;

  // A failure is logged, removes the "contacts" directory and raises the user-failed flag; it does not
  // stop the walk. The outcome is recorded in the meta-information catalogue, and an incremental backup
  // takes only the contacts changed since its start time when the previous backup of the book is
  // recorded as a success that covers that time; otherwise it takes every contact.
  void common_backup();
  // A failure is logged and raises the user-failed flag.
  void common_restore();
  void request_common_address_book();
  void restore_common_address_book();

 private:
  // Only contacts changed after the Context's start time are kept (set by common_backup).
  bool changed_only = false;
};

}  // namespace vk_workmail
