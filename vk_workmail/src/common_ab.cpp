/*
 * Backs up and restores the common address book over gRPC streams, with one file per contact on
 * disk. A backup streams the contacts into the context, filtered by e-mail range and, where the
 * previous backup allows it, by time of change, and then writes them out. A restore reads the
 * files into the context and streams them to the service. The contact list in the context links
 * the two steps of either direction, so the step that fills it must run first. The steps report
 * failure by throwing, and the outcome is settled in common_backup and common_restore.
 */
#include "vk_workmail/common_ab.h"

#include <grpcpp/grpcpp.h>

#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "addressbook/common/common_ab.grpc.pb.h"
#include "restore_stream.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_safe_values.h"
#include "vk_workmail/call_context.h"
#include "vk_workmail/catalogue.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/handler_status.h"
#include "vk_workmail/message_file.h"

namespace vk_workmail {

namespace {

namespace common = commonaddressbooksbackup::v1;

// What a contact's file name adds to the e-mail.
const std::size_t contact_file_affixes = std::char_traits<char>::length(file_names::contact_file_prefix) +
                                         std::char_traits<char>::length(file_names::contact_file_suffix);

using RestoreStream = grpc::ClientReaderWriter<common::RestoreRequest, common::RestoreResponse>;

const char* const restore_signature = "void vk_workmail::CommonAddressBook::restore_common_address_book()";

// Removes what a failed backup left of the "contacts" directory: a restore would push it as the whole book.
void remove_contacts_directory(const boost::filesystem::path& directory) {
  // The error code keeps a failed removal from throwing while another error is being handled. A
  // directory that was never created counts as removed.
  boost::system::error_code error;
  boost::filesystem::remove_all(directory, error);
  if (error) {
    TsLog(TsLogLvl::Warning) << "void vk_workmail::{anonymous}::remove_contacts_directory(const "
                                "boost::filesystem::path&): Failed to remove the contacts directory "
                             << directory << " due to: " << error.message() << std::endl;
  }
}

// Whether the previous backup of the book, as recorded, holds every contact changed up to `start_ts`.
bool previous_backup_covers(const entities::CommonAddressBook& previous, std::int64_t start_ts) {
  // With start_ts 900, a last_time of 1000 covers the start, while 800 does not: changes made
  // between 800 and 900 would be in neither backup. A last_time of 0 is refused whatever start_ts
  // is.
  return previous.state == entities::success && previous.last_time != 0 && previous.last_time >= start_ts;
}

}  // namespace

// Tests a half-open range: the lower bound belongs to it, the upper one does not, and an empty
// bound leaves that side open. Ranges that share a bound therefore never overlap: "m" is outside
// ("a", "m") but inside ("m", ""). The comparison is case-sensitive, so "A@x" sorts before "a" and
// falls outside ("a", "m").
bool is_email_in_bounds(const std::string& email, const std::pair<std::string, std::string>& bounds) {
  const std::string& lower = bounds.first;
  const std::string& upper = bounds.second;
  if (lower.empty() && upper.empty()) return true;
  if (lower.empty()) return email.compare(upper) < 0;
  if (upper.empty()) return email.compare(lower) >= 0;
  return lower.compare(email) <= 0 && email.compare(upper) < 0;
}

// Anything that is not a regular file, or whose type cannot be read, is reported as not a contact
// file. For the rest, only the start of the name decides.
bool is_not_contact_file(const boost::filesystem::path& entry) {
  boost::system::error_code error;
  if (!boost::filesystem::is_regular_file(entry, error)) return true;
  // Searching backwards from position 0 can match only at the very beginning, so a prefix further
  // inside the name does not count.
  return entry.filename().string().rfind(file_names::contact_file_prefix, 0) != 0;
}

CommonAddressBookContext::CommonAddressBookContext(std::shared_ptr<Context> value)
    : context(std::move(value)) {}

CommonAddressBook::CommonAddressBook(std::shared_ptr<CommonAddressBookContext> value)
    : BaseEntity<CommonAddressBookContext>(std::move(value)) {}

// Both the wrapper and the operation context inside it must be set, since the backup and restore
// methods use them without testing again.
bool CommonAddressBook::is_context_complete() {
  return context && context->get_context();
}

// Runs one backup of the book and records how it ended. A failure of the attempt is logged and its
// files are removed; failing to save the record marks the user as failed.
void CommonAddressBook::common_backup() {
  const auto operation_context = context->get_context();
  // The record of this run starts from the previous one, so that a failure keeps the last success.
  entities::CommonAddressBook status;
  // The flag is a member read later by request_common_address_book, so it is reset here in case an
  // earlier run left it set.
  changed_only = false;
  if (operation_context->get_operation() == EOperation::incremental_backup) {
    // The load must come first because it fills the status that previous_backup_covers examines.
    // If it fails, the second test is not reached and the backup takes every contact.
    changed_only =
        load_common_address_book_status(status, operation_context->get_previous_meta_info_directory()) &&
        previous_backup_covers(status, operation_context->get_start_ts());
    if (!changed_only) {
      TsLog(TsLogLvl::Info) << "The previous backup of the common address book is not recorded as a success: "
                               "every contact is taken"
                            << std::endl;
    }
  }
  // The order inside the attempt matters: serialize writes only what the request has put into the
  // context. An exception from the request also keeps an incomplete list from being written.
  backup_attempt(
      status, *operation_context,
      [this] {
        request_common_address_book();
        serialize();
      },
      [&operation_context](const char* error) {
        TsLog(TsLogLvl::Warning) << "void vk_workmail::CommonAddressBook::common_backup()"
                                 << ": Failed to backup common address book due to: " << error << std::endl;
        remove_contacts_directory(file_names::contacts_directory(operation_context->get_serializing_path()));
      });
  const auto& directory = operation_context->get_meta_info_directory();
  // Without a directory the outcome can only be logged, and this alone does not fail the user. A
  // record that should have been written and was not does.
  if (directory.empty()) {
    TsLog(TsLogLvl::Warning) << "void vk_workmail::CommonAddressBook::common_backup()"
                             << ": Meta info directory not set: the outcome is not recorded" << std::endl;
  } else if (!save_common_address_book_status(status, directory)) {
    operation_context->set_user_failed(true);
  }
}

// Reads the Dump stream to its end and adds the wanted contacts to the context. It throws on
// missing credentials, on a response of unknown kind and on a failed stream; contacts added before
// that stay in the context.
void CommonAddressBook::request_common_address_book() {
  const auto operation_context = context->get_context();
  if (operation_context->get_token().empty()) throw std::runtime_error("token is empty");
  if (operation_context->get_domain().empty()) throw std::runtime_error("domain is empty");

  common::ListRequest request;
  request.set_token(operation_context->get_token());
  request.set_domain(operation_context->get_domain());
  // The call context is declared before the reader and so is destroyed after it, as gRPC requires
  // the context to outlive the call.
  CallContext client_context(*operation_context);
  auto stub = operation_context->get_stub<common::CommonBooks>();
  auto reader = stub->Dump(&client_context, request);

  // Set by every response, even one filtered out below, because it tells whether the stream has
  // delivered anything and not whether a contact was kept.
  bool received = false;
  common::DumpResponse response;
  while (reader->Read(&response)) {
    received = true;
    // Finish waits for the call to end, so the call is cancelled first; otherwise this could wait
    // on a service that is still sending.
    if (!response.has_contact()) {
      client_context.TryCancel();
      reader->Finish();
      throw std::runtime_error("unknown response received from CommonBooks::Dump stream");
    }
    const common::Contact& contact = response.contact();
    if (!is_email_in_bounds(contact.email(), operation_context->get_bounds())) {
      TsLog(TsLogLvl::Debug1) << "Contact does not belong to the bounds: " << quote(contact.email())
                              << std::endl;
      continue;
    }
    TsLog(TsLogLvl::Debug1) << "Contact belongs to the bounds: " << quote(contact.email()) << std::endl;
    // The comparison is strict because the previous backup must reach at least start_ts. With
    // start_ts 900, a contact updated at 900 is already covered and left out, while one updated at
    // 901 is taken.
    if (!changed_only || contact.updated_at() > operation_context->get_start_ts())
      context->add_contact(contact);
  }
  // Read returns false both at the normal end and on a broken stream; only the status from Finish
  // tells them apart.
  const grpc::Status status = reader->Finish();
  // NOT_FOUND stands for an empty book only when nothing at all came before it: after contacts it
  // means the stream broke off, and what followed would be lost.
  const bool empty_book = status.error_code() == grpc::StatusCode::NOT_FOUND && !received;
  if (!status.ok() && !empty_book) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::CommonAddressBook::request_common_address_book()"
                           << ": Dump stream writing failed " << failed_status_text(status) << std::endl;
    throw std::runtime_error("Dump stream failed");
  }
}

