#pragma once
// The handler of one user's letters and of the mailbox's index databases: streams them from the backup
// service into the data tree, and pushes them back on restore (all at once over one bidirectional
// stream, or letter by letter into one folder).
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "proto/backup.pb.h"
#include "vk_workmail/base_entity.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/mailbox_context.h"

namespace vk_workmail {

// The pause that paces the folder and single-letter restore calls of the service.
inline constexpr std::chrono::milliseconds default_request_pause{1000};

// The checks before every call about one mailbox: an empty token, then an empty e-mail, is refused.
void check_token_and_email(const std::string& token, const std::string& email);

class LettersContext {
 public:
  explicit LettersContext(std::shared_ptr<MailboxContext> mailbox_context);

  EOperation get_operation() const { return mailbox_context->get_operation(); }
  std::shared_ptr<MailboxContext> get_mailbox_context() const { return mailbox_context; }

  std::list<backupserver::Letter>& get_letters() { return letters; }
  std::list<backupserver::XindexDB>& get_xindex_dbs() { return xindex_dbs; }
  void add_letter(const backupserver::Letter& letter) { letters.push_back(letter); }
  void add_xindex_db(const backupserver::XindexDB& db) { xindex_dbs.push_back(db); }

  std::int64_t get_folder_id() const { return folder_id; }
  void set_folder_id(std::int64_t value) { folder_id = value; }

  std::int64_t get_end_ts() const { return mailbox_context->get_user_context()->get_end_ts(); }

 private:
  std::shared_ptr<MailboxContext> mailbox_context;
  std::list<backupserver::Letter> letters;       // received (backup) or read from the data tree (restore)
  std::list<backupserver::XindexDB> xindex_dbs;  // likewise
  std::int64_t folder_id = 0;                    // destination folder of a restore into one folder; 0: not set
};

class Letters : public BaseEntity<LettersContext> {
 public:
  Letters(std::shared_ptr<LettersContext> context, entities::Mailbox* status);

  void full_backup() override;
  void full_restore() override;
  void incremental_backup() override;
  void granular_restore() override;
  bool is_context_complete() override;
  void serialize() override;
  void deserialize() override;

  // The pause after each single-letter restore (one second unless changed).
  void set_pause(std::chrono::milliseconds value) { pause = value; }

 private:
  void request_all_letters();
  void request_incremental_letters();
  void restore_all_letters(const std::string& email);
  void restore_letters_to_folder(const std::string& email);
  void restore_single_letter(const std::string& email, const backupserver::Letter& letter, std::int64_t folder_id);

  void serialize_letters();
  void serialize_xindex_db();
  void deserialize_letters();
  void deserialize_xindex_db();

  // The user's own e-mail, the token and the Context, read through the chain of contexts.
  const std::string& user_email() const;
  std::shared_ptr<Context> operation_context() const;

  entities::Mailbox* status;
  std::chrono::milliseconds pause = default_request_pause;
};

}  // namespace vk_workmail
