/*
 * Backs up and restores a whole domain as a walk over its users, with a thread pool that runs one
 * task per user and one for the common address book. A backup keeps what it has requested and
 * which users it has queued in the context's DomainWalkState, under that state's mutex, so a later
 * call on the same context goes on with the users left. A restore takes the domain name from its
 * record on disk, then visits the user directories; a granular restore of a specified folder does
 * neither that nor use a pool. Restored trees are examined for symbolic links before they are
 * read. A cancelled context makes queued tasks return at once and the walk throw.
 */
#include "vk_workmail/domain.h"

#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "addressbook/personal/personal_ab.grpc.pb.h"
#include "calendar/v1/calendarBackupV1.grpc.pb.h"
#include "profile/profile.grpc.pb.h"
#include "proto/backup.grpc.pb.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_own_entry.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/call_context.h"
#include "vk_workmail/catalogue.h"
#include "vk_workmail/common_ab.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail/handler_status.h"
#include "vk_workmail/thread_pool.h"
#include "vk_workmail/user.h"

namespace fs = boost::filesystem;

namespace vk_workmail {

namespace {

// The full backup, incremental backup and full restore texts also go to pool_size, so that a wrong
// thread count is logged under the walk that asked for it.
const char* const full_backup_signature = "virtual void vk_workmail::Domain::full_backup()";
const char* const incremental_backup_signature = "virtual void vk_workmail::Domain::incremental_backup()";
const char* const full_restore_signature = "virtual void vk_workmail::Domain::full_restore()";
const char* const granular_restore_signature = "virtual void vk_workmail::Domain::granular_restore()";
const char* const serialize_signature = "virtual void vk_workmail::Domain::serialize()";
const char* const deserialize_signature = "virtual void vk_workmail::Domain::deserialize()";
const char* const users_signature =
    "std::__cxx11::list<backupserver::User> vk_workmail::Domain::request_all_users()";
// Used by log_link and by free_of_links, so a link found and a tree that cannot be examined are
// logged under the same head.
const char* const restore_links_signature =
    "void vk_workmail::{anonymous}::log_link(const boost::filesystem::path&, const boost::filesystem::path&, "
    "const char*)";

// The texts of one of the three change-set requests.
struct ChangeSetTexts {
  const char* signature;
  // This text and the next come before a quoted e-mail on a Debug2 line, one line for each e-mail
  // received.
  const char* in_range;
  const char* out_of_range;
  // Brings its own line end, unlike the texts around it, because it is logged as a whole line.
  const char* nothing_found;
  // Followed in the log by the number of e-mails kept so far.
  const char* not_found;
  const char* stream;
  // Also the text of the exception when NOT_FOUND comes after e-mails, so both ways of failing
  // read the same to the caller.
  const char* failure;
};

const ChangeSetTexts calendars_texts = {
    "std::unordered_set<std::__cxx11::basic_string<char> > vk_workmail::Domain::request_changed_calendars()",
    "changed_calendar belongs to the bounds: ",
    "changed_calendar does not belong to the bounds: ",
    "Users updated not found\n",
    ": Calendars::List stream return code NOT_FOUND but there are ",
    ": Calendars::List stream reading failed ",
    "Calendars::List streams failed"};

const ChangeSetTexts profiles_texts = {
    "std::unordered_set<std::__cxx11::basic_string<char> > vk_workmail::Domain::request_changed_profiles()",
    "changed_profile belongs to the bounds: ",
    "changed_profile does not belong to the bounds: ",
    "Profile updated not found\n",
    ": Profiles::List stream return code NOT_FOUND but there are ",
    ": Profiles::List stream reading failed ",
    "Profiles::List streams failed"};

const ChangeSetTexts personal_books_texts = {
    "std::unordered_set<std::__cxx11::basic_string<char> > "
    "vk_workmail::Domain::request_changed_personal_ab()",
    "changed personal address book belongs to the bounds: ",
    "changed personal address book does not belong to the bounds: ",
    "Personal address books updated not found\n",
    ": PersonalBooks::List stream return code NOT_FOUND but there are ",
    ": PersonalBooks::List stream reading failed ",
    "PersonalBooks::List streams failed"};

// Reads a list of e-mails to its end. `email_of` gives a reply's e-mail, or nothing for a reply that
// carries none. NOT_FOUND counts as an empty answer only when no e-mail came before it: after e-mails
// (in range or not) it means the list broke off, and taking it as complete would skip the users lost.
template <class Response, class EmailOf>
std::unordered_set<std::string> read_change_set(grpc::ClientReader<Response>& reader,
                                                grpc::ClientContext& client_context,
                                                const std::pair<std::string, std::string>& bounds,
                                                const ChangeSetTexts& texts, EmailOf email_of) {
  std::unordered_set<std::string> result;
  // Counts e-mails outside the bounds too, which result.size() does not show. With three e-mails,
  // all out of bounds, and then NOT_FOUND, the result is empty but received is 3, so the list is
  // treated as broken off.
  std::size_t received = 0;
  Response response;
  try {
    while (reader.Read(&response)) {
      const std::optional<std::string> email = email_of(response);
      // A reply without an e-mail, such as a total, is not counted, so a total followed by
      // NOT_FOUND is still an empty answer.
      if (!email) continue;
      ++received;
      if (is_email_in_bounds(*email, bounds)) {
        TsLog(TsLogLvl::Debug2) << texts.in_range << quote(*email) << '\n';
        result.insert(*email);
      } else {
        TsLog(TsLogLvl::Debug2) << texts.out_of_range << quote(*email) << '\n';
      }
    }
  } catch (...) {
    // A reply that is not understood: the rest of the stream is of no use.
    client_context.TryCancel();
    // Finish ends the call before the reader goes; its status is dropped because the exception
    // already on its way tells the real cause.
    reader.Finish();
    throw;
  }
  // Read returns false both at a proper end and on a broken stream; only the status from Finish
  // tells them apart.
  const grpc::Status status = reader.Finish();
  // Settled before check_call, since NOT_FOUND is the one error status that can mean success here.
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) {
    if (received == 0) {
      TsLog(TsLogLvl::Info) << texts.nothing_found;
      return result;
    }
    TsLog(TsLogLvl::Error) << texts.signature << texts.not_found << result.size() << " users before this"
                           << std::endl;
    throw std::logic_error(texts.failure);
  }
  check_call(status, {texts.signature, texts.stream, texts.failure});
  return result;
}

// The users whose record of a per-user service (profiles, personal address books) changed after the
// context's start time.
template <class Service, class Request, class Response>
std::unordered_set<std::string> list_changed(Context& context, const ChangeSetTexts& texts) {
  if (context.get_token().empty()) throw std::invalid_argument("token is empty");
  Request request;
  request.set_token(context.get_token());
  // The service filters by time, while the bounds are applied here to the e-mails that come back.
  request.set_changed_after(context.get_start_ts());
  auto stub = context.get_stub<Service>();
  // Ties the call to the context so that cancel_calls can reach it. Declared before the reader, it
  // is destroyed after it.
  CallContext client_context(context);
  auto reader = stub->List(&client_context, request);
  // The lambda gives an e-mail for each reply, so here every reply counts as received.
  return read_change_set(
      *reader, client_context, context.get_bounds(), texts,
      [](const Response& response) -> std::optional<std::string> { return response.email(); });
}

// The size of a walk's pool: at least one worker; anything else would make no pool or a huge one.
unsigned int pool_size(const Context& context, const char* signature) {
  const int threads = context.get_threads_number();
  // Tested while the value is still signed: -1 cast to a 32-bit unsigned int would ask for
  // 4294967295 workers.
  if (threads < 1) {
    TsLog(TsLogLvl::Error) << signature << ": the number of threads must be at least 1, not " << threads
                           << std::endl;
    throw std::invalid_argument("wrong number of threads: " + quote(std::to_string(threads)));
  }
  return static_cast<unsigned int>(threads);
}

// The set must not be null; where null means every user, the caller tests for it first.
bool contains(const std::unordered_set<std::string>* set, const std::string& email) {
  return set->find(email) != set->end();
}

// The sets a user backup task looks its e-mail up in; a null set means "every user" (the changed
// profiles and books of a full backup).
struct ChangeSets {
  // The pointers are borrowed from the walk's Backup items. Workers read the sets without a lock,
  // so the sets must stay alive and unchanged until the pool has been waited for.
  const std::unordered_set<std::string>* profiles = nullptr;
  // Null is not allowed here: back_up_user looks it up without a test, and backup_users sets it
  // for both kinds of backup.
  const std::unordered_set<std::string>* calendars = nullptr;
  const std::unordered_set<std::string>* address_books = nullptr;
};

// On a worker. A cancelled context does nothing more.
void back_up_user(const std::shared_ptr<Context>& context, const backupserver::User& record,
                  const ChangeSets& sets) {
  // Tasks still queued at a cancellation drain quickly through this test; check_pool then reports
  // the cancellation to the caller.
  if (context->are_calls_cancelled()) return;
  ChangedEntities flags;
  // In a full backup a user missing from the calendar set gets profile, mailbox and address_book
  // true and calendars false.
  flags.profile = sets.profiles == nullptr || contains(sets.profiles, record.email());
  flags.calendars = contains(sets.calendars, record.email());
  // There is no change set for mailboxes, so each user's mailbox is visited, in an incremental
  // backup too.
  flags.mailbox = true;
  flags.address_book = sets.address_books == nullptr || contains(sets.address_books, record.email());
  User user(std::make_shared<UserContext>(context, record));
  user.set_changed_entities(flags);
  user.execute();
}

// A directory being listed and its path.
struct ListedDirectory {
  // unique_ptr calls this only for a non-null listing, so a ListedDirectory that holds nothing
  // closes nothing. closedir also closes the descriptor that fdopendir took over.
  struct Closer {
    void operator()(DIR* directory) const { ::closedir(directory); }
  };
  // Null means that there is no directory to enter, which is not an error.
  std::unique_ptr<DIR, Closer> listing;
  // Serves for messages and for the link that first_link returns; entries below are opened through
  // the listing's descriptor instead.
  fs::path path;
};

// Takes the error number as an argument because errno may change before the exception is built.
// The exception type is the one that free_of_links catches.
[[noreturn]] void fail_examination(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, boost::system::error_code(error, boost::system::system_category()));
}

