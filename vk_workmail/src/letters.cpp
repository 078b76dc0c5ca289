#include "vk_workmail/letters.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/filesystem.hpp>
#include <grpcpp/grpcpp.h>

#include "module_framework/safe_values.h"
#include "proto/backup.grpc.pb.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/call_context.h"

namespace vk_workmail {

namespace fs = boost::filesystem;

namespace {

constexpr const char* xindex_db_prefix = "xindex_db_";

// Entries of the index-database directory that are not index databases.
bool is_not_xindex_db_file(const fs::path& path) {
  boost::system::error_code error;
  if (!fs::exists(path, error) || !fs::is_regular_file(path, error)) return true;
  return path.filename().string().rfind(xindex_db_prefix, 0) != 0;
}

// Joins the writer of a bidirectional stream on every way out of the reading scope.
class JoinOnExit {
 public:
  explicit JoinOnExit(std::thread& thread) : thread_(thread) {}
  ~JoinOnExit() {
    if (thread_.joinable()) thread_.join();
  }
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;

 private:
  std::thread& thread_;
};

// Reads a FullBackup or IncrementalBackup stream into the context's lists and checks its status.
void read_backup_stream(grpc::ClientReader<backupserver::BackupResponse>& reader, grpc::ClientContext& client_context,
                        LettersContext& context, const std::string& email, const std::string& method,
                        const char* signature, bool log_letters) {
  backupserver::BackupResponse response;
  while (reader.Read(&response)) {
    if (response.has_total()) {
      TsLog(TsLogLvl::Info) << "Total messages to backup for user " << quote(email) << " is " << response.total()
                            << std::endl;
    } else if (response.has_letter()) {
      if (log_letters) TsLog(TsLogLvl::Debug1) << "Letter: " << response.letter().uidl() << std::endl;
      context.add_letter(response.letter());
    } else if (response.has_xindex_db()) {
      context.add_xindex_db(response.xindex_db());
    } else {
      client_context.TryCancel();
      reader.Finish();
      throw std::runtime_error("unknown response is received from " + method + " stream");
    }
  }
  const grpc::Status result = reader.Finish();
  if (!result.ok()) {
    TsLog(TsLogLvl::Error) << signature << ": for user " << quote(email) << " " << method
                           << " stream reading failed with code: " << static_cast<int>(result.error_code())
                           << ", message: " << result.error_message() << std::endl;
    throw std::runtime_error(method + " stream reading failed with code: " +
                             std::to_string(static_cast<int>(result.error_code())) +
                             ", message: " + result.error_message());
  }
}

}  // namespace

void check_token_and_email(const std::string& token, const std::string& email) {
  if (token.empty()) throw std::runtime_error("token is empty");
  if (email.empty()) throw std::runtime_error("email is empty");
}

LettersContext::LettersContext(std::shared_ptr<MailboxContext> mailbox_context)
    : mailbox_context(std::move(mailbox_context)) {}

Letters::Letters(std::shared_ptr<LettersContext> context, entities::Mailbox* status)
    : BaseEntity<LettersContext>(std::move(context)), status(status) {}

const std::string& Letters::user_email() const { return context->get_mailbox_context()->get_user_context()->get_email(); }

std::shared_ptr<Context> Letters::operation_context() const {
  return context->get_mailbox_context()->get_user_context()->get_context();
}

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
    serialize();
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Letters::full_backup()"
                           << ": Failed to backup letters due to: " << e.what() << std::endl;
    throw;
  }
}

void Letters::incremental_backup() {
  try {
    if (status->last_time != 0) {
      request_incremental_letters();
    } else {
      request_all_letters();
    }
    serialize();
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Letters::incremental_backup()"
                           << ": Failed to backup letters due to: " << e.what() << std::endl;
    throw;
  }
}

