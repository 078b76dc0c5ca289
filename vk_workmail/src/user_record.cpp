// The handler of the records that the service keeps once per user (user_record.h): its members, and the
// two kinds of record, the profile and the personal address book, each with its service, its file and
// its own texts.
#include "vk_workmail/user_record.h"

#include <grpcpp/grpcpp.h>

#include <boost/filesystem/operations.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "addressbook/personal/personal_ab.grpc.pb.h"
#include "profile/profile.grpc.pb.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/call_context.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/handler_status.h"
#include "vk_workmail/message_file.h"

namespace vk_workmail {

// What a kind of record gives the handler:
// - Service, DumpRequest, DumpResponse, RestoreRequest, RestoreResponse: the service and its messages;
// - record_of(const DumpResponse&), record_in(RestoreRequest&): the record in those messages;
// - file(user directory): the record's file;
// - prepare_restore(Record&, const Context&): what a restore changes in the record read back;
// - what: the record in the line of a skip mark that does not hold;
// - backup_failure_level, backup_signature, backup_failure: the line of a failed backup, before the error;
// - dump_failure(e-mail), send_failure(e-mail): the checks of DumpByUser and of RestoreByUser;
// - serialize_signature, create_error, write_error: a file that cannot be created or written;
// - not_found, empty, subject(e-mail, file): the lines of a missing and of an empty file (their words
//   before the subject, and the subject: the user or the file);
// - restore_signature, restore_failure: the line of a failed restore, before the quoted e-mail;
// - deserialize_signature, data_not_found, data_not_found_error: a file gone before it was read.
template <class Record>
struct UserRecordKind;

template <class Record, class Status>
bool UserRecordHandler<Record, Status>::is_context_complete() {
  const auto& context = this->context;
  return context && context->get_user_context() && context->get_user_context()->get_context();
}

template <class Record, class Status>
void UserRecordHandler<Record, Status>::common_backup() {
  using Kind = UserRecordKind<Record>;
  const auto user_context = this->context->get_user_context();
  Context& operation_context = *user_context->get_context();
  if (honour_skip_mark(*status, operation_context, Kind::what, user_context->get_email())) return;
  backup_attempt(
      *status, operation_context,
      [this] {
        request_record();
        serialize();
      },
      [](const char* error) {
        TsLog(Kind::backup_failure_level)
            << Kind::backup_signature << Kind::backup_failure << error << std::endl;
      });
}

template <class Record, class Status>
void UserRecordHandler<Record, Status>::request_record() {
  using Kind = UserRecordKind<Record>;
  const auto user_context = this->context->get_user_context();
  const auto operation_context = user_context->get_context();
  if (operation_context->get_token().empty()) throw std::runtime_error("token is empty");
  if (user_context->get_email().empty()) throw std::runtime_error("email is empty");

  typename Kind::DumpRequest request;
  request.set_token(operation_context->get_token());
  request.set_email(user_context->get_email());
  typename Kind::DumpResponse response;
  CallContext client_context(*operation_context);
  auto stub = operation_context->template get_stub<typename Kind::Service>();
  check_call(stub->DumpByUser(&client_context, request, &response),
             Kind::dump_failure(user_context->get_email()));
  this->context->set_record(Kind::record_of(response));
}

template <class Record, class Status>
void UserRecordHandler<Record, Status>::serialize() {
  using Kind = UserRecordKind<Record>;
  const auto file = Kind::file(this->context->get_user_context()->get_user_directory());
  const ts_status::Status written = message_file::write(this->context->get_record(), file);
  if (!written) {
    TsLog(TsLogLvl::Error) << Kind::serialize_signature << ": " << message_file::failure_words(written)
                           << std::endl;
    throw std::runtime_error(written.failed_at(ts_status::Step::open) ? Kind::create_error
                                                                      : Kind::write_error);
  }
}

template <class Record, class Status>
void UserRecordHandler<Record, Status>::common_restore() {
  using Kind = UserRecordKind<Record>;
  const auto user_context = this->context->get_user_context();
  const auto file = Kind::file(user_context->get_user_directory());
  if (!boost::filesystem::exists(file)) {
    TsLog(TsLogLvl::Debug1) << Kind::not_found << Kind::subject(user_context->get_email(), file) << std::endl;
    return;
  }
  if (message_file::holds_empty_message(file)) {
    TsLog(TsLogLvl::Debug1) << Kind::empty << Kind::subject(user_context->get_email(), file)
                            << " is empty: the backup found none, nothing is restored" << std::endl;
    return;
  }
  try {
    deserialize();
    restore_record();
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << Kind::restore_signature << Kind::restore_failure
                           << quote(user_context->get_email()) << " due to: " << e.what() << std::endl;
    user_context->get_context()->set_user_failed(true);
  }
}

template <class Record, class Status>
void UserRecordHandler<Record, Status>::deserialize() {
  using Kind = UserRecordKind<Record>;
  const auto user_context = this->context->get_user_context();
  const auto file = Kind::file(user_context->get_user_directory());
  if (!boost::filesystem::exists(file)) {
    TsLog(TsLogLvl::Error) << Kind::deserialize_signature << Kind::data_not_found << file << std::endl;
    throw std::invalid_argument(Kind::data_not_found_error);
  }
  Record record;
  message_file::read(record, file, Kind::deserialize_signature);
  Kind::prepare_restore(record, *user_context->get_context());
  this->context->set_record(record);
}

template <class Record, class Status>
void UserRecordHandler<Record, Status>::restore_record() {
  using Kind = UserRecordKind<Record>;
  const auto user_context = this->context->get_user_context();
  const auto operation_context = user_context->get_context();
  if (operation_context->get_token().empty()) throw std::runtime_error("token is empty");

  typename Kind::RestoreRequest request;
  request.set_token(operation_context->get_token());
  *Kind::record_in(request) = this->context->get_record();
  typename Kind::RestoreResponse response;
  CallContext client_context(*operation_context);
  auto stub = operation_context->template get_stub<typename Kind::Service>();
  check_call(stub->RestoreByUser(&client_context, request, &response),
             Kind::send_failure(user_context->get_email()));
}

template <>
struct UserRecordKind<userprofilebackup::v1::Profile> {
  using Record = userprofilebackup::v1::Profile;
  using Service = userprofilebackup::v1::Profiles;
  using DumpRequest = userprofilebackup::v1::DumpRequest;
  using DumpResponse = userprofilebackup::v1::DumpResponse;
  using RestoreRequest = userprofilebackup::v1::RestoreRequest;
  using RestoreResponse = userprofilebackup::v1::RestoreResponse;

