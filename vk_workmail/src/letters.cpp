/*
 * Moves a mailbox's letters and index databases between the backup service and files on disk. A
 * backup reads one response stream and writes each item to its own file as it arrives, noting each
 * letter in the mailbox status. A restore first runs deserialize, which finds the index databases,
 * and then reads the letters one at a time through StoredLetters, sending them either over one
 * two-way stream or by one call per letter into a chosen folder. Stored files that have to be left
 * out are counted and mark the user as failed without stopping the rest.
 */
#include "vk_workmail/letters.h"

#include <grpcpp/grpcpp.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <exception>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "proto/backup.grpc.pb.h"
#include "restore_stream.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_safe_values.h"
#include "vk_workmail/call_context.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/handler_status.h"
#include "vk_workmail/message_file.h"
#include "vk_workmail/spare_nodes.h"

namespace vk_workmail {

namespace fs = boost::filesystem;

namespace {

// A letter or an index database that cannot be created says "Cannot create file: " (other files of the
// tree say "Cannot create a file: ").
constexpr const char* create_file_words = "Cannot create file: ";
constexpr const char* serialize_letters_signature = "void vk_workmail::Letters::serialize_letters()";
constexpr const char* deserialize_letters_signature = "void vk_workmail::Letters::deserialize_letters()";
constexpr const char* deserialize_xindex_db_signature = "void vk_workmail::Letters::deserialize_xindex_db()";

// Entries of the index-database directory that are not index databases.
bool is_not_xindex_db_file(const fs::path& path) {
  // The error code overloads keep an entry that cannot be examined from throwing; it counts as not
  // being an index database.
  boost::system::error_code error;
  if (!fs::exists(path, error) || !fs::is_regular_file(path, error)) return true;
  // Searching backwards from position 0 can match only at the very start, so this tests the prefix
  // without scanning the rest of the name.
  return path.filename().string().rfind(file_names::xindex_db_file_prefix, 0) != 0;
}

// Reads a FullBackup or IncrementalBackup stream and hands each letter and index database on as it
// arrives; checks the final status. A failure while the stream is open cancels it.
template <class TakeLetter, class TakeDb>
void read_backup_stream(grpc::ClientReader<backupserver::BackupResponse>& reader,
                        grpc::ClientContext& client_context, const std::string& email,
                        const std::string& method, const char* signature, bool log_letters,
                        TakeLetter take_letter, TakeDb take_db) {
  try {
    backupserver::BackupResponse response;
    // Read returns false both at the normal end of the stream and when the call breaks, so leaving
    // the loop says nothing about success; the status from Finish below decides that.
    while (reader.Read(&response)) {
      if (response.has_total()) {
        TsLog(TsLogLvl::Info) << "Total messages to backup for user " << quote(email) << " is "
                              << response.total() << std::endl;
      } else if (response.has_letter()) {
        if (log_letters) TsLog(TsLogLvl::Debug1) << "Letter: " << response.letter().uidl() << std::endl;
        take_letter(response.letter());
      } else if (response.has_xindex_db()) {
        take_db(response.xindex_db());
      } else {
        // A response with none of the three known parts ends the backup, because skipping it could
        // lose data without notice.
        throw std::runtime_error("unknown response is received from " + method + " stream");
      }
    }
  } catch (const std::exception&) {
    // Finish waits for the call to end, and the service may still have messages to send after a
    // local failure such as a full disk. Cancelling first lets it return soon. Its status is
    // dropped, since the exception being rethrown is the real cause.
    client_context.TryCancel();
    reader.Finish();
    throw;
  }
  const grpc::Status result = reader.Finish();
  if (!result.ok()) {
    const std::string details = failed_status_text(result);
    TsLog(TsLogLvl::Error) << signature << ": for user " << quote(email) << " " << method
                           << " stream reading failed " << details << std::endl;
    throw std::runtime_error(method + " stream reading failed " + details);
  }
}

}  // namespace

std::vector<fs::path> stored_xindex_db_files(const fs::path& directory) {
  // A missing directory is no error: the result is empty and the restore goes on with the letters
  // alone.
  if (!fs::exists(directory)) {
    TsLog(TsLogLvl::Warning) << "XindexDB folder not found: " << directory << std::endl;
    return {};
  }
  // The directory iterator gives entries in no particular order; the set makes the order of
  // sending the same on each run.
  std::set<fs::path> files;  // ascending name order
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!is_not_xindex_db_file(entry.path())) files.insert(entry.path());
  }
  return {files.begin(), files.end()};
}