// Writes each contact of the context to its own file and throws at the first one that fails. Files
// written before that are left to the failure handler of common_backup. An empty book still gets
// its directory.
void CommonAddressBook::serialize() {
  const char* const signature = "virtual void vk_workmail::CommonAddressBook::serialize()";
  const char* const create_error = "cannot create common address book contact info file";
  const auto directory = file_names::contacts_directory(context->get_context()->get_serializing_path());
  // create_directories also returns false when the directory already exists. The backup then fails
  // instead of mixing its contacts with files that were there before.
  if (!boost::filesystem::create_directories(directory))
    throw std::runtime_error("cannot create contacts directory");
  for (const auto& contact : context->get_contacts()) {
    // The e-mail comes from the service and must stay one file name inside the directory.
    if (!ts_safe::is_single_path_component(contact.email(), contact_file_affixes)) {
      TsLog(TsLogLvl::Error) << signature << ": Cannot create a file for the contact "
                             << quote(contact.email()) << ": the e-mail is not a valid file name"
                             << std::endl;
      throw std::runtime_error(create_error);
    }
    const auto file = directory / file_names::contact_file_name(contact.email());
    const ts_status::Status written = message_file::write(contact, file);
    if (!written) {
      TsLog(TsLogLvl::Error) << signature << ": " << message_file::failure_words(written) << std::endl;
      // The step at which writing failed selects the text: failing to open the file is reported as
      // a creation error, and a later failure as a write error.
      throw std::runtime_error(written.failed_at(ts_status::Step::open)
                                   ? create_error
                                   : "cannot write common address book contact info file");
    }
  }
}