  // The updated_at beside the profile is not stored.
  static const Record& record_of(const DumpResponse& response) { return response.profile(); }
  static Record* record_in(RestoreRequest& request) { return request.mutable_profile(); }
  static boost::filesystem::path file(const boost::filesystem::path& user_directory) {
    return file_names::profile_file(user_directory);
  }
  // The profile goes back with the e-mail it was stored with.
  static void prepare_restore(Record&, const Context&) {}

  static constexpr const char* what = "profile";
  static constexpr TsLogLvl::Level backup_failure_level = TsLogLvl::Error;
  static constexpr const char* backup_signature = "void vk_workmail::Profile::common_backup()";
  static constexpr const char* backup_failure = ": Failed to backup profile due to: ";
  static CallFailure dump_failure(const std::string& email) {
    return {"void vk_workmail::Profile::request_profile()",
            ": for user " + quote(email) + " DumpByUser rpc reading failed ", "DumpByUser rpc failed"};
  }
  static CallFailure send_failure(const std::string& email) {
    return {"void vk_workmail::Profile::restore_profile()",
            ": RestoreByUser rpc reading failed for user " + quote(email), "RestoreByUser rpc failed",
            error_code_words};
  }
  static constexpr const char* serialize_signature = "virtual void vk_workmail::Profile::serialize()";
  static constexpr const char* create_error = "cannot create profile info file";
  static constexpr const char* write_error = "cannot write profile info file";
  static constexpr const char* not_found = "User profile not found for ";
  static constexpr const char* empty = "User profile of ";
  static std::string subject(const std::string& email, const boost::filesystem::path&) {
    return quote(email);
  }
  static constexpr const char* restore_signature = "void vk_workmail::Profile::common_restore()";
  static constexpr const char* restore_failure = ": Failed to restore profile for user ";
  static constexpr const char* deserialize_signature = "virtual void vk_workmail::Profile::deserialize()";
  static constexpr const char* data_not_found = ": Profile data is not found ";
  static constexpr const char* data_not_found_error = "profile data is not found";
};

template <>
struct UserRecordKind<personaladdressbooksbackup::v1::Book> {
  using Record = personaladdressbooksbackup::v1::Book;
  using Service = personaladdressbooksbackup::v1::PersonalBooks;
  using DumpRequest = personaladdressbooksbackup::v1::DumpRequest;
  using DumpResponse = personaladdressbooksbackup::v1::DumpResponse;
  using RestoreRequest = personaladdressbooksbackup::v1::RestoreRequest;
  using RestoreResponse = personaladdressbooksbackup::v1::RestoreResponse;

