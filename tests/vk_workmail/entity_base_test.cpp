// The entity handlers' base: the dispatch to the operation the context names, and the chain of contexts.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vk_workmail/base_entity.h"
#include "vk_workmail/calendars_context.h"
#include "vk_workmail/mailbox_context.h"
#include "vk_workmail/user_context.h"

namespace {

using vk_workmail::Context;
using vk_workmail::EOperation;
using vk_workmail::MailboxContext;
using vk_workmail::UserContext;

// Records which operation the dispatch chose.
template <class Ctx>
class RecordingEntity : public vk_workmail::BaseEntity<Ctx> {
 public:
  // Moves the by-value pointer on, so the test's own copy and the base share one context.
  explicit RecordingEntity(std::shared_ptr<Ctx> context) : vk_workmail::BaseEntity<Ctx>(std::move(context)) {}
  void full_backup() override { calls.push_back("full_backup"); }
  void full_restore() override { calls.push_back("full_restore"); }
  void incremental_backup() override { calls.push_back("incremental_backup"); }
  void granular_restore() override { calls.push_back("granular_restore"); }
  // The overload of complete is picked at compile time from Ctx, so one template serves handlers
  // at different depths of the chain. The this-> is required because context is a member of a
  // dependent base.
  bool is_context_complete() override { return complete(this->context); }
  // Recorded as well, so an execute that also serialized would break the exact comparisons of
  // calls.
  void serialize() override { calls.push_back("serialize"); }
  void deserialize() override { calls.push_back("deserialize"); }

  // Names in the order the operations ran; empty as long as execute has thrown before reaching
  // one.
  std::vector<std::string> calls;