// Restores the book from the contacts directory. A missing directory means there is nothing to
// restore and does not fail the user, whereas an exception from either step does.
void CommonAddressBook::common_restore() {
  const auto directory = file_names::contacts_directory(context->get_context()->get_serializing_path());
  if (!boost::filesystem::exists(directory)) {
    TsLog(TsLogLvl::Info) << "Contacts directory not found" << std::endl;
    return;
  }
  // Reading finishes before sending starts, so an exception while reading the files means that no
  // contact is sent.
  try {
    deserialize();
    TsLog(TsLogLvl::Info) << "Try to restore " << context->get_contacts().size()
                          << " contacts for the common address book" << std::endl;
    restore_common_address_book();
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::CommonAddressBook::common_restore()"
                           << ": Failed to restore common address book due to: " << e.what() << std::endl;
    context->get_context()->set_user_failed(true);
  }
}

// Adds the contacts found on disk to those in the context. The order of a directory listing is
// unspecified, so the contacts may be sent in another order than they were saved in.
void CommonAddressBook::deserialize() {
  const auto directory = file_names::contacts_directory(context->get_context()->get_serializing_path());
  if (!boost::filesystem::is_directory(directory)) throw std::runtime_error("contacts is not directory");
  for (const auto& entry : boost::filesystem::directory_iterator(directory)) {
    if (is_not_contact_file(entry.path())) continue;
    common::Contact contact;
    message_file::read(contact, entry.path(), "virtual void vk_workmail::CommonAddressBook::deserialize()");
    context->add_contact(contact);
  }
}

// Sends the contacts of the context over one Restore stream and throws unless the stream ended
// well and took every one of them. The token is tested before the list, so an empty token is an
// error even with nothing to send.
void CommonAddressBook::restore_common_address_book() {
  const auto operation_context = context->get_context();
  if (operation_context->get_token().empty()) throw std::runtime_error("token is empty");
  if (context->get_contacts().empty()) {
    TsLog(TsLogLvl::Info) << "There are no contacts for the common address book" << std::endl;
    return;
  }
  CallContext client_context(*operation_context);
  auto stub = operation_context->get_stub<common::CommonBooks>();
  std::shared_ptr<RestoreStream> stream(stub->Restore(&client_context));
  // The writer sends every contact and stops at the first one that the stream refuses.
  const std::string& token = operation_context->get_token();
  // Counts the writes the stream accepted, for the error text below. If the third of five writes
  // is refused, it stays at 2.
  std::size_t written = 0;
  const auto outcome = restore_stream::exchange(
      stream, client_context,
      [&](RestoreStream& writer) {
        // One request serves all writes: the token is set once, and each contact replaces the one
        // before it.
        common::RestoreRequest request;
        request.set_token(token);
        for (const auto& contact : context->get_contacts()) {
          *request.mutable_contact() = contact;
          if (!writer.Write(request)) return false;
          ++written;
        }
        return true;
      },
      [](const common::RestoreResponse&) {});
  // The status is examined first because a broken stream usually leaves contacts unsent too, and
  // the status carries the reason.
  if (!outcome.status.ok()) {
    TsLog(TsLogLvl::Error) << restore_signature << ": Restore common address book stream"
                           << " writing failed " << failed_status_text(outcome.status) << std::endl;
    throw std::runtime_error("Restore common address book streams failed");
  }
  // A stream may end with an OK status before all contacts were accepted. Without this test such a
  // partial restore would pass for a complete one.
  if (!outcome.every_request_taken) {
    TsLog(TsLogLvl::Error) << restore_signature << ": Restore common address book stream took " << written
                           << " of " << context->get_contacts().size() << " contacts"
                           << (outcome.writer_error.empty() ? "" : ": " + outcome.writer_error) << std::endl;
    throw std::runtime_error("Restore common address book streams failed");
  }
}

}  // namespace vk_workmail