// The entry name of the directory open on parent opened as a directory without following a link; a
// listing that holds nothing when it is something else. `is_link` tells a link in its place.
ListedDirectory open_listed_directory(int parent, const char* name, const fs::path& path, bool& is_link) {
  using voduvuva_common::OwnEntry;
  // Looked up from the parent's descriptor and not by the full path, so a directory higher up that
  // is replaced during the walk does not redirect the lookup.
  auto opened = OwnEntry::open_at(parent, name, path.native(), OwnEntry::Type::directory);
  // Set on every call, to false as well, so the caller can reuse one variable.
  is_link = opened.status().code() == ts_status::Code::symbolic_link;
  if (!opened) {
    // Nothing there, or no directory: a link in its place, or an entry of another type (the listing gave
    // none).
    if (opened.status().code() != ts_status::Code::system_error) return ListedDirectory{};
    fail_examination("cannot open the directory", path, opened.status().error_number());
  }
  // From here the descriptor belongs to this function until fdopendir succeeds and takes it over;
  // on failure it has to be closed by hand.
  const int fd = opened->release();
  ListedDirectory directory{std::unique_ptr<DIR, ListedDirectory::Closer>(::fdopendir(fd)), path};
  if (!directory.listing) {
    // Saved first, as close can overwrite errno.
    const int error = errno;
    ::close(fd);
    fail_examination("cannot list the directory", path, error);
  }
  return directory;
}