// Has two sources: the chosen names if a selection is given, otherwise the directory listing. An
// empty selection is still a selection and yields no letters. Opening the listing throws if the
// directory cannot be read, whereas the named form does not touch the disk here.
StoredLetters::StoredLetters(const fs::path& letters_directory,
                             const std::optional<std::set<std::string>>& only, std::uint64_t max_bytes)
    : directory(letters_directory), named(only.has_value()), max_bytes(max_bytes) {
  if (named) {
    // Stored in reverse so that pop_back hands names out in ascending order at no cost: a, b, c is
    // kept as c, b, a, and a is taken first.
    names.assign(only->rbegin(), only->rend());
  } else {
    position = fs::directory_iterator(directory);
  }
}

// Tells whether entries are left to try, not whether a readable letter is among them: with names
// left whose files are all absent this is false, yet next finds nothing.
bool StoredLetters::at_end() const {
  return named ? names.empty() : position == fs::directory_iterator();
}

// Gives the path of the next candidate and moves on, without judging what the path holds; that is
// left to next.
bool StoredLetters::next_entry(fs::path& entry) {
  if (named) {
    if (names.empty()) return false;
    entry = file_names::letter_file(directory, names.back());
    names.pop_back();
    return true;
  }
  const fs::directory_iterator end;
  if (position == end) return false;
  // The path is copied before the iterator advances, because the entry it refers to does not
  // outlive the step.
  entry = position->path();
  boost::system::error_code error;
  position.increment(error);
  if (error) {
    TsLog(TsLogLvl::Error) << deserialize_letters_signature << ": Failed to list the letters after " << entry
                           << " due to: " << error.message() << std::endl;
    // The entries that can no longer be listed are of unknown number, so they count as one
    // refusal, enough to mark the user as failed. The entry already taken is still returned, and
    // the next call reports the end.
    ++refused_entries;
    position = end;
  }
  return true;
}

// Fills letter with the next usable stored letter, passing over bad files, and returns false only
// when the entries run out. Each entry passed over adds to refused_entries, except a chosen letter
// whose file is absent. After false the content of letter is not to be used.
bool StoredLetters::next(backupserver::Letter& letter) {
  fs::path entry;
  while (next_entry(entry)) {
    // The open, which follows no link, and its descriptor say what the entry is.
    const message_file::ReadResult read = message_file::read_file(letter, entry, max_bytes);
    if (!read) {
      const bool missing = ts_status::is_not_found(read.file);
      // A chosen letter that is not there is no wrong file: the deployment has named it already as one
      // that the agent did not restore.
      if (named && missing) {
        TsLog(TsLogLvl::Debug) << "Chosen letter not restored, not sent: " << entry << std::endl;
        continue;
      }
      // A missing file reaches this point only in the listing case, for instance when it was
      // removed after the directory was read.
      if (missing || message_file::refused_as_no_file(read)) {
        TsLog(TsLogLvl::Error) << deserialize_letters_signature << ": Not a letter file: " << entry
                               << std::endl;
      } else {
        message_file::log_read_failure(read, entry, deserialize_letters_signature);
      }
      ++refused_entries;
      continue;
    }
    // A letter file is named after the letter it holds; anything else (an empty file among them) is
    // not what the backup stored.
    if (letter.uidl() != entry.filename().string()) {
      TsLog(TsLogLvl::Error) << deserialize_letters_signature << ": The file " << entry
                             << " holds the letter " << quote(letter.uidl())
                             << ", not the one it is named after" << std::endl;
      ++refused_entries;
      continue;
    }
    TsLog(TsLogLvl::Debug2) << "Deserialize letter: " << entry.filename() << std::endl;
    return true;
  }
  return false;
}