 private:
  // The root has no parent to check, so a non-null pointer is enough.
  static bool complete(const std::shared_ptr<Context>& context) { return context != nullptr; }
  static bool complete(const std::shared_ptr<UserContext>& context) {
    return context && context->get_context();
  }
  // Goes up one level at a time: mailbox, then its user, then the user's Context. The && stops at
  // the first null, so a missing link is never dereferenced.
  static bool complete(const std::shared_ptr<MailboxContext>& context) {
    return context && complete(context->get_user_context());
  }
};

// Takes an int rather than EOperation so that tests can also store values such as 5 that the
// dispatch must refuse.
std::shared_ptr<Context> make_context(int operation) {
  auto context = std::make_shared<Context>(vk_workmail::ConnectionSettings{});
  context->set_operation(static_cast<EOperation>(operation));
  return context;
}

struct DispatchCase {
  int operation;
  const char* called;
};

class EntityDispatch : public ::testing::TestWithParam<DispatchCase> {};

// Comparing with a one-element vector shows both that the named operation ran and that no other
// did.
TEST_P(EntityDispatch, RunsTheOperationTheContextNames) {
  // Over the Context itself, as the domain does, and at the end of a mailbox chain.
  RecordingEntity<Context> domain(make_context(GetParam().operation));
  domain.execute();
  EXPECT_EQ(domain.calls, std::vector<std::string>{GetParam().called});

  // The operation is set on the root Context only, so the mailbox handler has to reach it through
  // the user context.
  auto user = std::make_shared<UserContext>(make_context(GetParam().operation));
  RecordingEntity<MailboxContext> mailbox(std::make_shared<MailboxContext>(user));
  mailbox.execute();
  EXPECT_EQ(mailbox.calls, std::vector<std::string>{GetParam().called});
}

INSTANTIATE_TEST_SUITE_P(Operations, EntityDispatch,
                         ::testing::Values(DispatchCase{1, "full_backup"}, DispatchCase{2, "full_restore"},
                                           DispatchCase{3, "incremental_backup"},
                                           DispatchCase{4, "granular_restore"}));

// The values lie just outside 1 to 4 on both sides, plus a negative one. The message has to carry
// the number, and no operation may have run before the throw.
TEST(EntityDispatch, InvalidOperationNamesItsValue) {
  for (const auto& [operation, text] : std::vector<std::pair<int, std::string>>{
           {0, "invalid operation: 0"}, {5, "invalid operation: 5"}, {-1, "invalid operation: -1"}}) {
    RecordingEntity<Context> entity(make_context(operation));
    try {
      entity.execute();
      // Records the failure without leaving the loop, so the remaining values are still tried.
      ADD_FAILURE() << "operation " << operation << " ran";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
    EXPECT_TRUE(entity.calls.empty());
  }
}

// Each chain is cut one level higher: no mailbox, no user, no root Context. Building them over
// null has to succeed, as the refusal is expected from execute. Its type, std::invalid_argument,
// is not a std::runtime_error, which keeps it apart from an unknown operation.
TEST(EntityDispatch, IncompleteChainRunsNothing) {
  const std::vector<std::shared_ptr<MailboxContext>> chains = {
      nullptr,
      std::make_shared<MailboxContext>(nullptr),
      std::make_shared<MailboxContext>(std::make_shared<UserContext>(nullptr)),
  };
  for (std::size_t i = 0; i < chains.size(); ++i) {
    RecordingEntity<MailboxContext> entity(chains[i]);
    try {
      entity.execute();
      ADD_FAILURE() << "chain " << i << " ran";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "the context is incomplete") << "chain " << i;
    }
    EXPECT_TRUE(entity.calls.empty()) << "chain " << i;
  }
}

TEST(EntityDispatch, ReadsTheOperationAfreshOnEveryCall) {
  auto context = make_context(vk_workmail::full_backup);
  RecordingEntity<Context> entity(context);
  entity.execute();
  // The entity shares this context. Had it kept the operation from its construction, calls would
  // hold full_backup twice.
  context->set_operation(vk_workmail::granular_restore);
  entity.execute();
  EXPECT_EQ(entity.calls, (std::vector<std::string>{"full_backup", "granular_restore"}));
}

TEST(EntityContexts, ChildContextsReadThroughTheChain) {
  auto context = make_context(vk_workmail::incremental_backup);
  context->set_end_ts(1700000000);
  backupserver::User record;
  record.set_email("a@d");
  record.set_realname("A");
  auto user = std::make_shared<UserContext>(context, record);
  user->set_user_directory("/tree/users/a@d");
  EXPECT_EQ(user->get_email(), "a@d");
  EXPECT_EQ(user->get_end_ts(), 1700000000);
  EXPECT_EQ(user->get_context(), context);

  const vk_workmail::CalendarsContext calendars(user);
  const MailboxContext mailbox(user);
  EXPECT_EQ(calendars.get_operation(), vk_workmail::incremental_backup);
  EXPECT_EQ(mailbox.get_operation(), vk_workmail::incremental_backup);
  EXPECT_EQ(mailbox.get_user_context(), user);
  // Changed on the root after the mailbox context was built, so a copy taken at construction would
  // still give incremental_backup.
  context->set_operation(vk_workmail::full_restore);
  EXPECT_EQ(mailbox.get_operation(), vk_workmail::full_restore);

  // Built without a user record or directory: both getters give empty text instead of failing.
  const UserContext empty(context);
  EXPECT_TRUE(empty.get_email().empty());
  EXPECT_TRUE(empty.get_user_directory().empty());
}

// The ids go in as 3, 1, 2 and the uids as b, a, so any sorting on the way would show.
TEST(EntityContexts, GatheredItemsKeepTheirOrder) {
  auto user = std::make_shared<UserContext>(make_context(vk_workmail::full_backup));
  MailboxContext mailbox(user);
  for (int id : {3, 1, 2}) {
    backupserver::MailboxStructure structure;
    structure.set_id(id);
    mailbox.add_structure(structure);
  }
  std::vector<long> ids;
  for (const auto& structure : mailbox.get_structures()) ids.push_back(structure.id());
  EXPECT_EQ(ids, (std::vector<long>{3, 1, 2}));

  vk_workmail::CalendarsContext calendars(user);
  for (const char* uid : {"b", "a"}) {
    calendarbackup::Calendar calendar;
    calendar.set_uid(uid);
    calendars.add_calendar(std::move(calendar));
  }
  // An assertion that ends the test, because front() on an empty vector is undefined.
  ASSERT_EQ(calendars.get_calendars().size(), 2u);
  EXPECT_EQ(calendars.get_calendars().front().uid(), "b");
  // Adding a calendar does not fill the separate list of uids.
  EXPECT_TRUE(calendars.get_calendar_uids().empty());
}

}  // namespace