// The first symbolic link at path or below it, none followed on the way; empty when there is none
// (also when path is not there). Only the directories are opened, each without following a link, and
// the types of the other entries come from the listings: an entry is looked up by itself only when its
// file system gives no type for it. Throws boost::filesystem::filesystem_error when a directory cannot
// be opened or listed.
fs::path first_link(const fs::path& path) {
  bool is_link = false;
  // The chain of directories from the top down to the one being read, used as a stack for a
  // depth-first walk. For top/a/b/link it holds top, top/a and top/a/b when the link is found, and
  // leaving the function closes all three. One descriptor stays open for each level, so the depth
  // of the tree costs descriptors.
  std::vector<ListedDirectory> open;
  ListedDirectory top = open_listed_directory(AT_FDCWD, path.c_str(), path, is_link);
  if (is_link) return path;
  if (!top.listing) return fs::path();
  open.push_back(std::move(top));
  while (!open.empty()) {
    // Valid only until push_back or pop_back changes the vector, so nothing may use current after
    // either of them in the same pass.
    ListedDirectory& current = open.back();
    // readdir returns null at the end and on an error alike, and leaves errno alone at the end;
    // without this reset an older error would look like a failed listing.
    errno = 0;
    const dirent* entry = ::readdir(current.listing.get());
    if (entry == nullptr) {
      if (errno != 0) fail_examination("cannot list the directory", current.path, errno);
      // Closes the finished directory; the next pass goes on with its parent's listing where that
      // stopped.
      open.pop_back();
      continue;
    }
    const char* name = entry->d_name;
    // Entering "." would list the same directory without end, and ".." would leave the tree. Names
    // that merely begin with dots, such as ".a" or "...", are examined like others.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = entry->d_type;
    const int at = ::dirfd(current.listing.get());
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // The entry went away after it was listed, so there is nothing left to examine.
        if (errno == ENOENT) continue;
        fail_examination("cannot examine the entry", current.path / name, errno);
      }
      // DT_REG stands here for anything that is neither a link nor a directory, a socket for
      // example; it only has to lead to the skip below.
      type = S_ISLNK(status.st_mode) ? DT_LNK : S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) return current.path / name;
    if (type != DT_DIR) continue;
    const fs::path below = current.path / name;
    ListedDirectory directory = open_listed_directory(at, name, below, is_link);
    // The listing said directory, but a link stood there by the time it was opened.
    if (is_link) return below;
    // An empty listing means that the entry vanished or became something else meanwhile; it is
    // passed over.
    if (directory.listing) open.push_back(std::move(directory));
  }
  return fs::path();
}