// Called before a request is sent, so that an empty token or address fails with a clear local
// message instead of an answer from the service.
void check_token_and_email(const std::string& token, const std::string& email) {
  if (token.empty()) throw std::runtime_error("token is empty");
  if (email.empty()) throw std::runtime_error("email is empty");
}

LettersContext::LettersContext(std::shared_ptr<MailboxContext> mailbox_context)
    : mailbox_context(std::move(mailbox_context)) {}

// The status is held as a plain pointer and used without a check by incremental_backup and
// serialize_letter, so a backup needs one that stays valid throughout. The restore methods do not
// use it.
Letters::Letters(std::shared_ptr<LettersContext> context, entities::Mailbox* status)
    : BaseEntity<LettersContext>(std::move(context)), status(status) {}

const std::string& Letters::user_email() const {
  return context->get_mailbox_context()->get_user_context()->get_email();
}

std::shared_ptr<Context> Letters::operation_context() const {
  return context->get_mailbox_context()->get_user_context()->get_context();
}

// Checks link by link the chain from letters to mailbox to user to operation. user_email and
// operation_context follow the same chain with no checks, so they may be called only when this
// holds.
bool Letters::is_context_complete() {
  if (!context) return false;
  const auto mailbox_context = context->get_mailbox_context();
  if (!mailbox_context) return false;
  const auto user_context = mailbox_context->get_user_context();
  return user_context && user_context->get_context();
}

void Letters::full_backup() {
  try {
    request_all_letters();
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Letters::full_backup()"
                           << ": Failed to backup letters due to: " << e.what() << std::endl;
    throw;
  }
}

void Letters::incremental_backup() {
  try {
    // A last_time of 0 means that no backup has succeeded yet, so there is no start for an
    // increment and all letters are requested.
    if (status->last_time != 0) {
      request_incremental_letters();
    } else {
      request_all_letters();
    }
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Letters::incremental_backup()"
                           << ": Failed to backup letters due to: " << e.what() << std::endl;
    throw;
  }
}

void Letters::full_restore() {
  try {
    // Has to come first: restore_all_letters takes the list of index databases from the context,
    // where deserialize puts it.
    deserialize();
    restore_all_letters(user_email());
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Letters::full_restore()"
                           << ": Failed to restore letters for user " << quote(user_email())
                           << " due to: " << e.what() << std::endl;
    throw;
  }
}

void Letters::granular_restore() {
  try {
    deserialize();
    const auto& parameters = operation_context()->get_restore_parameters();
    // Only the receiving mailbox changes with another address; the files still come from the
    // directories of this object's own mailbox.
    const std::string destination =
        parameters.another_user_email.empty() ? user_email() : parameters.another_user_email;
    if (parameters.scenario == mailbox_extension_specified_folder) {
      restore_letters_to_folder(destination);
    } else {
      restore_all_letters(destination);
    }
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Letters::granular_restore()"
                           << ": Failed to restore letters for user " << quote(user_email())
                           << " due to: " << e.what() << std::endl;
    throw;
  }
}

void Letters::deserialize() {
  const auto mailbox_context = context->get_mailbox_context();
  // A letters directory that cannot be listed fails the restore here, before any stream is opened.
  const StoredLetters listable = stored_letters();
  // Restoring into a chosen folder sends letters alone, so the index databases are looked up only
  // for the other scenarios.
  if (operation_context()->get_restore_parameters().scenario != mailbox_extension_specified_folder) {
    context->set_xindex_db_files(stored_xindex_db_files(mailbox_context->get_xindex_db_directory()));
  }
}

void Letters::request_all_letters() {
  const auto operation = operation_context();
  const std::string& email = user_email();
  check_token_and_email(operation->get_token(), email);
  backupserver::FullBackupRequest request;
  request.set_token(operation->get_token());
  request.set_email(email);
  request.set_end_ts(operation->get_end_ts());
  request.set_skipdeleted(true);
  request.set_sendpermanentlyremoved(false);

  auto stub = operation->get_stub<backupserver::BackupMailbox>();
  CallContext client_context(*operation);
  auto reader = stub->FullBackup(&client_context, request);
  // File names of index databases are built from the end time and this counter, so numbering
  // starts again at 0 for each stream.
  xindex_db_counter = 0;
  read_backup_stream(
      *reader, client_context, email, "FullBackup", "void vk_workmail::Letters::request_all_letters()", false,
      [this](const backupserver::Letter& letter) { serialize_letter(letter); },
      [this](const backupserver::XindexDB& db) { serialize_xindex_db(db); });
}

