/*
 * Backs up or restores one user by running four handlers in turn, for the mailbox, profile,
 * calendars and address book, each of which gets a pointer to its own part of the shared status. A
 * backup first creates the user's directory and writes the user record, then runs the handlers and
 * saves the status last. A restore reads the record back and loads the saved status before its
 * handlers run. A standard exception from any of these steps ends the operation there; it is
 * logged and marks the user as failed in the operation's context instead of reaching the caller.
 */
#include "vk_workmail/user.h"

#include <boost/filesystem/operations.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_safe_values.h"
#include "vk_workmail/calendars.h"
#include "vk_workmail/catalogue.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/mailbox.h"
#include "vk_workmail/message_file.h"
#include "vk_workmail/personal_ab.h"
#include "vk_workmail/profile.h"
#include "vk_workmail/spare_nodes.h"

namespace vk_workmail {

namespace {

// Makes the handler's context from the user context, runs the handler and lets it live until the
// user operation ends (the caller keeps the returned handler).
template <class Handler, class HandlerContext, class Status>
std::shared_ptr<Handler> run_handler(const std::shared_ptr<UserContext>& user_context, Status* status) {
  // The handler keeps a pointer into the status of the User, which must therefore outlive it; the
  // callers hold handlers in locals, so it does.
  auto handler = std::make_shared<Handler>(std::make_shared<HandlerContext>(user_context), status);
  handler->execute();
  return handler;
}

}  // namespace

User::User(std::shared_ptr<UserContext> value) : BaseEntity<UserContext>(std::move(value)) {}

User::~User() {
  spare_nodes::give_back(status.mailbox.letters);
}

bool User::is_context_complete() {
  // Both levels are needed: the operations use context->get_context() even in their catch blocks,
  // where a null would not be caught.
  return context && context->get_context();
}

void User::set_changed_entities(const ChangedEntities& flags) {
  // A flag that is set leaves the state as it was; only a cleared one overwrites it.
  if (!flags.profile) status.profile.state = entities::skip;
  if (!flags.address_book) status.address_book.state = entities::skip;
  if (!flags.mailbox) status.mailbox.state = entities::skip;
  // Unchanged calendars get not_found where the other three get skip, so code that looks for
  // unchanged parts cannot test for skip alone.
  if (!flags.calendars) status.calendars.state = entities::not_found;
}

void User::backup_entities_and_save() {
  const auto operation_context = context->get_context();
  // Taken once, so start_time and last_time of a finished backup are equal.
  const std::int64_t end_ts = operation_context->get_end_ts();
  status.real_name = context->get_user().realname();
  status.shared = context->get_user().shared();
  status.start_time = end_ts;
  // Must precede the handlers: it creates the user's directory and puts it into the context, where
  // the handlers of the user's records look for the place of their files.
  serialize();
  const auto mailbox = run_handler<Mailbox, MailboxContext>(context, &status.mailbox);
  const auto profile = run_handler<Profile, ProfileContext>(context, &status.profile);
  const auto calendars = run_handler<Calendars, CalendarsContext>(context, &status.calendars);
  const auto address_book = run_handler<AddressBook, AddressBookContext>(context, &status.address_book);
  // Reached only if no handler threw. Otherwise the status keeps its former state and is not
  // saved.
  status.state = entities::success;
  status.last_time = end_ts;
  // An incremental backup starts from a loaded status, which may still carry the text of an
  // earlier error.
  status.error_message.clear();
  if (!save_user_info(status, operation_context->get_meta_info_directory()))
    throw std::runtime_error("can,t save user info");
}

void User::full_backup() {
  try {
    const backupserver::User& user = context->get_user();
    TsLog(TsLogLvl::Info) << "Backup user (email): " << quote(user.email()) << std::endl;
    status.email = user.email();
    backup_entities_and_save();
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Warning) << "virtual void vk_workmail::User::full_backup()"
                             << ": Failed to backup user due to: " << e.what() << std::endl;
    // The method returns nothing, so this flag is how the caller learns that the user's backup
    // failed.
    context->get_context()->set_user_failed(true);
  }
}

void User::incremental_backup() {
  try {
    const backupserver::User& user = context->get_user();
    TsLog(TsLogLvl::Info) << "Backup user (email): " << quote(user.email()) << std::endl;
    status.email = user.email();
    // Unlike a full backup, this one starts from the status of the previous backup. The call gets
    // the user's e-mail only through status, so it is set first; the names and times are
    // overwritten afterwards.
    load_user_info(status, context->get_context()->get_previous_meta_info_directory());
    backup_entities_and_save();
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Warning) << "virtual void vk_workmail::User::incremental_backup()"
                             << ": Failed to incremental backup user due to: " << e.what() << std::endl;
    // A user missing from an incremental backup is as incomplete a backup as in a full one.
    context->get_context()->set_user_failed(true);
  }
}

void User::common_restore() {
  try {
    // Replaces the user in the context, so the e-mail is asked for only after it.
    deserialize();
    const std::string& email = context->get_email();
    TsLog(TsLogLvl::Info) << "Restore user (email): " << quote(email) << std::endl;
    status.email = email;
    load_user_info(status, context->get_context()->get_previous_meta_info_directory());
    // An exception that leaves a handler skips those after it. The mailbox comes last here, though
    // first in a backup, so any such failure before it leaves the letters unrestored.
    const auto profile = run_handler<Profile, ProfileContext>(context, &status.profile);
    const auto address_book = run_handler<AddressBook, AddressBookContext>(context, &status.address_book);
    const auto calendars = run_handler<Calendars, CalendarsContext>(context, &status.calendars);
    const auto mailbox = run_handler<Mailbox, MailboxContext>(context, &status.mailbox);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::User::common_restore()"
                           << ": Failed to restore user due to: " << e.what() << std::endl;
    context->get_context()->set_user_failed(true);
  }
}

void User::serialize() {
  const std::string& email = context->get_email();
  const boost::filesystem::path directory =
      file_names::user_directory(context->get_context()->get_serializing_path(), email);
  // Set before the check below, but a failed check throws before any handler runs.
  // create_directories returns false for a directory that already exists, so backing up the same
  // user twice into one serializing path fails too.
  context->set_user_directory(directory);
  // An e-mail that is not one file name would place the user outside the users directory.
  if (!ts_safe::is_single_path_component(email) || !boost::filesystem::create_directories(directory))
    throw std::runtime_error("cannot create user directory " + directory.string());
  const boost::filesystem::path file = file_names::user_record_file(directory);
  const ts_status::Status written = message_file::write(context->get_user(), file);
  if (!written) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::User::serialize()"
                           << ": " << message_file::failure_words(written) << std::endl;
    // The cause goes to the log above; the exception, whose text full_backup or incremental_backup
    // logs, tells only whether opening or a later step failed.
    throw std::runtime_error(written.failed_at(ts_status::Step::open) ? "cannot create user data file"
                                                                      : "cannot write user data file");
  }
}

void User::deserialize() {
  // Nothing in a restore sets this directory here, so the context must arrive with it.
  const boost::filesystem::path& directory = context->get_user_directory();
  if (!boost::filesystem::exists(directory)) throw std::invalid_argument("user path directory doesn't exist");
  const boost::filesystem::path path = file_names::user_record_file(directory);
  if (!boost::filesystem::exists(path)) throw std::invalid_argument("user data is not found");
  // Read into a local first: if the read throws, the context keeps the user it had.
  backupserver::User user;
  message_file::read(user, path, "virtual void vk_workmail::User::deserialize()");
  context->set_user(std::move(user));
}

}  // namespace vk_workmail