// Only logs; each caller decides whether the link costs one user or the whole restore. The word in
// what names the kind of tree.
void log_link(const fs::path& path, const fs::path& link, const char* what) {
  TsLog(TsLogLvl::Error) << restore_links_signature << ": The restored " << what << " " << path
                         << " holds the symbolic link " << link << ", it is not restored" << std::endl;
}

// A restored tree is read only where it holds no link: a link could have the walk push whatever it
// points to, outside the restore directory. False, with an Error line, when `path` is or holds one.
bool free_of_links(const fs::path& path, const char* what) {
  fs::path link;
  try {
    // A tree that cannot be read in full is refused just like one with a link, because the unread
    // part could hold one.
    link = first_link(path);
  } catch (const fs::filesystem_error& e) {
    TsLog(TsLogLvl::Error) << restore_links_signature << ": The restored " << what << " " << path
                           << " cannot be examined: " << e.what() << ", it is not restored" << std::endl;
    return false;
  }
  if (link.empty()) return true;
  log_link(path, link, what);
  return false;
}

// The top of the restored tree and its domain record: a link there fails the whole restore.
void require_no_links_at_top(const fs::path& serializing_path) {
  // These two are tested only for being links themselves. What lies below the users directory is
  // examined user by user in restore_user, so that a link there costs that user and not the whole
  // restore.
  for (const fs::path& path : {serializing_path, file_names::users_directory(serializing_path)}) {
    // symlink_status does not follow the link, and a missing path is no link and passes.
    if (!fs::is_symlink(fs::symlink_status(path))) continue;
    log_link(path, path, "data tree");
    throw std::runtime_error("the restored data tree holds a symbolic link");
  }
  if (!free_of_links(file_names::domain_directory(serializing_path), "domain record"))
    throw std::runtime_error("the restored domain record holds a symbolic link");
}

