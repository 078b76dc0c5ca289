#pragma once
// The work for one mail user: on backup it writes the user record "UserInfo.bin", runs the mailbox,
// profile, calendars and personal address book handlers and stores the user's status record in the
// catalogue; on restore it reads the user record back and runs the handlers again.
#include <memory>

#include "vk_workmail/base_entity.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/user_context.h"

namespace vk_workmail {

// What the domain walk wants fetched for a user; a false flag marks the entity as not to be fetched.
struct ChangedEntities {
  bool profile = true;
  bool calendars = true;
  bool mailbox = true;
  bool address_book = true;  // the personal address book
};

class User : public BaseEntity<UserContext> {
 public:
  explicit User(std::shared_ptr<UserContext> context);
  // The nodes of the status record's letter records are kept for later users (spare_nodes.h).
  ~User() override;

  // Each of these catches every std::exception, logs it, raises the context's user-failed flag and returns.
  void full_backup() override;
  void full_restore() override { common_restore(); }
  void incremental_backup() override;
  void granular_restore() override { common_restore(); }
  bool is_context_complete() override;
  void serialize() override;
  void deserialize() override;

  void common_restore();
  // Places the skip and not-found marks of the entities not to be fetched; called before a backup.
  void set_changed_entities(const ChangedEntities& flags);

  const entities::User& get_status() const { return status; }

 private:
  // Who the user is and when the pass started, the user record, the four handlers in backup order, then the
  // user's own state and its catalogue record.
  void backup_entities_and_save();

  entities::User status;
};

}  // namespace vk_workmail