void Letters::full_restore() {
  try {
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

void Letters::serialize() {
  serialize_letters();
  serialize_xindex_db();
}

void Letters::deserialize() {
  deserialize_letters();
  if (operation_context()->get_restore_parameters().scenario != mailbox_extension_specified_folder) {
    deserialize_xindex_db();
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

  auto stub = backupserver::BackupMailbox::NewStub(operation->get_channel());
  CallContext client_context(*operation);
  auto reader = stub->FullBackup(&client_context, request);
  read_backup_stream(*reader, client_context, *context, email, "FullBackup",
                     "void vk_workmail::Letters::request_all_letters()", false);
}

void Letters::request_incremental_letters() {
  const auto operation = operation_context();
  const std::string& email = user_email();
  check_token_and_email(operation->get_token(), email);
  backupserver::IncrementalBackupRequest request;
  request.set_token(operation->get_token());
  request.set_email(email);
  request.set_start_ts(status->last_time);
  request.set_end_ts(operation->get_end_ts());
  request.set_notsendupdate(true);
  request.set_skipdeleted(true);
  request.set_sendpermanentlyremoved(false);

  auto stub = backupserver::BackupMailbox::NewStub(operation->get_channel());
  CallContext client_context(*operation);
  auto reader = stub->IncrementalBackup(&client_context, request);
  read_backup_stream(*reader, client_context, *context, email, "IncrementalBackup",
                     "void vk_workmail::Letters::request_incremental_letters()", true);
}

void Letters::serialize_letters() {
  const fs::path& directory = context->get_mailbox_context()->get_letters_directory();
  for (const auto& letter : context->get_letters()) {
    // The uidl comes from the service and names the letter's file: it must stay one file name.
    if (!modules_common::is_single_path_component(letter.uidl(), 0)) {
      TsLog(TsLogLvl::Error) << "void vk_workmail::Letters::serialize_letters()"
                             << ": Refused letter name " << quote(letter.uidl())
                             << ": it is not a single file name" << std::endl;
      throw std::runtime_error("cannot serialize a letter " + quote(letter.uidl()));
    }
    const fs::path file = directory / letter.uidl();
    std::ofstream stream(file.string(), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!stream.is_open()) {
      const int error = errno;
      TsLog(TsLogLvl::Error) << "void vk_workmail::Letters::serialize_letters()"
                             << ": Cannot create file: " << file << ", errno: " << std::strerror(error) << std::endl;
      throw std::runtime_error("cannot serialize a letter " + letter.uidl());
    }
    letter.SerializeToOstream(&stream);
    entities::Letter record;
    record.uidl = letter.uidl();
    record.folder_id = letter.fldid();
    status->letters.push_back(std::move(record));
  }
}

void Letters::serialize_xindex_db() {
  const fs::path& directory = context->get_mailbox_context()->get_xindex_db_directory();
  const std::string end_ts = std::to_string(context->get_end_ts());
  int counter = 0;
  for (const auto& db : context->get_xindex_dbs()) {
    const fs::path file = directory / (xindex_db_prefix + end_ts + "_" + std::to_string(counter) + ".bin");
    ++counter;
    std::ofstream stream(file.string(), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!stream.is_open()) {
      const int error = errno;
      TsLog(TsLogLvl::Error) << "void vk_workmail::Letters::serialize_xindex_db()"
                             << ": Cannot create file: " << file << ", errno: " << std::strerror(error) << std::endl;
      throw std::runtime_error("cannot serialize a xindex_db");
    }
    db.SerializeToOstream(&stream);
  }
}

void Letters::deserialize_letters() {
  const fs::path& directory = context->get_mailbox_context()->get_letters_directory();
  for (const auto& entry : fs::directory_iterator(directory)) {
    const fs::path& file = entry.path();
    std::ifstream stream(file.string(), std::ios::in | std::ios::binary);
    if (!stream.is_open()) {
      const int error = errno;
      TsLog(TsLogLvl::Error) << "void vk_workmail::Letters::deserialize_letters()"
                             << ": Failed to read file " << file << ", errno: " << std::strerror(error) << std::endl;
      throw std::runtime_error("failed to read file");
    }
    backupserver::Letter letter;
    letter.ParseFromIstream(&stream);
    TsLog(TsLogLvl::Debug2) << "Deserialize letter: " << file.filename() << std::endl;
    context->add_letter(letter);
  }
}

void Letters::deserialize_xindex_db() {
  const fs::path& directory = context->get_mailbox_context()->get_xindex_db_directory();
  if (!fs::exists(directory)) {
    TsLog(TsLogLvl::Warning) << "XindexDB folder not found: " << directory << std::endl;
    return;
  }
  std::set<fs::path> files;  // ascending name order
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!is_not_xindex_db_file(entry.path())) files.insert(entry.path());
  }
  for (const auto& file : files) {
    std::ifstream stream(file.string(), std::ios::in | std::ios::binary);
    if (!stream.is_open()) {
      const int error = errno;
      TsLog(TsLogLvl::Error) << "void vk_workmail::Letters::deserialize_xindex_db()"
                             << ": Failed to read file " << file << ", errno: " << std::strerror(error) << std::endl;
      throw std::runtime_error("failed to read file");
    }
    backupserver::XindexDB db;
    db.ParseFromIstream(&stream);
    TsLog(TsLogLvl::Debug2) << "Deserialize xindex_db: " << file.filename() << std::endl;
    context->add_xindex_db(db);
  }
}

void Letters::restore_all_letters(const std::string& email) {
  const auto operation = operation_context();
  check_token_and_email(operation->get_token(), email);
  if (context->get_letters().empty() && context->get_xindex_dbs().empty()) {
    TsLog(TsLogLvl::Warning) << "There are neither letters nor xindex_db for " << quote(email) << std::endl;
    return;
  }
  TsLog(TsLogLvl::Debug1) << "Try to restore letters for " << quote(email) << std::endl;

  auto stub = backupserver::BackupMailbox::NewStub(operation->get_channel());
  grpc::ClientContext client_context;
  std::shared_ptr<grpc::ClientReaderWriter<backupserver::RestoreMailboxRequest, backupserver::RestoreResponse>>
      stream(stub->RestoreMailbox(&client_context));

  // The writer sends every index database, then every letter, then closes its side; a broken stream
  // shows in the final status.
  std::thread writer([token = operation->get_token(), email, handler = this, stream] {
    for (const auto& db : handler->context->get_xindex_dbs()) {
      backupserver::RestoreMailboxRequest request;
      request.set_token(token);
      request.set_email(email);
      request.set_xindex_db(db.db());
      stream->Write(request);
    }
    for (const auto& letter : handler->context->get_letters()) {
      backupserver::RestoreMailboxRequest request;
      request.set_token(token);
      request.set_email(email);
      *request.mutable_letter() = letter;
      stream->Write(request);
    }
    stream->WritesDone();
  });
  {
    JoinOnExit join(writer);
    backupserver::RestoreResponse response;
    while (stream->Read(&response)) {
      TsLog(TsLogLvl::Debug1) << "restore mail for " << quote(email) << " result: " << quote(response.result())
                              << std::endl;
    }
  }
  const grpc::Status result = stream->Finish();
  if (!result.ok()) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::Letters::restore_all_letters(const string&)"
                           << ": RestoreMailboxRequest stream for email " << quote(email)
                           << " writing failed with code: " << static_cast<int>(result.error_code())
                           << ", message: " << result.error_message() << std::endl;
    throw std::runtime_error("RestoreMailbox streams failed");
  }
}