void restore_user(const std::shared_ptr<Context>& context, const fs::path& directory) {
  if (context->are_calls_cancelled()) return;
  if (!free_of_links(directory, "user directory")) {
    // The context is marked and the task returns normally, so the other users are still restored
    // and check_pool does not take this for a failed task.
    context->set_user_failed(true);
    return;
  }
  // Made without a user record: in a restore the directory is what tells the user.
  auto user_context = std::make_shared<UserContext>(context);
  user_context->set_user_directory(directory);
  User(user_context).execute();
}

// Queued by backup and full restore alike. A contacts directory that does not exist yet counts as
// free of links, so the test does not stop a backup.
void run_common_address_book(const std::shared_ptr<Context>& context) {
  if (context->are_calls_cancelled()) return;
  if (!free_of_links(file_names::contacts_directory(context->get_serializing_path()),
                     "common address book")) {
    context->set_user_failed(true);
    return;
  }
  CommonAddressBook(std::make_shared<CommonAddressBookContext>(context)).execute();
}

// After a pool's wait: a failed task or a cancellation fails the walk.
void check_pool(const ThreadPool& pool, const Context& context) {
  // Meaningful only after wait, when no task can change the answer. A failed task is reported
  // ahead of a cancellation when there are both.
  if (pool.has_failed()) throw std::runtime_error("some task has failed");
  if (context.are_calls_cancelled()) throw std::runtime_error("the walk was cancelled");
}

// Calls `visit` with the user directories that the restore deploys: those the context's selection
// names, in its order (a missing one fails in its user task); without a selection, every directory in
// the data tree's users directory and every symbolic link there (which restore_user refuses), in
// listing order, and nothing when there is no users directory.
template <class Visit>
void for_each_user_directory(const Context& context, Visit visit) {
  const fs::path directory = file_names::users_directory(context.get_serializing_path());
  const auto& selected = context.get_restore_selection().users;
  // Tests whether a selection is present, not whether it names anyone: a selection that is present
  // but empty visits no directory.
  if (selected) {
    for (const auto& email : *selected)
      visit(file_names::user_directory(context.get_serializing_path(), email));
    return;
  }
  // Asks about the entry itself, so a missing directory ends the visit quietly, while a users path
  // that exists but is no directory makes the iterator throw.
  if (!fs::exists(fs::symlink_status(directory))) return;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const fs::file_status status = entry.symlink_status();
    // Plain files and other entries beside the user directories are ignored.
    if (fs::is_directory(status) || fs::is_symlink(status)) visit(entry.path());
  }
}

// Counts the users still to be queued, not the whole domain: with 250 users in batches of 100,
// three successive walks log 250, 150 and 50.
void log_total(const std::list<backupserver::User>& remaining) {
  TsLog(TsLogLvl::Info) << "Total user count: " << quote(std::to_string(remaining.size())) << std::endl;
}

}  // namespace

Domain::Domain(std::shared_ptr<Context> value) : BaseEntity<Context>(std::move(value)) {}

// Tests only that there is a context; an empty domain or token is found later, by the method that
// needs it.
bool Domain::is_context_complete() {
  return static_cast<bool>(context);
}

