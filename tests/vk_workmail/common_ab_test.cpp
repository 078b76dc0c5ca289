// The domain's common address book: one file per contact in "contacts", filtered by the e-mail range
// and, in an incremental backup after a recorded success, by the time of the previous backup.
#include "vk_workmail/common_ab.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/handler_support.h"
#include "vk_workmail/catalogue.h"
#include "vk_workmail/struct_archive.h"

namespace {

using test_support::HandlerEnvironment;
namespace common = commonaddressbooksbackup::v1;

// The meta field ends in a NUL and a line feed to show that contact bytes are stored unchanged.
// The length 2 is given because a string built from the bare literal would stop at the NUL.
common::Contact contact_of(const std::string& email, std::int64_t updated_at) {
  common::Contact contact;
  contact.set_domain("d.test");
  contact.set_email(email);
  contact.set_meta("meta of " + email + std::string("\0\n", 2));
  contact.set_updated_at(updated_at);
  return contact;
}

// Domain d.test with user a@d.test and the given contacts, all updated at 6 but "old@d.test" at 5.
fake_workmail::State with_contacts(const std::vector<std::string>& emails) {
  auto state = test_support::domain_with_users({"a@d.test"});
  for (const auto& email : emails)
    state.domains[0].contacts[email] = contact_of(email, email == "old@d.test" ? 5 : 6);
  return state;
}

// Makes a new handler for each call over the shared context. The operation, start time and bounds
// in that context decide what execute() does, so a test sets them before calling this.
void run(HandlerEnvironment& env) {
  vk_workmail::CommonAddressBook handler(
      std::make_shared<vk_workmail::CommonAddressBookContext>(env.context));
  handler.execute();
}

// Gives the path without creating it. A backup makes this directory itself and fails when it is
// already there, so a test creates it only for a restore or to provoke that failure.
boost::filesystem::path contacts_of(const HandlerEnvironment& env) {
  return env.tree / "contacts";
}

// Catalogue directories of this run and of the previous backup, beside the data tree.
struct Catalogues {
  // The context is given paths to directories that this object owns, so the object has to stay
  // alive until the handler has run and the record has been read.
  explicit Catalogues(HandlerEnvironment& env) {
    env.context->set_meta_info_directory(current.path());
    env.context->set_previous_meta_info_directory(previous.path());
  }
  // A failed ASSERT leaves this function only; the calling test goes on, though it is marked as
  // failed.
  void set_previous(const vk_workmail::entities::CommonAddressBook& record) {
    ASSERT_TRUE(vk_workmail::save_common_address_book_status(record, previous.path()));
  }
  // The record that this run wrote; state -1 when there is none.
  vk_workmail::entities::CommonAddressBook recorded() const {
    vk_workmail::entities::CommonAddressBook record;
    record.state = -1;
    const auto file = current / vk_workmail::common_address_book_file_name;
    // Keeps a missing record, which is a valid answer, apart from one that exists but cannot be
    // read, which fails the test.
    if (boost::filesystem::exists(file)) {
      EXPECT_TRUE(modules_common::load_struct(file, record));
    }
    return record;
  }
  test_support::TempDir current;
  test_support::TempDir previous;
};

// File names in the contacts directory and their bytes.
std::map<std::string, std::string> stored_files(const HandlerEnvironment& env) {
  std::map<std::string, std::string> files;
  // The iterator throws when the directory does not exist, so call this only where the backup is
  // expected to have left "contacts" in place.
  for (const auto& entry : boost::filesystem::directory_iterator(contacts_of(env)))
    files[entry.path().filename().string()] = test_support::read_file(entry.path().string());
  return files;
}

// The lower bound belongs to the range and the upper one does not, and an empty bound leaves its
// side open. With b and d, "b" is inside and "d@x" is outside because it sorts after "d".
// Comparison is by bytes and respects case: "B@x" is outside, since capital letters sort before
// small ones.
TEST(CommonAddressBookBounds, HalfOpenByteWiseRange) {
  struct Case {
    std::string lower, upper, email;
    bool inside;
  };
  const Case cases[] = {
      {"", "", "anything", true}, {"b", "d", "b@x", true},  {"b", "d", "c@x", true}, {"b", "d", "d@x", false},
      {"b", "d", "B@x", false},   {"b", "d", "a@x", false}, {"", "d", "c@x", true},  {"", "d", "d", false},
      {"b", "", "b", true},       {"b", "", "a@x", false},  {"b", "d", "b", true},   {"b", "", "zz", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vk_workmail::is_email_in_bounds(c.email, {c.lower, c.upper}), c.inside)
        << c.lower << " " << c.upper << " " << c.email;
  }
}

TEST(CommonAddressBook, BackupKeepsTheContactsOfTheRangeAndThoseChangedSinceTheStart) {
  struct Case {
    const char* name;
    vk_workmail::EOperation operation;
    std::pair<std::string, std::string> bounds;
    std::set<std::string> kept;
  };
  const Case cases[] = {
      {"full, no range",
       vk_workmail::full_backup,
       {"", ""},
       {"B@d.test", "b@d.test", "c@d.test", "d@d.test", "old@d.test"}},
      {"full, range b-d", vk_workmail::full_backup, {"b", "d"}, {"b@d.test", "c@d.test"}},
      {"incremental from 5",
       vk_workmail::incremental_backup,
       {"", ""},
       {"B@d.test", "b@d.test", "c@d.test", "d@d.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    // The lines about bounds checked further down are logged at this level, so it has to be
    // switched on before the run.
    test_support::show_debug1_lines();
    HandlerEnvironment env(with_contacts({"B@d.test", "b@d.test", "c@d.test", "d@d.test", "old@d.test"}));
    Catalogues catalogues(env);
    catalogues.set_previous({{vk_workmail::entities::success, 5, 5, ""}});
    env.context->set_operation(c.operation);
    env.context->set_start_ts(5);
    env.context->set_bounds(c.bounds);
    run(env);

    // Compared as a whole map, so a missing file, an extra one or a single changed byte fails the
    // case.
    std::map<std::string, std::string> expected;
    for (const auto& email : c.kept)
      expected["contact_" + email + ".bin"] =
          contact_of(email, email == "old@d.test" ? 5 : 6).SerializeAsString();
    EXPECT_EQ(stored_files(env), expected);
    const auto calls = env.server->request_log("CommonBooks/Dump");
    // Fatal because the checks below index the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].token_ok);
    // The book belongs to the domain, so the call is made in the name of the domain and not of a
    // user.
    EXPECT_EQ(calls[0].user, "d.test");
    // The request does not ask the service for changes only. The time filter is applied to the
    // contacts as they arrive, in the incremental case too.
    EXPECT_EQ(calls[0].fields.count("changed_after"), 0u);
    if (c.bounds.first == "b") {
      EXPECT_EQ(log.count("Debug1", "Contact does not belong to the bounds: \"d@d.test\"\n"), 1)
          << log.text();
      EXPECT_EQ(log.count("Debug1", "Contact belongs to the bounds: \"b@d.test\"\n"), 1) << log.text();
    }
    EXPECT_EQ(log.count("Warning", ""), 0) << log.text();
    EXPECT_FALSE(env.context->get_user_failed());
    const auto record = catalogues.recorded();
    EXPECT_EQ(record.state, vk_workmail::entities::success);
    // After a success last_time moves from the previous 5 to the start time of this run, which the
    // next incremental backup can then build on.
    EXPECT_EQ(record.last_time, 1000);
    EXPECT_EQ(record.start_time, 1000);
  }
}

// An incremental backup takes only the changed contacts where the previous backup of the book is
// recorded as a success from the start time on; after a failure, or without a record (a catalogue
// of an older backup), it takes every contact.
TEST(CommonAddressBook, IncrementalTakesEveryContactUnlessThePreviousBackupIsRecordedAsASuccess) {
  using vk_workmail::entities::CommonAddressBook;
  // One row holds the expectations for two runs, one that succeeds and one that the service fails.
  // With the two contacts on the server, kept is 1 when the time filter applies and 2 when it does
  // not.
  struct Case {
    const char* name;
    std::optional<CommonAddressBook> previous;
    std::size_t kept;
    int state_after_failure;  // of this run's record when the service fails it
    std::int64_t last_time_after_failure;
  };
  const Case cases[] = {
      {"success at the start time", CommonAddressBook{{vk_workmail::entities::success, 5, 5, ""}}, 1, 2, 5},
      {"not recorded", std::nullopt, 2, 3, 0},
      {"failure after a success", CommonAddressBook{{vk_workmail::entities::failure, 3, 5, "down"}}, 2, 2, 3},
      {"first failure", CommonAddressBook{{vk_workmail::entities::first_failure, 0, 5, "down"}}, 2, 3, 0},
      {"success before the start time", CommonAddressBook{{vk_workmail::entities::success, 4, 4, ""}}, 2, 2,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outcomes start from a fresh server and fresh catalogues, so the record written by the
    // successful run does not reach the failing one.
    for (const bool fail : {false, true}) {
      test_support::LogCapture log;
      HandlerEnvironment env(with_contacts({"b@d.test", "old@d.test"}));
      Catalogues catalogues(env);
      if (c.previous) catalogues.set_previous(*c.previous);
      if (fail)
        env.server->add_fault(
            {"CommonBooks/Dump", "", fake_workmail::FaultAction::fail, 0, 1, 0, 14, "down"});
      env.context->set_operation(vk_workmail::incremental_backup);
      env.context->set_start_ts(5);
      run(env);

      const auto record = catalogues.recorded();
      // The start time is written whatever the outcome; last_time is what tells a success from a
      // failure.
      EXPECT_EQ(record.start_time, 1000);
      EXPECT_EQ(env.context->get_user_failed(), fail);
      if (fail) {
        EXPECT_EQ(record.state, c.state_after_failure);
        EXPECT_EQ(record.last_time, c.last_time_after_failure);
        EXPECT_EQ(record.error_message, "Dump stream failed");
        // The directory is gone after a failure, so a partial set of contacts cannot pass for a
        // complete book.
        EXPECT_FALSE(boost::filesystem::exists(contacts_of(env)));
      } else {
        EXPECT_EQ(stored_files(env).size(), c.kept);
        EXPECT_EQ(record.state, vk_workmail::entities::success);
        EXPECT_EQ(record.last_time, 1000);
        EXPECT_EQ(record.error_message, "");
        // The line appears exactly when the backup falls back to taking everything, which in this
        // table means that two contacts were kept.
        EXPECT_EQ(log.count("Info",
                            "The previous backup of the common address book is not recorded as a success: "
                            "every contact is taken\n"),
                  c.kept == 2 ? 1 : 0)
            << log.text();
      }
    }
  }
}

// A record that cannot be written leaves the next incremental backup to take every contact, and the
// run is flagged.
TEST(CommonAddressBook, RecordThatCannotBeWrittenFlagsTheRun) {
  test_support::LogCapture log;
  HandlerEnvironment env(with_contacts({"b@d.test"}));
  Catalogues catalogues(env);
  // Replaces the directory that the Catalogues constructor set, so it must come after it. The new
  // path does not exist, and the handler does not create it.
  env.context->set_meta_info_directory(catalogues.current / "missing");
  run(env);
  EXPECT_TRUE(env.context->get_user_failed());
  // The contacts themselves stay in place: only the record is lost, so this backup is flagged but
  // can still be used.
  EXPECT_EQ(stored_files(env).size(), 1u);
  EXPECT_EQ(log.count("Error", ": Can't save the common address book record: \"" +
                                   (boost::filesystem::path(catalogues.current.path()) / "missing" /
                                    "common_address_book.txt")
                                       .string()),
            1)
      << log.text();
}

// Covers the ways in which a backup can end without contacts. NOT_FOUND before the first contact
// means an empty book and is a success with an empty directory. The same status after a contact is
// a stream that broke off. The other failures come from the token, the directory, the response or
// the writing of a file, and each has its own text in the record.
TEST(CommonAddressBook, FailedBackupsAreLoggedFlaggedAndRecorded) {
  struct Case {
    const char* name;
    std::vector<std::string> contacts;
    std::optional<fake_workmail::FaultKnob> fault;
    const char* token;
    bool contacts_directory_before;
    std::string error;              // "": success
    bool contacts_directory_after;  // and empty
    // Has a default so that the rows that do not use a range can leave it out.
    std::pair<std::string, std::string> bounds = {};
  };
  using fake_workmail::FaultAction;
  const Case cases[] = {
      {"nothing to send: NOT_FOUND", {}, std::nullopt, test_support::service_token, false, "", true},
      {"NOT_FOUND after a contact",
       {"b@d.test", "c@d.test"},
       fake_workmail::FaultKnob{"CommonBooks/Dump", "", FaultAction::status_after, 1, 1, 0, 5, "gone"},
       test_support::service_token,
       false,
       "Dump stream failed",
       false},
      // The break-off leaves unknown what came after, so it fails even when nothing was kept.
      {"NOT_FOUND after a contact outside the range",
       {"b@d.test", "c@d.test"},
       fake_workmail::FaultKnob{"CommonBooks/Dump", "", FaultAction::status_after, 1, 1, 0, 5, "gone"},
       test_support::service_token,
       false,
       "Dump stream failed",
       false,
       {"x", "z"}},
      {"stream fails",
       {"b@d.test"},
       fake_workmail::FaultKnob{"CommonBooks/Dump", "", FaultAction::fail, 0, 1, 0, 14, "down"},
       test_support::service_token,
       false,
       "Dump stream failed",
       false},
      {"response without contact",
       {"b@d.test"},
       fake_workmail::FaultKnob{"CommonBooks/Dump", "", FaultAction::empty_response, 0},
       test_support::service_token,
       false,
       "unknown response received from CommonBooks::Dump stream",
       false},
      {"empty token", {"b@d.test"}, std::nullopt, "", false, "token is empty", false},
      // A failure leaves no "contacts" directory, which a restore would push as the whole book.
      {"contacts directory exists",
       {"b@d.test"},
       std::nullopt,
       test_support::service_token,
       true,
       "cannot create contacts directory",
       false},
      {"a contact that cannot be written after one that was",
       {"b@d.test", "c/x@d.test"},
       std::nullopt,
       test_support::service_token,
       false,
       "cannot create common address book contact info file",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    HandlerEnvironment env(with_contacts(c.contacts), c.token);
    Catalogues catalogues(env);
    if (c.fault) env.server->add_fault(*c.fault);
    // Only the row about an existing directory does this. The directory is expected to be gone
    // afterwards, so the failure removes it even though this run did not make it.
    if (c.contacts_directory_before) boost::filesystem::create_directories(contacts_of(env));
    env.context->set_bounds(c.bounds);
    run(env);

    EXPECT_EQ(env.context->get_user_failed(), !c.error.empty());
    const auto record = catalogues.recorded();
    // No previous record is stored in these cases, so a failure is recorded as the first one and
    // not as a failure after a success.
    EXPECT_EQ(record.state,
              c.error.empty() ? vk_workmail::entities::success : vk_workmail::entities::first_failure);
    // The record holds the same short text that the warning below ends with, and nothing after a
    // success.
    EXPECT_EQ(record.error_message, c.error);
    EXPECT_EQ(boost::filesystem::exists(contacts_of(env)), c.contacts_directory_after);
    if (c.contacts_directory_after) {
      EXPECT_TRUE(stored_files(env).empty());
    }
    if (c.error.empty()) {
      EXPECT_EQ(log.count("Warning", ""), 0) << log.text();
      EXPECT_EQ(log.count("Error", ""), 0) << log.text();
    } else {
      EXPECT_EQ(log.count("Warning",
                          "void vk_workmail::CommonAddressBook::common_backup(): Failed to backup common "
                          "address book due to: " +
                              c.error + "\n"),
                1)
          << log.text();
    }
  }
  {
    // The record and the warning say only that the stream failed. This part checks that the status
    // code and message of the service are not lost but reach the log in an error line of their
    // own.
    test_support::LogCapture log;
    HandlerEnvironment env(with_contacts({"b@d.test"}));
    Catalogues catalogues(env);
    env.server->add_fault({"CommonBooks/Dump", "", fake_workmail::FaultAction::fail, 0, 1, 0, 14, "down"});
    run(env);
    EXPECT_EQ(log.count("Error",
                        "void vk_workmail::CommonAddressBook::request_common_address_book(): Dump stream "
                        "writing failed with code: 14, message: down\n"),
              1)
        << log.text();
  }
}

// E-mails from the service that would not stay one file name inside "contacts" are refused.
TEST(CommonAddressBook, RefusesEmailsThatAreNoFileName) {
  // The last entry is about length: 250 bytes would fit alone, but with "contact_" and ".bin" the
  // name comes to 262, above the usual limit of 255. The others hold a path separator, a line feed
  // or a parent step.
  const std::vector<std::string> refused = {"../../escaped", "a/b@d.test", "x\ny@d.test", "..",
                                            std::string(250, 'a')};
  for (const auto& email : refused) {
    // Cut to 20 characters so that the entry of 250 does not fill the trace.
    SCOPED_TRACE(email.substr(0, 20));
    test_support::LogCapture log;
    HandlerEnvironment env(with_contacts({email}));
    Catalogues catalogues(env);
    run(env);
    EXPECT_EQ(log.count("Warning",
                        ": Failed to backup common address book due to: cannot create common address "
                        "book contact info file\n"),
              1)
        << log.text();
    // The refusal shows up twice: this error from the code that writes the file, and the warning
    // above from the backup as a whole, which gives up at the first such contact.
    EXPECT_EQ(log.count("Error",
                        "virtual void vk_workmail::CommonAddressBook::serialize(): Cannot create a file "
                        "for the contact "),
              1)
        << log.text();
    // Nothing anywhere in the tree or beside it: the failure removed the contacts directory too.
    EXPECT_TRUE(boost::filesystem::is_empty(env.tree.path()));
    // "contacts" lies directly in the tree, so two steps up from it lead to the directory that
    // holds the tree. That is where the first entry would land if its steps were followed.
    EXPECT_FALSE(
        boost::filesystem::exists(boost::filesystem::path(env.tree.path()).parent_path() / "escaped.bin"));
    EXPECT_TRUE(env.context->get_user_failed());
  }
}

// Makes a backup first, then empties the server and restores into it, once for each restore
// operation. Comparing the server's whole content with the state before shows that nothing is
// missing and nothing was added.
TEST(CommonAddressBook, RestoreSendsBackEveryStoredContact) {
  test_support::LogCapture log;
  HandlerEnvironment env(with_contacts({"b@d.test", "c@d.test", "old@d.test"}));
  Catalogues catalogues(env);
  run(env);
  // Has to be taken before the loop, which clears the server's content at the start of each round.
  const auto before = fake_workmail::state_to_json(env.server->state(), fake_workmail::DumpMode::content);
  // Entries that are not contact files are left alone.
  test_support::write_file((contacts_of(env) / "notes.bin").string(), "not a contact");
  boost::filesystem::create_directories(contacts_of(env) / "contact_dir");

  for (auto operation : {vk_workmail::full_restore, vk_workmail::granular_restore}) {
    env.server->modify_state(fake_workmail::clear_content);
    // Without this the second round would also see the restore call of the first and the size
    // check below would fail.
    env.server->clear_request_log();
    env.context->set_operation(operation);
    run(env);
    EXPECT_EQ(fake_workmail::state_to_json(env.server->state(), fake_workmail::DumpMode::content), before);
    const auto calls = env.server->request_log("CommonBooks/Restore");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].token_ok);
  }
  EXPECT_EQ(log.count("Info", "Try to restore 3 contacts for the common address book\n"), 2) << log.text();
  EXPECT_EQ(log.count("Error", ""), 0) << log.text();
  EXPECT_FALSE(env.context->get_user_failed());
}

// Having nothing to restore is no error: a missing directory and an empty one each give an
// information line, leave the run unflagged and open no stream. A refused stream or an unreadable
// file fails the restore.
TEST(CommonAddressBook, RestoreWithoutContactsOrWithAFailedStream) {
  struct Case {
    const char* name;
    bool make_directory;
    std::vector<std::string> files;  // contact e-mails stored before the restore
    bool refuse;
    std::vector<std::string> info;
    std::string error;
    // Whether a restore request is expected to reach the server. The refused stream has one; the
    // unreadable file does not.
    bool call;
  };
  const Case cases[] = {
      {"no contacts directory", false, {}, false, {"Contacts directory not found\n"}, "", false},
      {"no contact files",
       true,
       {},
       false,
       {"Try to restore 0 contacts for the common address book\n",
        "There are no contacts for the common address book\n"},
       "",
       false},
      {"stream refused",
       true,
       {"b@d.test", "c@d.test"},
       true,
       {"Try to restore 2 contacts for the common address book\n"},
       "void vk_workmail::CommonAddressBook::common_restore(): Failed to restore common address book due to: "
       "Restore "
       "common address book streams failed\n",
       true},
      {"unreadable contact file",
       true,
       {"b@d.test"},
       false,
       {},
       "void vk_workmail::CommonAddressBook::common_restore(): Failed to restore common address book due to: "
       "failed to "
       "parse file\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    HandlerEnvironment env(with_contacts({}));
    env.context->set_operation(vk_workmail::full_restore);
    if (c.make_directory) boost::filesystem::create_directories(contacts_of(env));
    for (const auto& email : c.files)
      test_support::write_file((contacts_of(env) / ("contact_" + email + ".bin")).string(),
                               contact_of(email, 6).SerializeAsString());
    if (!c.call && !c.files.empty())
      test_support::write_file((contacts_of(env) / "contact_x.bin").string(),
                               "\x0a\x05"
                               "ab");
    // With a limit of 0 the server takes no contact and ends the stream with code 14.
    if (c.refuse)
      env.server->add_fault(
          {"CommonBooks/Restore", "", fake_workmail::FaultAction::refuse_writes_after, 0, 1, 0, 14, "full"});
    run(env);

    for (const auto& line : c.info) EXPECT_EQ(log.count("Info", line), 1) << log.text();
    if (c.error.empty()) {
      EXPECT_EQ(log.count("Error", ""), 0) << log.text();
    } else {
      EXPECT_EQ(log.count("Error", c.error), 1) << log.text();
    }
    // Checked in every row, so a restore that opens a stream without having anything to send fails
    // here.
    EXPECT_EQ(env.server->request_log("CommonBooks/Restore").size(), c.call ? 1u : 0u);
    EXPECT_EQ(env.context->get_user_failed(), !c.error.empty());
  }
}

// The service ends the stream with OK before it took every contact: the contacts not taken are not
// restored, so the restore fails and is flagged.
TEST(CommonAddressBook, RestoreStreamEndedEarlyByTheServiceFails) {
  test_support::LogCapture log;
  HandlerEnvironment env(with_contacts({}));
  env.context->set_operation(vk_workmail::full_restore);
  boost::filesystem::create_directories(contacts_of(env));
  // More than the transport takes ahead of a reader that stopped reading.
  constexpr int count = 64;
  // 64 contacts with 512 KiB of meta each come to 32 MiB. With small contacts all writes could
  // succeed into buffers before the early end was noticed.
  for (int i = 0; i < count; ++i) {
    const std::string email = "c" + std::to_string(i) + "@d.test";
    auto contact = contact_of(email, 6);
    contact.set_meta(std::string(512 * 1024, 'x'));
    test_support::write_file((contacts_of(env) / ("contact_" + email + ".bin")).string(),
                             contact.SerializeAsString());
  }
  // The server takes two contacts and then ends with code 0 and no message. The final status looks
  // like a success, so the failure can be seen only by comparing what was taken with what was to
  // be sent.
  env.server->add_fault(
      {"CommonBooks/Restore", "", fake_workmail::FaultAction::refuse_writes_after, 2, 1, 0, 0, ""});
  run(env);
  EXPECT_TRUE(env.context->get_user_failed());
  // The expected text stops after "took", so the test does not depend on the rest of the line.
  EXPECT_EQ(log.count("Error",
                      "void vk_workmail::CommonAddressBook::restore_common_address_book(): Restore common "
                      "address book stream took "),
            1)
      << log.text();
  // The early end is reported where the stream is handled and again by the restore as a whole,
  // with the same text as for a refused stream.
  EXPECT_EQ(log.count("Error",
                      "Failed to restore common address book due to: Restore common address book streams "
                      "failed\n"),
            1)
      << log.text();
}

}  // namespace
