#pragma once
// The handler of one user's letters and of the mailbox's index databases: streams them from the backup
// service into the data tree, and pushes them back on restore (all at once over one bidirectional
// stream, or letter by letter into one folder).
//
// Memory does not grow with the mailbox: a backup writes each letter and index database to its file as
// the stream delivers it and keeps only the letter's record for the catalogue; a restore reads each
// file just before it is sent. A file that cannot be written completely fails the backup (the mailbox
// handler then removes what was written and rolls back the records); a stored file that does not hold
// a letter or an index database is refused on restore, raises the user-failed flag, and the others go
// on; so is a letter whose request would be larger than the channel sends.
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proto/backup.pb.h"
#include "vk_workmail/base_entity.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/mailbox_context.h"
#include "vk_workmail/message_file.h"

namespace vk_workmail {

// The pause that paces the folder and single-letter restore calls of the service.
inline constexpr std::chrono::milliseconds default_request_pause{1000};

// The checks before every call about one mailbox: an empty token, then an empty e-mail, is refused.
void check_token_and_email(const std::string& token, const std::string& email);

// The index-database files of a directory in the order a restore sends them: by file name, character
// by character, so that the files of an older run (a smaller end time of the same length) come first.
// Entries that are not regular files named "xindex_db_..." are left out. A directory that does not
// exist gives none, with a Warning line.
std::vector<boost::filesystem::path> stored_xindex_db_files(const boost::filesystem::path& directory);

// The letters of a letters directory for a restore, one at a time: every entry in the order of the
// listing, or, when names are given, only the files of those names, in name order. A file is opened
// only when its letter is taken, without following a link (message_file::read_file), and the open file
// says what it is: nothing else looks the entry up. An entry that holds no letter (a symbolic link, a
// directory, a file larger than max_bytes or one that cannot be read or parsed, or one whose letter is
// not the one it is named after) is logged at Error, counted and passed over. A named file that is not
// there is passed over without a count: the restore's check of what the agent brought back names it.
class StoredLetters {
 public:
  // Throws boost::filesystem::filesystem_error when the directory cannot be listed (not without names).
  explicit StoredLetters(const boost::filesystem::path& directory,
                         const std::optional<std::set<std::string>>& names = std::nullopt,
                         std::uint64_t max_bytes = message_file::largest_message_bytes);

  // The next letter; false when the entries have ended or can no longer be listed (counted as refused).
  bool next(backupserver::Letter& letter);
  bool at_end() const;
  std::size_t refused() const { return refused_entries; }

 private:
  // The next entry to look at; false at the end.
  bool next_entry(boost::filesystem::path& entry);

  boost::filesystem::path directory;
  std::vector<std::string> names;  // with names: the files still to take, the last one first
  bool named = false;
  boost::filesystem::directory_iterator position;
  std::uint64_t max_bytes;
  std::size_t refused_entries = 0;
};

class LettersContext {
 public:
  explicit LettersContext(std::shared_ptr<MailboxContext> mailbox_context);

  EOperation get_operation() const { return mailbox_context->get_operation(); }
  std::shared_ptr<MailboxContext> get_mailbox_context() const { return mailbox_context; }

  // The index-database files that a restore sends, in sending order.
  const std::vector<boost::filesystem::path>& get_xindex_db_files() const { return xindex_db_files; }
  void set_xindex_db_files(std::vector<boost::filesystem::path> files) { xindex_db_files = std::move(files); }

  std::int64_t get_folder_id() const { return folder_id; }
  void set_folder_id(std::int64_t value) { folder_id = value; }

  std::int64_t get_end_ts() const { return mailbox_context->get_user_context()->get_end_ts(); }

 private:
  std::shared_ptr<MailboxContext> mailbox_context;
  std::vector<boost::filesystem::path> xindex_db_files;
  std::int64_t folder_id = 0;  // destination folder of a restore into one folder; 0: not set
};

class Letters : public BaseEntity<LettersContext> {
 public:
  Letters(std::shared_ptr<LettersContext> context, entities::Mailbox* status);

  void full_backup() override;
  void full_restore() override;
  void incremental_backup() override;
  void granular_restore() override;
  bool is_context_complete() override;
  // Nothing is left to write after a backup stream: each message went to its file as it came.
  void serialize() override {}
  // Prepares a restore: lists the stored index databases (unless the restore goes into one folder,
  // which sends none) and checks that the letters directory can be listed.
  void deserialize() override;

  // The pause after each single-letter restore (one second unless changed).
  void set_pause(std::chrono::milliseconds value) { pause = value; }

 private:
  void request_all_letters();
  void request_incremental_letters();
  void restore_all_letters(const std::string& email);
  void restore_letters_to_folder(const std::string& email);
  // One RestoreEml call for a letter; a failed call is logged and raises the user-failed flag. False
  // when the letter is refused before any call, its request being larger than the channel sends.
  bool restore_single_letter(const std::string& email, const backupserver::Letter& letter,
                             std::int64_t folder_id);

  // One received message into its file; a letter also into the status record.
  void serialize_letter(const backupserver::Letter& letter);
  void serialize_xindex_db(const backupserver::XindexDB& db);
  // One stored index database just before it is sent; false (logged) when the file holds none.
  bool deserialize_xindex_db(const boost::filesystem::path& file, backupserver::XindexDB& db) const;
  // The largest request the channel sends, in bytes (ConnectionSettings::max_send_message_size; the
  // largest message protocol buffers parse when that is unlimited).
  std::uint64_t largest_request() const;
  // The stored letters that a restore sends: those of the restore selection, or all of the directory;
  // none in a file larger than the largest request.
  StoredLetters stored_letters() const;
  // Whether `request`, which carries `letter`, is no larger than the largest request, by its serialized
  // size: a larger one would fail its call (on a stream, with every request after it). A larger one is
  // logged at Error after "<signature>: " with the letter's file: "The letter <path> is larger than the
  // service takes: its request is <n> bytes, the largest request sent is <m> bytes".
  bool request_fits(const google::protobuf::Message& request, const backupserver::Letter& letter,
                    const char* signature) const;
  // After a restore: refused files raise the user-failed flag.
  void flag_refused(std::size_t refused) const;

  // The user's own e-mail, the token and the Context, read through the chain of contexts.
  const std::string& user_email() const;
  std::shared_ptr<Context> operation_context() const;

  entities::Mailbox* status;
  std::chrono::milliseconds pause = default_request_pause;
  int xindex_db_counter = 0;  // index databases written by this backup
};

}  // namespace vk_workmail