std::list<backupserver::User> Domain::request_all_users() {
  if (context->get_domain().empty() || context->get_token().empty())
    throw std::runtime_error("context doesn't contain either domain and/or token");
  backupserver::UsersRequest request;
  request.set_domain(context->get_domain());
  request.set_token(context->get_token());
  auto stub = context->get_stub<backupserver::BackupMailbox>();
  CallContext client_context(*context);
  auto reader = stub->Users(&client_context, request);
  std::list<backupserver::User> users;
  backupserver::UsersResponse response;
  while (reader->Read(&response)) {
    // One reply can carry several users. They are taken as mutable so that a kept record can be
    // moved out, and its e-mail is logged before the move.
    for (auto& user : *response.mutable_user()) {
      if (is_email_in_bounds(user.email(), context->get_bounds())) {
        TsLog(TsLogLvl::Debug1) << "Email belongs to the bounds: " << quote(user.email()) << '\n';
        users.push_back(std::move(user));
      } else {
        TsLog(TsLogLvl::Debug1) << "Email does not belong to the bounds: " << quote(user.email()) << '\n';
      }
    }
  }
  // The status is examined before the list is handed out. NOT_FOUND gets no special treatment
  // here, unlike in the change sets.
  check_call(reader->Finish(), {users_signature, ": Users stream reading failed ", "Users streams failed"});
  return users;
}

std::unordered_set<std::string> Domain::request_changed_calendars() {
  if (context->get_token().empty()) throw std::invalid_argument("token is empty");
  calendarbackup::UserListRequest request;
  // Only the token is sent and no start time, so the answer is not narrowed to recent changes by
  // this request; the full backup uses it as well.
  request.set_token(context->get_token());
  auto stub = context->get_stub<calendarbackup::BackupCalendarV1>();
  CallContext client_context(*context);
  auto reader = stub->UserList(&client_context, request);
  return read_change_set(*reader, client_context, context->get_bounds(), calendars_texts,
                         [](const calendarbackup::UserListResponse& response) -> std::optional<std::string> {
                           if (response.has_user()) return response.user().email();
                           // The total is logged and not checked against the e-mails that arrive.
                           if (response.has_total()) {
                             TsLog(TsLogLvl::Info) << "Total calendar count: " << response.total() << '\n';
                             return std::nullopt;
                           }
                           // Caught in read_change_set, which cancels the stream and passes the
                           // exception on.
                           throw std::runtime_error("unknown response is received from UserList stream");
                         });
}

// Asked for only by the incremental backup; the full backup leaves the set null, which selects
// every user.
std::unordered_set<std::string> Domain::request_changed_profiles() {
  return list_changed<userprofilebackup::v1::Profiles, userprofilebackup::v1::ListRequest,
                      userprofilebackup::v1::ListResponse>(*context, profiles_texts);
}

std::unordered_set<std::string> Domain::request_changed_personal_ab() {
  return list_changed<personaladdressbooksbackup::v1::PersonalBooks,
                      personaladdressbooksbackup::v1::ListRequest,
                      personaladdressbooksbackup::v1::ListResponse>(*context, personal_books_texts);
}

void Domain::full_backup() {
  try {
    DomainWalkState& state = context->get_walk_state();
    // Held for the whole walk, so two backups on one context run one after the other. Tasks must
    // not lock this mutex: the walk waits for them while it holds it.
    std::lock_guard<std::mutex> lock(state.mutex);
    DomainWalkState::Backup& items = state.full;
    // Absent means not requested yet; an empty list means that every user has been queued. When a
    // later request throws, the list stays, and the next call does not ask for it again.
    if (!items.remaining_users) items.remaining_users = request_all_users();
    log_total(*items.remaining_users);
    if (!items.queued_users) items.queued_users.emplace();
    if (!items.calendar_users) items.calendar_users = request_changed_calendars();
    backup_users(items, false);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << full_backup_signature << ": Failed to backup domain due to: " << e.what()
                           << std::endl;
    throw;
  }
}

void Domain::incremental_backup() {
  try {
    DomainWalkState& state = context->get_walk_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Kept apart from the items of a full backup, so the two kinds do not use up each other's
    // users.
    DomainWalkState::Backup& items = state.incremental;
    if (!items.changed_profiles) items.changed_profiles = request_changed_profiles();
    if (!items.calendar_users) items.calendar_users = request_changed_calendars();
    if (!items.changed_address_books) items.changed_address_books = request_changed_personal_ab();
    // All users in the bounds are listed, not just the changed ones: the change sets only set the
    // flags of a task, they do not decide whether it runs.
    if (!items.remaining_users) items.remaining_users = request_all_users();
    log_total(*items.remaining_users);
    if (!items.queued_users) items.queued_users.emplace();
    backup_users(items, true);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << incremental_backup_signature << ": Failed to backup domain due to: " << e.what()
                           << std::endl;
    throw;
  }
}

