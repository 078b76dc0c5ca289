#pragma once
// The stubs of the five services of VK WorkMail on the operation's channel, made once when the channel
// is set on the Context (context.h) and shared by every call of the operation, from any thread: a stub
// keeps no state of a call. Making a stub registers each method of its service with the channel under
// the channel's lock; made per call, that was 4 % of the instructions of a backup of small mailboxes.
#include <grpcpp/channel.h>

#include <memory>

#include "addressbook/common/common_ab.grpc.pb.h"
#include "addressbook/personal/personal_ab.grpc.pb.h"
#include "calendar/v1/calendarBackupV1.grpc.pb.h"
#include "profile/profile.grpc.pb.h"
#include "proto/backup.grpc.pb.h"

namespace vk_workmail {

struct ServiceStubs {
  explicit ServiceStubs(const std::shared_ptr<grpc::Channel>& channel);

  const std::unique_ptr<backupserver::BackupMailbox::Stub> mailbox;
  const std::unique_ptr<calendarbackup::BackupCalendarV1::Stub> calendars;
  const std::unique_ptr<userprofilebackup::v1::Profiles::Stub> profiles;
  const std::unique_ptr<personaladdressbooksbackup::v1::PersonalBooks::Stub> personal_books;
  const std::unique_ptr<commonaddressbooksbackup::v1::CommonBooks::Stub> common_books;
};

}  // namespace vk_workmail