void Letters::request_incremental_letters() {
  const auto operation = operation_context();
  const std::string& email = user_email();
  check_token_and_email(operation->get_token(), email);
  backupserver::IncrementalBackupRequest request;
  request.set_token(operation->get_token());
  request.set_email(email);
  // The increment begins where the last successful backup ended: with last_time 1000 and an end of
  // 2000, the request spans 1000 to 2000. A failed run leaves last_time unchanged, so its span is
  // asked for again.
  request.set_start_ts(status->last_time);
  request.set_end_ts(operation->get_end_ts());
  request.set_notsendupdate(true);
  request.set_skipdeleted(true);
  request.set_sendpermanentlyremoved(false);

  auto stub = operation->get_stub<backupserver::BackupMailbox>();
  CallContext client_context(*operation);
  auto reader = stub->IncrementalBackup(&client_context, request);
  // As in the full request, the numbering starts over, and the end time in the name sets these
  // files apart from those of a backup with another end.
  xindex_db_counter = 0;
  read_backup_stream(
      *reader, client_context, email, "IncrementalBackup",
      "void vk_workmail::Letters::request_incremental_letters()", true,
      [this](const backupserver::Letter& letter) { serialize_letter(letter); },
      [this](const backupserver::XindexDB& db) { serialize_xindex_db(db); });
}

void Letters::serialize_letter(const backupserver::Letter& letter) {
  // The uidl comes from the service and names the letter's file: it must stay one file name.
  if (!ts_safe::is_single_path_component(letter.uidl(), 0)) {
    TsLog(TsLogLvl::Error) << serialize_letters_signature << ": Refused letter name " << quote(letter.uidl())
                           << ": it is not a single file name" << std::endl;
    // One bad name fails the whole backup: the exception leaves the reading loop, which cancels
    // the stream, and no path is built from the name.
    throw std::runtime_error("cannot serialize a letter " + quote(letter.uidl()));
  }
  const fs::path file =
      file_names::letter_file(context->get_mailbox_context()->get_letters_directory(), letter.uidl());
  const ts_status::Status written = message_file::write(letter, file);
  if (!written) {
    TsLog(TsLogLvl::Error) << serialize_letters_signature << ": "
                           << message_file::failure_words(written, create_file_words) << std::endl;
    throw std::runtime_error("cannot serialize a letter " + letter.uidl());
  }
  // The record is added only after the file is written, so the status does not list a letter whose
  // write failed.
  entities::Letter record;
  record.uidl = letter.uidl();
  record.folder_id = letter.fldid();
  spare_nodes::append(status->letters, std::move(record));
}

void Letters::serialize_xindex_db(const backupserver::XindexDB& db) {
  const fs::path file = context->get_mailbox_context()->get_xindex_db_directory() /
                        file_names::xindex_db_file_name(context->get_end_ts(), xindex_db_counter);
  // Advancing the counter for each database gives several of them in one stream different names,
  // although they share the end time.
  ++xindex_db_counter;
  const ts_status::Status written = message_file::write(db, file);
  if (!written) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::Letters::serialize_xindex_db()"
                           << ": " << message_file::failure_words(written, create_file_words) << std::endl;
    throw std::runtime_error("cannot serialize a xindex_db");
  }
}

bool Letters::deserialize_xindex_db(const fs::path& file, backupserver::XindexDB& db) const {
  try {
    // The caller reuses one message for all files, so what the previous file left is dropped
    // before reading.
    db.Clear();
    message_file::read(db, file, deserialize_xindex_db_signature);
  } catch (const std::exception&) {
    // Returning false instead of throwing lets the restore count this file as refused and go on
    // with the next one.
    return false;  // message_file::read has said why
  }
  TsLog(TsLogLvl::Debug2) << "Deserialize xindex_db: " << file.filename() << std::endl;
  return true;
}