// The caller holds the state's mutex and has filled the remaining, queued and calendar items, and
// for an incremental backup the profile and address book sets too; they are dereferenced here
// without a test.
void Domain::backup_users(DomainWalkState::Backup& items, bool incremental) {
  if (context->are_calls_cancelled()) throw std::runtime_error("the walk was cancelled");
  // Comes before serialize so that a wrong thread count fails while nothing is on disk and the
  // domain record is not yet marked as tried.
  const unsigned int workers =
      pool_size(*context, incremental ? incremental_backup_signature : full_backup_signature);
  // Has to come before the first task; in later batches it returns at once.
  serialize();
  const auto pool = std::make_shared<ThreadPool>(workers);
  ChangeSets sets;
  sets.calendars = &*items.calendar_users;
  if (incremental) {
    sets.profiles = &*items.changed_profiles;
    sets.address_books = &*items.changed_address_books;
  }
  std::list<backupserver::User>& remaining = *items.remaining_users;
  std::list<backupserver::User>& queued = *items.queued_users;
  const IterativeBackupSettings batches = context->get_iterative_settings();
  std::uint64_t count = 0;
  while (!remaining.empty() && !context->are_calls_cancelled()) {
    // The record is queued before its node moves. splice relinks the node without copying it, so
    // references to the record stay valid.
    pool->enqueue(back_up_user, context, remaining.front(), sets);
    // A user moves over when queued, not when done, so one whose task fails is not taken up again
    // by the next walk.
    queued.splice(queued.end(), remaining, remaining.begin());
    ++count;
    // With users_count 100 and 250 users, successive walks queue 100, 100 and 50. The test follows
    // the first enqueue, so a users_count of 0 still takes one user.
    if (batches.enabled && count >= static_cast<std::uint64_t>(batches.users_count)) break;
  }
  // True in the walk that queues the last user: 200 users in batches of 100 finish in the second
  // walk, not in an empty third. A walk called again with nobody left also comes here.
  if (remaining.empty()) {
    pool->enqueue(run_common_address_book, context);
    IterativeBackupSettings settings = context->get_iterative_settings();
    // Says that no users are left to queue, not that their tasks succeeded. The settings are read
    // again and written back whole so that only this flag changes.
    settings.finished = true;
    context->set_iterative_settings(settings);
  }
  // Nothing below may run earlier: the tasks use the sets in items and decide the pool's result.
  pool->wait();
  check_pool(*pool, *context);
  // The queued list has gathered the users of all batches, so the saved list covers the whole
  // walk. It is written only after the last batch has passed check_pool.
  if (remaining.empty() && !save_user_list(queued, context->get_meta_info_directory()))
    throw std::runtime_error("can't save user list");
}

void Domain::full_restore() {
  try {
    // Must come before deserialize, whose file calls follow links.
    require_no_links_at_top(context->get_serializing_path());
    // Sets the context's domain before any task starts.
    deserialize();
    const auto pool = std::make_shared<ThreadPool>(pool_size(*context, full_restore_signature));
    for_each_user_directory(
        *context, [&](const fs::path& directory) { pool->enqueue(restore_user, context, directory); });
    // Queued whatever the user selection says.
    pool->enqueue(run_common_address_book, context);
    pool->wait();
    check_pool(*pool, *context);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << full_restore_signature << ": Restoration of domain failed due to: " << e.what()
                           << std::endl;
    throw;
  }
}

