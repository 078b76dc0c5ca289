/*
 * Moves a user's profile between the service and one file in the user's directory. Each direction
 * has two steps that meet in ProfileContext: a backup requests the profile and writes it to disk,
 * a restore reads it from disk and sends it. Running a second step without its first would work on
 * whatever profile the context happens to hold. Missing and empty files end a restore quietly,
 * while other restore errors are logged and recorded as a failure of the user.
 */
#include "vk_workmail/profile.h"

#include <grpcpp/grpcpp.h>

#include <boost/filesystem/operations.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "profile/profile.grpc.pb.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/call_context.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/handler_status.h"
#include "vk_workmail/message_file.h"

namespace vk_workmail {

ProfileContext::ProfileContext(std::shared_ptr<UserContext> value) : user_context(std::move(value)) {}

// Keeps a plain pointer to the caller's status record, which therefore must not be destroyed
// before the backup is done.
Profile::Profile(std::shared_ptr<ProfileContext> value, entities::Profile* status_record)
    : BaseEntity<ProfileContext>(std::move(value)), status(status_record) {}

// Tests the links from left to right and stops at the first null one. The remaining methods rely
// on a true result, since they use the user and operation contexts without testing them.
bool Profile::is_context_complete() {
  return context && context->get_user_context() && context->get_user_context()->get_context();
}

void Profile::common_backup() {
  Context& operation_context = *context->get_user_context()->get_context();
  // If this returns true, nothing is requested and any profile file from before is left as it is.
  if (honour_skip_mark(*status, operation_context, "profile", context->get_user_context()->get_email()))
    return;
  backup_attempt(
      *status, operation_context,
      [this] {
        // Fills the context that serialize reads, so the two calls cannot change places.
        request_profile();
        serialize();
      },
      [](const char* error) {
        TsLog(TsLogLvl::Error) << "void vk_workmail::Profile::common_backup()"
                               << ": Failed to backup profile due to: " << error << std::endl;
      });
}

// Fetches the profile in a single call rather than a stream. Token and email are checked first, so
// an incomplete context fails with a clear message and not with an error from the service.
void Profile::request_profile() {
  const auto user_context = context->get_user_context();
  const auto operation_context = user_context->get_context();
  if (operation_context->get_token().empty()) throw std::runtime_error("token is empty");
  if (user_context->get_email().empty()) throw std::runtime_error("email is empty");

  userprofilebackup::v1::DumpRequest request;
  request.set_token(operation_context->get_token());
  request.set_email(user_context->get_email());
  userprofilebackup::v1::DumpResponse response;
  CallContext client_context(*operation_context);
  auto stub = userprofilebackup::v1::Profiles::NewStub(operation_context->get_channel());
  check_call(stub->DumpByUser(&client_context, request, &response),
             {"void vk_workmail::Profile::request_profile()",
              ": for user " + quote(user_context->get_email()) + " DumpByUser rpc reading failed ",
              "DumpByUser rpc failed"});
  // Replaces the profile in the context, from where serialize takes it.
  context->set_profile(response.profile());
}

void Profile::serialize() {
  const auto file = file_names::profile_file(context->get_user_context()->get_user_directory());
  const message_file::WriteStatus written = message_file::write(context->get_profile(), file);
  // The exception carries a write failure out of the work step; logging alone would let the step
  // end as if the profile had been saved.
  if (!written) {
    TsLog(TsLogLvl::Error) << "virtual void vk_workmail::Profile::serialize()"
                           << ": " << written.describe(file) << std::endl;
    throw std::runtime_error(written.created() ? "cannot write profile info file"
                                               : "cannot create profile info file");
  }
}

void Profile::common_restore() {
  const auto user_context = context->get_user_context();
  const auto path = file_names::profile_file(user_context->get_user_directory());
  // A user whose backup holds no profile file is skipped without being marked as failed.
  if (!boost::filesystem::exists(path)) {
    TsLog(TsLogLvl::Debug1) << "User profile not found for " << quote(user_context->get_email()) << std::endl;
    return;
  }
  // Zero bytes are the serialized form of a message without set fields, so this file holds no
  // profile data. It is told apart from a damaged file, which goes on to deserialize and fails
  // there.
  if (message_file::holds_empty_message(path)) {
    TsLog(TsLogLvl::Debug1) << "User profile of " << quote(user_context->get_email())
                            << " is empty: the backup found none, nothing is restored" << std::endl;
    return;
  }
  try {
    // Both steps share one try block: if reading fails, nothing is sent.
    deserialize();
    restore_profile();
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::Profile::common_restore()"
                           << ": Failed to restore profile for user " << quote(user_context->get_email())
                           << " due to: " << e.what() << std::endl;
    // Errors are not passed on, so this mark is the only sign of the failure that the caller can
    // act on.
    user_context->get_context()->set_user_failed(true);
  }
}

// Reads the same file that serialize writes. A missing file throws here, although common_restore
// treats it as nothing to do, because this step promises a profile in the context.
void Profile::deserialize() {
  const char* const signature = "virtual void vk_workmail::Profile::deserialize()";
  const auto path = file_names::profile_file(context->get_user_context()->get_user_directory());
  if (!boost::filesystem::exists(path)) {
    TsLog(TsLogLvl::Error) << signature << ": Profile data is not found " << path << std::endl;
    throw std::invalid_argument("profile data is not found");
  }
  userprofilebackup::v1::Profile profile;
  // Parses into a local message first. As read throws on any failure, set_profile is reached only
  // with a fully parsed profile.
  message_file::read(profile, path, signature);
  context->set_profile(profile);
}

// Expects deserialize to have filled the context. The request gets the token and a copy of that
// profile, and no separate email.
void Profile::restore_profile() {
  const auto user_context = context->get_user_context();
  const auto operation_context = user_context->get_context();
  if (operation_context->get_token().empty()) throw std::runtime_error("token is empty");

  userprofilebackup::v1::RestoreRequest request;
  request.set_token(operation_context->get_token());
  *request.mutable_profile() = context->get_profile();
  userprofilebackup::v1::RestoreResponse response;
  CallContext client_context(*operation_context);
  auto stub = userprofilebackup::v1::Profiles::NewStub(operation_context->get_channel());
  // The response brings nothing that is used later; success is judged by the call status.
  check_call(stub->RestoreByUser(&client_context, request, &response),
             {"void vk_workmail::Profile::restore_profile()",
              ": RestoreByUser rpc reading failed for user " + quote(user_context->get_email()),
              "RestoreByUser rpc failed", error_code_words});
}

}  // namespace vk_workmail
