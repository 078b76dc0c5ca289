#pragma once
// A user's profile: backed up from the service into "Profile.bin" of the user directory and pushed
// back from there on a restore. An empty file (the service had no profile for the user) is not pushed.
#include <memory>

#include "profile/profile.pb.h"
#include "vk_workmail/base_entity.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/user_context.h"

namespace vk_workmail {

class ProfileContext {
 public:
  explicit ProfileContext(std::shared_ptr<UserContext> user_context);

  void set_profile(const userprofilebackup::v1::Profile& value) { profile = value; }
  const userprofilebackup::v1::Profile& get_profile() const { return profile; }
  std::shared_ptr<UserContext> get_user_context() const { return user_context; }
  EOperation get_operation() const { return user_context->get_operation(); }

 private:
  std::shared_ptr<UserContext> user_context;
  userprofilebackup::v1::Profile profile;
};

class Profile : public BaseEntity<ProfileContext> {
 public:
  // `status` lies in the user task's status record and outlives the handler.
  Profile(std::shared_ptr<ProfileContext> context, entities::Profile* status);
  ~Profile() override = default;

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
  void request_profile();
  void restore_profile();

 private:
  entities::Profile* status;
};

}  // namespace vk_workmail