void Letters::restore_letters_to_folder(const std::string& email) {
  check_token_and_email(operation_context()->get_token(), email);
  const std::int64_t folder_id = context->get_folder_id();
  if (folder_id == 0) throw std::runtime_error("folder id for restore not set");
  for (const auto& letter : context->get_letters()) {
    restore_single_letter(email, letter, folder_id);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

void Letters::restore_single_letter(const std::string& email, const backupserver::Letter& letter,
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
    request.set_eml(letter.content());
    backupserver::RestoreResponse response;
    auto stub = backupserver::BackupMailbox::NewStub(operation->get_channel());
    grpc::ClientContext client_context;
    const grpc::Status result = stub->RestoreEml(&client_context, request, &response);
    if (!result.ok()) {
      TsLog(TsLogLvl::Error) << signature << ": RestoreEml " << quote(letter.uidl()) << " failed for user "
                             << quote(email) << ", error code: " << static_cast<int>(result.error_code())
                             << ", message: " << result.error_message() << std::endl;
      throw std::runtime_error("RestoreEml stream failed");
    }
    TsLog(TsLogLvl::Debug1) << "RestoreEml " << quote(letter.uidl()) << " to user " << quote(email)
                            << ". response: " << quote(response.result()) << std::endl;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << signature << ": exception: " << e.what() << std::endl;
    operation_context()->set_user_failed(true);
  }
}

}  // namespace vk_workmail