void Domain::granular_restore() {
  try {
    if (context->get_restore_parameters().scenario != mailbox_extension_specified_folder) {
      // Any other scenario is a full restore. If it fails, the error is logged there and again in
      // the handler below.
      full_restore();
      return;
    }
    require_no_links_at_top(context->get_serializing_path());
    // Users are handled one after another on the calling thread, so an exception from one of them
    // ends the walk. The domain record is not read and the common address book is not restored on
    // this path.
    for_each_user_directory(*context, [&](const fs::path& directory) {
      // Leaves only this visit; the remaining directories are still visited but nothing is done
      // for them, and the test after the loop turns the cancellation into an error.
      if (context->are_calls_cancelled()) return;
      TsLog(TsLogLvl::Info) << "granular restore for user: " << directory.filename().string() << std::endl;
      restore_user(context, directory);
    });
    if (context->are_calls_cancelled()) throw std::runtime_error("the walk was cancelled");
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << granular_restore_signature
                           << ": Granular restoration of domain failed due to: " << e.what() << std::endl;
    throw;
  }
}

void Domain::serialize() {
  DomainWalkState& state = context->get_walk_state();
  // Without this a second batch would find the directory made by the first and fail below. The
  // flag is shared by full and incremental backups of one context and is guarded by the mutex that
  // the caller holds.
  if (state.domain_record_written) return;
  // Set before anything is tried: a failed attempt is not repeated by a later walk.
  state.domain_record_written = true;
  if (context->get_domain().empty()) throw std::invalid_argument("context domain value is empty");
  const fs::path directory = file_names::domain_directory(context->get_serializing_path());
  // An existing record is never added to or replaced.
  if (fs::exists(directory)) throw std::runtime_error("path " + directory.string() + " already exists");
  boost::system::error_code error;
  // create_directory gives false without an error when the directory is already there, hence both
  // tests. It makes one level only, so the parent must exist.
  if (!fs::create_directory(directory, error) || error)
    throw std::runtime_error("cannot create directory: " + directory.string());
  const fs::path file = file_names::domain_file(context->get_serializing_path());
  // A cut name would restore as another domain: write_file leaves no file that is not whole.
  const ts_status::Status written = voduvuva_common::write_file(file.string(), context->get_domain());
  // A failed open is told apart from a failed write because its log line also gives the system's
  // reason.
  if (written.failed_at(ts_status::Step::open)) {
    TsLog(TsLogLvl::Error) << serialize_signature << ": Cannot create domain info file " << file
                           << ", errno: " << written.reason() << std::endl;
    throw std::runtime_error("cannot create domain info file");
  }
  if (!written) {
    TsLog(TsLogLvl::Error) << serialize_signature << ": Cannot write domain info file " << file << std::endl;
    throw std::runtime_error("stream writing failed");
  }
  if (!create_meta_info_subdirectories(context->get_meta_info_directory()))
    throw std::runtime_error("cannot create meta info directories");
}

void Domain::deserialize() {
  const fs::path directory = file_names::domain_directory(context->get_serializing_path());
  // is_directory is false for a missing path as well, so one message covers both cases.
  if (!fs::is_directory(directory)) {
    TsLog(TsLogLvl::Error) << deserialize_signature << ": Domain dir " << directory
                           << " either doesn't exist or is not directory" << std::endl;
    throw std::runtime_error("domain is not found");
  }
  const fs::path file = file_names::domain_file(context->get_serializing_path());
  if (!fs::exists(file)) {
    TsLog(TsLogLvl::Error) << deserialize_signature << ": Domain info file is not found" << std::endl;
    throw std::runtime_error("domain info is not found");
  }
  // Binary, so the name comes back byte for byte as it was stored.
  std::ifstream in(file.string(), std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    // errno is read before anything is logged, as logging may change it.
    const std::string reason = voduvuva_common::strerror_string(errno);
    TsLog(TsLogLvl::Error) << deserialize_signature << ": Failed to read file " << file
                           << ", errno: " << reason << std::endl;
    throw std::runtime_error("failed to read file");
  }
  // The whole file is the domain name; a line end in it would become part of the name. The extra
  // parentheses keep this from being parsed as a function declaration.
  std::string domain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("stream reading failed");
  context->set_domain(domain);
}

}  // namespace vk_workmail
