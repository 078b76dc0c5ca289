/*
 * Stores the constructor arguments by moving them into the members; mailbox and calendars contexts
 * share ownership of their user context, which in turn shares the domain-wide Context, so the
 * parents outlive their children.
 */
#include <utility>

#include "vk_workmail/calendars_context.h"
#include "vk_workmail/mailbox_context.h"
#include "vk_workmail/user_context.h"

namespace vk_workmail {

UserContext::UserContext(std::shared_ptr<Context> context) : context(std::move(context)) {}

UserContext::UserContext(std::shared_ptr<Context> context, backupserver::User user)
    : context(std::move(context)), user(std::move(user)) {}

MailboxContext::MailboxContext(std::shared_ptr<UserContext> user_context)
    : user_context(std::move(user_context)) {}

CalendarsContext::CalendarsContext(std::shared_ptr<UserContext> user_context)
    : user_context(std::move(user_context)) {}

}  // namespace vk_workmail