std::uint64_t Letters::largest_request() const {
  const int largest = operation_context()->get_connection_settings().max_send_message_size();
  // gRPC takes a negative size as no limit. Cast directly, -1 would become the largest 64-bit
  // number, so the module's own bound is used instead.
  return largest < 0 ? message_file::largest_message_bytes : static_cast<std::uint64_t>(largest);
}

StoredLetters Letters::stored_letters() const {
  // A letter in a file larger than any request the channel sends could never go out: it is refused by
  // the file's size before it is read.
  return StoredLetters(context->get_mailbox_context()->get_letters_directory(),
                       operation_context()->get_restore_selection().letters, largest_request());
}

// Measures the whole serialized request, not just the letter, so a letter that passed the file
// size check can still fail here. With a limit of 1000, a file of 990 bytes is read, but 60 more
// bytes for token and address make 1050, and the letter is refused.
bool Letters::request_fits(const google::protobuf::Message& request, const backupserver::Letter& letter,
                           const char* signature) const {
  const std::uint64_t size = request.ByteSizeLong();
  const std::uint64_t largest = largest_request();
  if (size <= largest) return true;
  TsLog(TsLogLvl::Error) << signature << ": The letter "
                         << file_names::letter_file(context->get_mailbox_context()->get_letters_directory(),
                                                    letter.uidl())
                         << " is larger than the service takes: its request is " << size
                         << " bytes, the largest request sent is " << largest << " bytes" << std::endl;
  return false;
}

// Marks the user as failed without throwing, so what has been restored stands and the operation
// carries on. The address logged is that of the mailbox the files came from, even when they go to
// another user.
void Letters::flag_refused(std::size_t refused) const {
  if (refused == 0) return;
  TsLog(TsLogLvl::Error) << "Stored files not restored for " << quote(user_email()) << ": " << refused
                         << std::endl;
  operation_context()->set_user_failed(true);
}

void Letters::restore_all_letters(const std::string& email) {
  const auto operation = operation_context();
  check_token_and_email(operation->get_token(), email);
  StoredLetters letters = stored_letters();
  const auto& xindex_db_files = context->get_xindex_db_files();
  // With nothing to send, no stream is opened. Only the presence of entries is tested, so a
  // directory full of unusable files still opens one.
  if (letters.at_end() && xindex_db_files.empty()) {
    TsLog(TsLogLvl::Warning) << "There are neither letters nor xindex_db for " << quote(email) << std::endl;
    return;
  }
  TsLog(TsLogLvl::Debug1) << "Try to restore letters for " << quote(email) << std::endl;

  auto stub = operation->get_stub<backupserver::BackupMailbox>();
  // A client context must outlive its call; declared before the stream, it is destroyed after it.
  CallContext client_context(*operation);
  std::shared_ptr<
      grpc::ClientReaderWriter<backupserver::RestoreMailboxRequest, backupserver::RestoreResponse>>
      stream(stub->RestoreMailbox(&client_context));

  // The writer sends every index database, then every letter, each read from its file just before it
  // is sent; it stops at the first request that the stream refuses.
  std::size_t refused_xindex_dbs = 0;
  std::size_t refused_letters = 0;
  static const char* const signature = "void vk_workmail::Letters::restore_all_letters(const string&)";
  const std::string& token = operation->get_token();
  const auto outcome = restore_stream::exchange(
      stream, client_context,
      [&](grpc::ClientReaderWriter<backupserver::RestoreMailboxRequest, backupserver::RestoreResponse>&
              writer) {
        // One request serves the whole stream: token and address are set once and stay, while the
        // index database or letter is replaced for each write.
        backupserver::RestoreMailboxRequest request;
        request.set_token(token);
        request.set_email(email);
        backupserver::XindexDB db;
        for (const auto& file : xindex_db_files) {
          if (!deserialize_xindex_db(file, db)) {
            ++refused_xindex_dbs;
            continue;
          }
          request.set_xindex_db(db.db());
          // A refused write means the stream is broken or closed, so further files would be read
          // in vain. The false result reaches the checks below as an outcome in which not all
          // requests were taken.
          if (!writer.Write(request)) return false;
        }
        // Keeps the last index database from travelling along with the letters.
        request.clear_xindex_db();
        // The letter is read straight into the request, which avoids a second copy of what may be
        // a large message.
        while (letters.next(*request.mutable_letter())) {
          // A request larger than the channel sends would fail the stream and every letter after it.
          if (!request_fits(request, request.letter(), signature)) {
            ++refused_letters;
            continue;
          }
          if (!writer.Write(request)) return false;
        }
        return true;
      },
      [&](const backupserver::RestoreResponse& response) {
        TsLog(TsLogLvl::Debug1) << "restore mail for " << quote(email)
                                << " result: " << quote(response.result()) << std::endl;
      });
  // Done before the outcome is checked, so the refused files are reported even when the stream
  // failed and an exception follows.
  flag_refused(refused_xindex_dbs + refused_letters + letters.refused());

  if (!outcome.status.ok()) {
    TsLog(TsLogLvl::Error) << signature << ": RestoreMailboxRequest stream for email " << quote(email)
                           << " writing failed " << failed_status_text(outcome.status) << std::endl;
    throw std::runtime_error("RestoreMailbox streams failed");
  }
  // The service can close the stream with an OK status before it has taken everything. Without
  // this check such a partial restore would pass for a complete one.
  if (!outcome.every_request_taken) {
    TsLog(TsLogLvl::Error) << signature << ": RestoreMailboxRequest stream for email " << quote(email)
                           << " ended before every letter and xindex_db was sent"
                           << (outcome.writer_error.empty() ? "" : ": " + outcome.writer_error) << std::endl;
    throw std::runtime_error("RestoreMailbox streams failed");
  }
}