  static const Record& record_of(const DumpResponse& response) { return response.book(); }
  static Record* record_in(RestoreRequest& request) { return request.mutable_book(); }
  static boost::filesystem::path file(const boost::filesystem::path& user_directory) {
    return file_names::personal_book_file(user_directory);
  }
  // A restore to another user makes that user the owner; else the book keeps its stored owner.
  static void prepare_restore(Record& book, const Context& context) {
    const std::string& another_user = context.get_restore_parameters().another_user_email;
    if (!another_user.empty()) book.set_email(another_user);
  }

  static constexpr const char* what = "address book";
  static constexpr TsLogLvl::Level backup_failure_level = TsLogLvl::Warning;
  static constexpr const char* backup_signature = "void vk_workmail::AddressBook::common_backup()";
  static constexpr const char* backup_failure = ": Failed to backup address book due to: ";
  static CallFailure dump_failure(const std::string& email) {
    return {"void vk_workmail::AddressBook::request_address_book()",
            ": personal address book for user " + quote(email) + " DumpByUser rpc reading failed ",
            "personal address book DumpByUser rpc failed"};
  }
  static CallFailure send_failure(const std::string& email) {
    return {"void vk_workmail::AddressBook::restore_address_book()",
            ": personal address book for user " + quote(email) + " RestoreByUser rpc reading failed ",
            "personal address book RestoreByUser rpc failed"};
  }
  static constexpr const char* serialize_signature = "virtual void vk_workmail::AddressBook::serialize()";
  static constexpr const char* create_error = "cannot create address book info file";
  static constexpr const char* write_error = "cannot write address book info file";
  static constexpr const char* not_found = "Address book not found ";
  static constexpr const char* empty = "Address book ";
  // The lines of a missing or empty book name its file, as the log prints paths.
  static std::string subject(const std::string&, const boost::filesystem::path& file) {
    std::ostringstream text;
    text << file;
    return text.str();
  }
  static constexpr const char* restore_signature = "void vk_workmail::AddressBook::common_restore()";
  static constexpr const char* restore_failure = ": Failed to restore address book for user ";
  static constexpr const char* deserialize_signature = "virtual void vk_workmail::AddressBook::deserialize()";
  static constexpr const char* data_not_found = ": Address book is not found ";
  static constexpr const char* data_not_found_error = "address book is not found";
};

template class UserRecordHandler<userprofilebackup::v1::Profile, entities::Profile>;
template class UserRecordHandler<personaladdressbooksbackup::v1::Book, entities::AddressBook>;

}  // namespace vk_workmail
