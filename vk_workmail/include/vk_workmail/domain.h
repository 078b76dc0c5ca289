#pragma once
// The domain walk: the top unit of every WorkMail operation.
//
// Backup (full or incremental): the users of the domain within the context's e-mail range are asked
// once per process, with the sets of users whose calendars, profile or personal address book are to be
// fetched; the domain record "domain/Domain.info" is written once per process; then one user task per
// user runs on a worker pool, at most `users_count` users per walk when batches are on. Each walk goes
// on where the previous one stopped (the lists live in the context's DomainWalkState). The walk that
// queues the last user also queues the common address book, marks the batches finished and, once its
// tasks are done, writes the catalogue's "users.txt" with every user queued in the process.
//
// Restore: a full restore reads the domain record back and restores the user directories on a pool,
// then the common address book; a granular restore into a specified folder restores the user
// directories one after another in the calling thread and leaves the common address book alone; any
// other granular restore is a full restore. The user directories are those of the context's restore
// selection, and every one of the data tree only when the selection names no users. No symbolic link of the
// restored tree is followed: a user directory that is or holds one fails that user, a common address book
// that holds one is not restored (both raise the user-failed flag), and one at the top of the tree (the tree,
// its users directory, the domain record) fails the restore.
//
// A cancelled context (Context::cancel_calls, on termination) stops a walk: no further user is queued,
// queued tasks do nothing, the calls in flight end, and the walk throws once its pool is done.
// Every operation logs its failure and throws it on.
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "proto/backup.pb.h"
#include "vk_workmail/base_entity.h"
#include "vk_workmail/context.h"

namespace vk_workmail {

// What one backup process keeps of its domain walk from one walk (batch) to the next. Each item is
// asked of the service by the first walk that needs it; a request that fails leaves its item unset, so
// that a later walk would ask again. Only the thread that runs the walks touches the items; the user
// tasks read the sets, which nobody changes once they are filled.
struct DomainWalkState {
  struct Backup {
    std::optional<std::list<backupserver::User>> remaining_users;  // still to be queued, in service order
    std::optional<std::list<backupserver::User>> queued_users;     // queued so far, in queue order
    std::optional<std::unordered_set<std::string>> calendar_users;
    std::optional<std::unordered_set<std::string>> changed_profiles;       // incremental only
    std::optional<std::unordered_set<std::string>> changed_address_books;  // incremental only
  };

  std::mutex mutex;  // held by a walk while it fills and takes from the items
  Backup full;
  Backup incremental;
  bool domain_record_written = false;  // set by the first attempt, successful or not
};

class Domain : public BaseEntity<Context> {
 public:
  explicit Domain(std::shared_ptr<Context> context);
  ~Domain() override = default;

  void full_backup() override;
  void full_restore() override;
  void incremental_backup() override;
  void granular_restore() override;
  bool is_context_complete() override;
  // Writes the domain record (the domain name's bytes, nothing else) and the catalogue's
  // subdirectories; once per process, a failed attempt included.
  void serialize() override;
  // Reads the domain record into the context's domain.
  void deserialize() override;

  // The domain's users within the e-mail range, in service order.
  std::list<backupserver::User> request_all_users();
  // E-mails within the range: users with calendar data; users whose profile, or personal address book,
  // changed after the context's start time.
  std::unordered_set<std::string> request_changed_calendars();
  std::unordered_set<std::string> request_changed_profiles();
  std::unordered_set<std::string> request_changed_personal_ab();

 private:
  // One walk over the next users of a backup.
  void backup_users(DomainWalkState::Backup& items, bool incremental);
};

}  // namespace vk_workmail