// Sends each letter by a call of its own, so a failed call costs one letter and not those after
// it. The folder id must be in the context beforehand; 0 stands for not set.
void Letters::restore_letters_to_folder(const std::string& email) {
  check_token_and_email(operation_context()->get_token(), email);
  const std::int64_t folder_id = context->get_folder_id();
  if (folder_id == 0) throw std::runtime_error("folder id for restore not set");
  StoredLetters letters = stored_letters();
  backupserver::Letter letter;
  std::size_t refused_letters = 0;
  while (letters.next(letter)) {
    if (!restore_single_letter(email, letter, folder_id)) {
      ++refused_letters;
      continue;
    }
    // The pause spaces out the calls to the service; letters refused for their size made no call
    // and skip it.
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  flag_refused(refused_letters + letters.refused());
}

// Returns false only for a letter too large to send, which the caller counts. A failed call is
// logged and marks the user as failed right here, then returns true, so it is not counted again as
// a refused file and the loop moves on.
bool Letters::restore_single_letter(const std::string& email, const backupserver::Letter& letter,
                                    std::int64_t folder_id) {
  static const char* const signature =
      "void vk_workmail::Letters::restore_single_letter(const string&, const backupserver::Letter&, int64_t)";
  try {
    const auto operation = operation_context();
    check_token_and_email(operation->get_token(), email);
    backupserver::RestoreEmlRequest request;
    request.set_token(operation->get_token());
    request.set_email(email);
    request.set_folder_id(folder_id);
    // Only the content goes out: the letter's stored folder is not sent, as the chosen folder
    // takes its place.
    request.set_eml(letter.content());
    // A request larger than the channel sends would only fail the call.
    if (!request_fits(request, letter, signature)) return false;
    backupserver::RestoreResponse response;
    auto stub = operation->get_stub<backupserver::BackupMailbox>();
    CallContext client_context(*operation);
    check_call(stub->RestoreEml(&client_context, request, &response),
               {signature, ": RestoreEml " + quote(letter.uidl()) + " failed for user " + quote(email),
                "RestoreEml stream failed", error_code_words});
    TsLog(TsLogLvl::Debug1) << "RestoreEml " << quote(letter.uidl()) << " to user " << quote(email)
                            << ". response: " << quote(response.result()) << std::endl;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << signature << ": exception: " << e.what() << std::endl;
    operation_context()->set_user_failed(true);
  }
  return true;
}

}  // namespace vk_workmail
