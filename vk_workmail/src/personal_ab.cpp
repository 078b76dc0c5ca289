/*
 * Saves a user's personal address book from the service to one file in the user's directory, and
 * sends it back on restore. Backup fetches the book into AddressBookContext and then writes it
 * out; restore reads the file into the same context and then sends it. The book in the context is
 * the only hand-over between the two steps, so their order matters in both directions. A restore
 * failure is logged and marks the user as failed instead of reaching the caller.
 */
#include "vk_workmail/personal_ab.h"

#include <grpcpp/grpcpp.h>

#include <boost/filesystem/operations.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "addressbook/personal/personal_ab.grpc.pb.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/call_context.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/handler_status.h"
#include "vk_workmail/message_file.h"

namespace vk_workmail {

AddressBookContext::AddressBookContext(std::shared_ptr<UserContext> value) : user_context(std::move(value)) {}

// The status record stays the caller's: it is held by raw pointer and has to live as long as a
// backup may use it.
AddressBook::AddressBook(std::shared_ptr<AddressBookContext> value, entities::AddressBook* status_record)
    : BaseEntity<AddressBookContext>(std::move(value)), status(status_record) {}

// The other methods dereference this whole chain unchecked, so it must hold before any of them is
// called.
bool AddressBook::is_context_complete() {
  return context && context->get_user_context() && context->get_user_context()->get_context();
}

void AddressBook::common_backup() {
  Context& operation_context = *context->get_user_context()->get_context();
  // A true result ends the backup here, before a request is sent or a file is written.
  if (honour_skip_mark(*status, operation_context, "address book", context->get_user_context()->get_email()))
    return;
  backup_attempt(
      *status, operation_context,
      [this] {
        // The request must come first, because serialize writes whatever book the context holds.
        request_address_book();
        serialize();
      },
      [](const char* error) {
        TsLog(TsLogLvl::Warning) << "void vk_workmail::AddressBook::common_backup()"
                                 << ": Failed to backup address book due to: " << error << std::endl;
      });
}

// Asks for the user's own book, whatever other address the restore parameters name. An empty token
// or email is refused before the call is set up.
void AddressBook::request_address_book() {
  const auto user_context = context->get_user_context();
  const auto operation_context = user_context->get_context();
  if (operation_context->get_token().empty()) throw std::runtime_error("token is empty");
  if (user_context->get_email().empty()) throw std::runtime_error("email is empty");

  personaladdressbooksbackup::v1::DumpRequest request;
  request.set_token(operation_context->get_token());
  request.set_email(user_context->get_email());
  personaladdressbooksbackup::v1::DumpResponse response;
  CallContext client_context(*operation_context);
  auto stub = personaladdressbooksbackup::v1::PersonalBooks::NewStub(operation_context->get_channel());
  check_call(stub->DumpByUser(&client_context, request, &response),
             {"void vk_workmail::AddressBook::request_address_book()",
              ": personal address book for user " + quote(user_context->get_email()) +
                  " DumpByUser rpc reading failed ",
              "personal address book DumpByUser rpc failed"});
  // Placed after the status check, so the response is taken over only once the call's result has
  // been examined.
  context->set_book(response.book());
}

void AddressBook::serialize() {
  const auto file = file_names::personal_book_file(context->get_user_context()->get_user_directory());
  const message_file::WriteStatus written = message_file::write(context->get_book(), file);
  // A failed write leaves by exception, so the work step cannot end normally without its file.
  if (!written) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::AddressBook::serialize()"
                           << ": " << written.describe(file) << std::endl;
    throw std::runtime_error(written.created() ? "cannot write address book info file"
                                               : "cannot create address book info file");
  }
}

void AddressBook::common_restore() {
  const auto user_context = context->get_user_context();
  const auto path = file_names::personal_book_file(user_context->get_user_directory());
  // No file means that there is nothing to restore, which is not counted as a failure.
  if (!boost::filesystem::exists(path)) {
    TsLog(TsLogLvl::Debug1) << "Address book not found " << path << std::endl;
    return;
  }
  // A protobuf message with no fields set serializes to zero bytes, so an empty file stands for an
  // empty book. Sending it would ask the service to restore a book with nothing in it. If the size
  // cannot be read, the check gives false and deserialize reports the problem.
  if (message_file::holds_empty_message(path)) {
    TsLog(TsLogLvl::Debug1) << "Address book " << path
                            << " is empty: the backup found none, nothing is restored" << std::endl;
    return;
  }
  try {
    deserialize();
    restore_address_book();
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::AddressBook::common_restore()"
                           << ": Failed to restore address book for user " << quote(user_context->get_email())
                           << " due to: " << e.what() << std::endl;
    user_context->get_context()->set_user_failed(true);
  }
}

void AddressBook::deserialize() {
  const char* const signature = "virtual void vk_workmail::AddressBook::deserialize()";
  const auto user_context = context->get_user_context();
  const auto path = file_names::personal_book_file(user_context->get_user_directory());
  // Here a missing file is an error, unlike in common_restore, which has already returned in that
  // case. The check still matters if the file disappears in between.
  if (!boost::filesystem::exists(path)) {
    TsLog(TsLogLvl::Error) << signature << ": Address book is not found " << path << std::endl;
    throw std::invalid_argument("address book is not found");
  }
  personaladdressbooksbackup::v1::Book book;
  // Logs and throws on a read or parse failure, so the context never receives a partly read book.
  message_file::read(book, path, signature);
  const std::string& another_user = user_context->get_context()->get_restore_parameters().another_user_email;
  // The restore request has no email field set beside the book, so the address inside the book is
  // what names the user. Without another address the one from the backup stays.
  if (!another_user.empty()) book.set_email(another_user);
  context->set_book(book);
}

// Sends the book that deserialize left in the context. Only the token is checked here, as the
// address travels within the book.
void AddressBook::restore_address_book() {
  const auto user_context = context->get_user_context();
  const auto operation_context = user_context->get_context();
  if (operation_context->get_token().empty()) throw std::runtime_error("token is empty");

  personaladdressbooksbackup::v1::RestoreRequest request;
  request.set_token(operation_context->get_token());
  *request.mutable_book() = context->get_book();
  personaladdressbooksbackup::v1::RestoreResponse response;
  CallContext client_context(*operation_context);
  auto stub = personaladdressbooksbackup::v1::PersonalBooks::NewStub(operation_context->get_channel());
  // Nothing is read from the response: the status of the call alone decides the outcome.
  check_call(stub->RestoreByUser(&client_context, request, &response),
             {"void vk_workmail::AddressBook::restore_address_book()",
              ": personal address book for user " + quote(user_context->get_email()) +
                  " RestoreByUser rpc reading failed ",
              "personal address book RestoreByUser rpc failed"});
}

}  // namespace vk_workmail
