// bare_client: the least a full backup of a mail domain must do, as the yardstick of the module's
// speed. One TLS channel (or one per thread), the domain's users list, and for each user the mailbox
// full-backup stream, every letter and index database written to a file of its own in wire form, as the
// module's data tree keeps them. Users are shared out to the threads one at a time. Its allocator is
// tuned as the module's is (vk_workmail_module/malloc_tuning.h); --malloc defaults leaves glibc's own.
//
//   bare_client --target HOST:PORT --token-file FILE --domain NAME --out DIR [--threads N]
//       [--channels one|per-thread] [--end-ts N] [--max-message-size BYTES] [--channel-arg NAME=N]...
//       [--malloc tuned|defaults] [--resource-quota BYTES] [--calls mailbox|all]
//   bare_client --target HOST:PORT --token-file FILE --restore-from DIR [--threads N] [...]
//
// --calls all makes the calls the module makes, each answer written to the file the module gives it:
// for the domain the calendars' user list and the common address book, for each user besides the
// mailbox stream its folder tree, its profile and personal book and, for a user with calendars, the
// calendars' user record, the calendars and each calendar's events. --restore-from restores instead:
// for each user directory in DIR/users (a tree as the backup writes it), one mailbox restore stream,
// every index database and then every letter read from its file and written into the stream, and each
// result of the service checked (one a request, none empty).
//
// The server is verified against gRPC's default roots (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH). Each
// --channel-arg sets an integer argument of the channels, for trying gRPC's own knobs
// (grpc.http2.bdp_probe, grpc.http2.lookahead_bytes, grpc.http2.max_frame_size, ...), and
// --resource-quota gives the channel a gRPC resource quota of that many bytes. On success it
// prints one line
// "users U letters L bytes B seconds S calls C" (B: bytes of the letter and index files written, or
// read for a restore; C: the calls made) and exits 0; any failed call, refused name, read, write or
// close, or a result of a restore missing or empty prints the reason on standard error and exits 1.
#include <absl/synchronization/mutex.h>
#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "addressbook/common/common_ab.grpc.pb.h"
#include "addressbook/personal/personal_ab.grpc.pb.h"
#include "calendar/v1/calendarBackupV1.grpc.pb.h"
#include "profile/profile.grpc.pb.h"
#include "proto/backup.grpc.pb.h"
#include "vk_workmail_module/malloc_tuning.h"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

const char usage[] =
    "usage: bare_client --target HOST:PORT --token-file FILE --domain NAME --out DIR [--threads N]\n"
    "  [--channels one|per-thread] [--end-ts N] [--max-message-size BYTES] [--channel-arg NAME=N]...\n"
    "  [--malloc tuned|defaults] [--resource-quota BYTES] [--calls mailbox|all]\n"
    "       bare_client --target HOST:PORT --token-file FILE --restore-from DIR [--threads N] [...]\n";

struct Options {
  std::string target;
  std::string token;
  std::string domain;
  std::string out;
  unsigned threads = 1;
  bool channel_per_thread = false;
  std::int64_t end_ts = 0;
  int max_message_size = 4 * 1024 * 1024;
  std::size_t resource_quota = 0;  // bytes; 0: none
  bool all_calls = false;          // the module's calls, not only the mailbox stream
  std::string restore_from;        // a tree to restore; empty: a backup
  std::vector<std::pair<std::string, int>> channel_arguments;
};

struct Totals {
  std::atomic<std::uint64_t> letters{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> calls{0};
};

std::shared_ptr<grpc::Channel> open_channel(const Options& options) {
  // As the module does (vk_workmail/src/grpc_client.cpp): the distribution's Abseil checks every lock
  // of gRPC's mutexes for lock-order cycles under one process-wide lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(options.max_message_size);
  arguments.SetMaxSendMessageSize(options.max_message_size);
  // Channels of their own make connections of their own.
  if (options.channel_per_thread) arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  for (const auto& [name, value] : options.channel_arguments) arguments.SetInt(name, value);
  if (options.resource_quota != 0) {
    grpc::ResourceQuota quota("bare_client");
    arguments.SetResourceQuota(quota.Resize(options.resource_quota));
  }
  grpc::experimental::TlsChannelCredentialsOptions tls;
  auto credentials = grpc::experimental::TlsCredentials(tls);
  if (!credentials) throw std::runtime_error("cannot create TLS channel credentials");
  return grpc::CreateCustomChannel(options.target, credentials, arguments);
}

// One stub of each service on a channel, made once and shared by every call and thread on it, as the
// module's context keeps them (making a stub registers each method of its service under the channel's
// lock).
struct Stubs {
  explicit Stubs(const std::shared_ptr<grpc::Channel>& channel)
      : mailbox(backupserver::BackupMailbox::NewStub(channel)),
        calendars(calendarbackup::BackupCalendarV1::NewStub(channel)),
        profiles(userprofilebackup::v1::Profiles::NewStub(channel)),
        personal_books(personaladdressbooksbackup::v1::PersonalBooks::NewStub(channel)),
        common_books(commonaddressbooksbackup::v1::CommonBooks::NewStub(channel)) {}
  std::unique_ptr<backupserver::BackupMailbox::Stub> mailbox;
  std::unique_ptr<calendarbackup::BackupCalendarV1::Stub> calendars;
  std::unique_ptr<userprofilebackup::v1::Profiles::Stub> profiles;
  std::unique_ptr<personaladdressbooksbackup::v1::PersonalBooks::Stub> personal_books;
  std::unique_ptr<commonaddressbooksbackup::v1::CommonBooks::Stub> common_books;
};

std::string status_text(const grpc::Status& status) {
  return "code " + std::to_string(static_cast<int>(status.error_code())) + ": " + status.error_message();
}

// A name from the service that becomes one file name.
bool is_one_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

void make_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

// Writes the message's wire form into a new file; a file that is not written completely is removed.
void write_message(const google::protobuf::Message& message, const std::string& path, std::string& buffer) {
  if (!message.SerializeToString(&buffer)) throw std::runtime_error("cannot serialize " + path);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t written = write(fd, buffer.data() + done, buffer.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const std::string reason = std::strerror(errno);
      close(fd);
      unlink(path.c_str());
      throw std::runtime_error("cannot write " + path + ": " + reason);
    }
    done += static_cast<std::size_t>(written);
  }
  if (close(fd) != 0) {
    const std::string reason = std::strerror(errno);
    unlink(path.c_str());
    throw std::runtime_error("cannot close " + path + ": " + reason);
  }
}

void check(const grpc::Status& status, const std::string& what) {
  if (!status.ok()) throw std::runtime_error(what + " failed, " + status_text(status));
}

// The names in a directory, sorted; none when it does not exist.
std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) {
    if (errno == ENOENT) return names;
    throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  errno = 0;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int error = errno;
  closedir(directory);
  if (error != 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(error));
  std::sort(names.begin(), names.end());
  return names;
}

// The whole content of a regular file into content.
void read_file(const std::string& path, std::string& content) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  content.clear();
  char block[65536];
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::string reason = std::strerror(errno);
      close(fd);
      throw std::runtime_error("cannot read " + path + ": " + reason);
    }
    if (got == 0) break;
    content.append(block, static_cast<std::size_t>(got));
  }
  close(fd);
}

// The users with calendars, from the calendars' user list.
std::unordered_set<std::string> calendar_users(Stubs& stubs, const Options& options, Totals& totals) {
  grpc::ClientContext context;
  calendarbackup::UserListRequest request;
  request.set_token(options.token);
  auto reader = stubs.calendars->UserList(&context, request);
  std::unordered_set<std::string> emails;
  calendarbackup::UserListResponse response;
  while (reader->Read(&response))
    if (response.has_user()) emails.insert(response.user().email());
  check(reader->Finish(), "UserList");
  ++totals.calls;
  return emails;
}

// The common address book, a file per contact.
void back_up_common_book(Stubs& stubs, const Options& options, Totals& totals) {
  const std::string contacts = options.out + "/contacts";
  make_directory(contacts);
  grpc::ClientContext context;
  commonaddressbooksbackup::v1::ListRequest request;
  request.set_token(options.token);
  request.set_domain(options.domain);
  auto reader = stubs.common_books->Dump(&context, request);
  commonaddressbooksbackup::v1::DumpResponse response;
  std::string buffer;
  while (reader->Read(&response)) {
    const std::string& email = response.contact().email();
    if (!is_one_component("contact_" + email + ".bin")) throw std::runtime_error("refused contact " + email);
    write_message(response.contact(), contacts + "/contact_" + email + ".bin", buffer);
  }
  check(reader->Finish(), "CommonBooks Dump");
  ++totals.calls;
}

// A user's record of one service (DumpByUser), written to file.
template <class Stub, class Request, class Response, class Record>
void dump_user_record(Stub& stub, const Options& options, const std::string& email,
                      const Record& (Response::*record)() const, const std::string& file, Totals& totals,
                      std::string& buffer) {
  grpc::ClientContext context;
  Request request;
  request.set_token(options.token);
  request.set_email(email);
  Response response;
  check(stub.DumpByUser(&context, request, &response), "DumpByUser of " + email + " for " + file);
  write_message((response.*record)(), file, buffer);
  ++totals.calls;
}

// A user's other entities as the module fetches them: the folder tree, the profile, the personal book
// and, when the user has calendars, the calendars' user record, the calendars and their events.
void back_up_user_entities(Stubs& stubs, const Options& options, const std::string& email,
                           const std::string& user, bool calendars, Totals& totals, std::string& buffer) {
  {
    grpc::ClientContext context;
    backupserver::MailboxStructureRequest request;
    request.set_token(options.token);
    request.set_email(email);
    auto reader = stubs.mailbox->MailboxStructure(&context, request);
    backupserver::MailboxStructureResponse response;
    while (reader->Read(&response)) continue;
    check(reader->Finish(), "MailboxStructure of " + email);
    ++totals.calls;
  }
  dump_user_record<userprofilebackup::v1::Profiles::Stub, userprofilebackup::v1::DumpRequest>(
      *stubs.profiles, options, email, &userprofilebackup::v1::DumpResponse::profile, user + "/Profile.bin",
      totals, buffer);
  dump_user_record<personaladdressbooksbackup::v1::PersonalBooks::Stub,
                   personaladdressbooksbackup::v1::DumpRequest>(
      *stubs.personal_books, options, email, &personaladdressbooksbackup::v1::DumpResponse::book,
      user + "/Book.bin", totals, buffer);
  if (!calendars) return;
  auto& stub = stubs.calendars;
  const std::string directory = user + "/calendars";
  make_directory(directory);
  {
    grpc::ClientContext context;
    calendarbackup::DumpUserRequest request;
    request.set_token(options.token);
    request.set_email(email);
    calendarbackup::DumpUserResponse response;
    check(stub->DumpUser(&context, request, &response), "DumpUser of " + email);
    write_message(response, directory + "/CalendarsUser.bin", buffer);
    ++totals.calls;
  }
  calendarbackup::DumpCalendarsResponse calendar_list;
  {
    grpc::ClientContext context;
    calendarbackup::DumpCalendarRequest request;
    request.set_token(options.token);
    request.set_email(email);
    check(stub->DumpCalendars(&context, request, &calendar_list), "DumpCalendars of " + email);
    ++totals.calls;
  }
  for (const auto& calendar : calendar_list.calendars()) {
    if (!is_one_component(calendar.uid())) throw std::runtime_error("refused calendar " + calendar.uid());
    const std::string calendar_directory = directory + "/" + calendar.uid();
    make_directory(calendar_directory);
    write_message(calendar, calendar_directory + "/Calendar.bin", buffer);
    make_directory(calendar_directory + "/events");
    grpc::ClientContext context;
    calendarbackup::EventListRequest request;
    request.set_token(options.token);
    request.set_email(email);
    request.set_calendar_uid(calendar.uid());
    auto reader = stub->DumpEvents(&context, request);
    calendarbackup::DumpEventResponse response;
    try {
      while (reader->Read(&response)) {
        if (!response.has_event()) continue;
        const auto& event = response.event();
        if (!is_one_component(event.uid())) throw std::runtime_error("refused event " + event.uid());
        const std::string event_directory = calendar_directory + "/events/" + event.uid();
        make_directory(event_directory);
        write_message(event, event_directory + "/Event.bin", buffer);
      }
    } catch (...) {
      context.TryCancel();
      reader->Finish();
      throw;
    }
    check(reader->Finish(), "DumpEvents of " + email);
    ++totals.calls;
  }
}

// One user's mailbox restore stream: a writer thread sends every index database and then every letter,
// each read from its file just before it is sent, while this thread reads the results.
void restore_user(backupserver::BackupMailbox::Stub& stub, const Options& options, const std::string& email,
                  Totals& totals) {
  const std::string user = options.restore_from + "/users/" + email;
  const auto databases = list_directory(user + "/xindex_db");
  const auto letters = list_directory(user + "/letters");
  grpc::ClientContext context;
  auto stream = stub.RestoreMailbox(&context);
  std::uint64_t sent = 0;
  std::uint64_t bytes = 0;
  std::string writer_error;
  bool every_request_taken = false;
  std::thread writer([&] {
    try {
      backupserver::RestoreMailboxRequest request;
      request.set_token(options.token);
      request.set_email(email);
      std::string content;
      backupserver::XindexDB db;
      every_request_taken = [&] {
        for (const auto& name : databases) {
          read_file(user + "/xindex_db/" + name, content);
          if (!db.ParseFromString(content)) throw std::runtime_error("cannot parse " + name);
          request.set_xindex_db(db.db());
          bytes += content.size();
          if (!stream->Write(request)) return false;
          ++sent;
        }
        request.clear_xindex_db();
        for (const auto& name : letters) {
          read_file(user + "/letters/" + name, content);
          if (!request.mutable_letter()->ParseFromString(content))
            throw std::runtime_error("cannot parse " + name);
          bytes += content.size();
          if (!stream->Write(request)) return false;
          ++sent;
        }
        return true;
      }();
    } catch (const std::exception& error) {
      writer_error = error.what();
    }
    stream->WritesDone();
  });
  std::uint64_t results = 0;
  bool empty_result = false;
  backupserver::RestoreResponse response;
  while (stream->Read(&response)) {
    if (response.result().empty()) empty_result = true;
    ++results;
  }
  writer.join();
  const grpc::Status status = stream->Finish();
  check(status, "RestoreMailbox of " + email);
  if (!writer_error.empty()) throw std::runtime_error("RestoreMailbox of " + email + ": " + writer_error);
  if (!every_request_taken) throw std::runtime_error("RestoreMailbox of " + email + " refused a request");
  if (empty_result || results != sent)
    throw std::runtime_error("RestoreMailbox of " + email + ": " + std::to_string(results) + " results for " +
                             std::to_string(sent) + " requests");
  totals.letters += letters.size();
  totals.bytes += bytes;
  ++totals.calls;
}

std::vector<std::string> list_users(backupserver::BackupMailbox::Stub& stub, const Options& options) {
  grpc::ClientContext context;
  backupserver::UsersRequest request;
  request.set_domain(options.domain);
  request.set_token(options.token);
  auto reader = stub.Users(&context, request);
  std::vector<std::string> emails;
  backupserver::UsersResponse response;
  while (reader->Read(&response))
    for (const auto& user : response.user()) emails.push_back(user.email());
  const grpc::Status status = reader->Finish();
  if (!status.ok()) throw std::runtime_error("Users failed, " + status_text(status));
  return emails;
}

void back_up_user(Stubs& stubs, const Options& options, const std::string& email, bool calendars,
                  Totals& totals, std::string& buffer) {
  if (!is_one_component(email)) throw std::runtime_error("refused user name " + email);
  const std::string user = options.out + "/users/" + email;
  make_directory(user);
  make_directory(user + "/letters");
  make_directory(user + "/xindex_db");

  backupserver::FullBackupRequest request;
  request.set_token(options.token);
  request.set_email(email);
  request.set_end_ts(options.end_ts);
  request.set_skipdeleted(true);
  request.set_sendpermanentlyremoved(false);
  grpc::ClientContext context;
  auto reader = stubs.mailbox->FullBackup(&context, request);
  backupserver::BackupResponse response;
  std::uint64_t databases = 0;
  try {
    while (reader->Read(&response)) {
      if (response.has_letter()) {
        const auto& letter = response.letter();
        if (!is_one_component(letter.uidl()))
          throw std::runtime_error("refused letter name " + letter.uidl());
        write_message(letter, user + "/letters/" + letter.uidl(), buffer);
        ++totals.letters;
      } else if (response.has_xindex_db()) {
        write_message(response.xindex_db(),
                      user + "/xindex_db/xindex_db_" + std::to_string(options.end_ts) + "_" +
                          std::to_string(databases++) + ".bin",
                      buffer);
      } else if (response.has_total()) {
        continue;
      } else {
        throw std::runtime_error("unknown response in the FullBackup stream of " + email);
      }
      totals.bytes += buffer.size();
    }
  } catch (...) {
    context.TryCancel();
    reader->Finish();
    throw;
  }
  const grpc::Status status = reader->Finish();
  if (!status.ok()) throw std::runtime_error("FullBackup of " + email + " failed, " + status_text(status));
  ++totals.calls;
  if (options.all_calls) back_up_user_entities(stubs, options, email, user, calendars, totals, buffer);
}

int run(const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  const bool restore = !options.restore_from.empty();
  if (!restore) make_directory(options.out + "/users");
  auto shared = open_channel(options);
  Stubs shared_stubs(shared);
  Totals totals;
  std::vector<std::string> emails;
  std::unordered_set<std::string> with_calendars;
  if (restore) {
    emails = list_directory(options.restore_from + "/users");
  } else {
    emails = list_users(*shared_stubs.mailbox, options);
    ++totals.calls;
    if (options.all_calls) {
      with_calendars = calendar_users(shared_stubs, options, totals);
      back_up_common_book(shared_stubs, options, totals);
    }
  }

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::string first_error;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < options.threads; ++t) {
    workers.emplace_back([&] {
      try {
        std::unique_ptr<Stubs> own_stubs;
        if (options.channel_per_thread) own_stubs = std::make_unique<Stubs>(open_channel(options));
        Stubs& stubs = own_stubs ? *own_stubs : shared_stubs;
        std::string buffer;
        for (std::size_t i = next++; i < emails.size() && !failed; i = next++) {
          if (restore) {
            restore_user(*stubs.mailbox, options, emails[i], totals);
          } else {
            back_up_user(stubs, options, emails[i], with_calendars.count(emails[i]) != 0, totals, buffer);
          }
        }
      } catch (const std::exception& error) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!failed.exchange(true)) first_error = error.what();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  if (failed) {
    std::cerr << "bare_client: " << first_error << std::endl;
    return exit_failure;
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  std::cout << "users " << emails.size() << " letters " << totals.letters << " bytes " << totals.bytes
            << " seconds " << seconds.count() << " calls " << totals.calls << std::endl;
  return std::cout ? 0 : exit_failure;
}

std::string read_token(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string token;
  if (!in || !std::getline(in, token) || token.empty())
    throw std::runtime_error("cannot read a token from " + path);
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options;
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; ++i) {
      const std::string name = argv[i];
      if (name == "--channel-arg" && i + 1 < argc) {
        const std::string pair = argv[++i];
        const auto equals = pair.find('=');
        if (equals == std::string::npos || equals == 0)
          throw std::invalid_argument("--channel-arg wants NAME=N");
        std::size_t used = 0;
        const int value = std::stoi(pair.substr(equals + 1), &used);
        if (used != pair.size() - equals - 1) throw std::invalid_argument("--channel-arg wants NAME=N");
        options.channel_arguments.emplace_back(pair.substr(0, equals), value);
      } else if (name.rfind("--", 0) == 0 && i + 1 < argc) {
        values[name] = argv[++i];
      } else {
        std::cerr << usage;
        return exit_usage;
      }
    }
    const auto take = [&](const char* name, bool required) {
      const auto found = values.find(name);
      if (found == values.end()) {
        if (required) throw std::invalid_argument(std::string(name) + " is missing");
        return std::string();
      }
      std::string value = found->second;
      values.erase(found);
      return value;
    };
    const auto number = [](const std::string& text, long long low) {
      std::size_t used = 0;
      const long long value = std::stoll(text, &used);
      if (used != text.size() || value < low) throw std::invalid_argument("bad number " + text);
      return value;
    };
    options.target = take("--target", true);
    options.token = read_token(take("--token-file", true));
    options.restore_from = take("--restore-from", false);
    const bool restore = !options.restore_from.empty();
    options.domain = take("--domain", !restore);
    options.out = take("--out", !restore);
    std::string text;
    if (!(text = take("--threads", false)).empty()) options.threads = static_cast<unsigned>(number(text, 1));
    if (!(text = take("--channels", false)).empty()) {
      if (text != "one" && text != "per-thread")
        throw std::invalid_argument("--channels is one or per-thread");
      options.channel_per_thread = text == "per-thread";
    }
    if (!(text = take("--end-ts", false)).empty()) options.end_ts = number(text, 0);
    if (!(text = take("--max-message-size", false)).empty())
      options.max_message_size = static_cast<int>(number(text, 1));
    if (!(text = take("--resource-quota", false)).empty())
      options.resource_quota = static_cast<std::size_t>(number(text, 1));
    if (!(text = take("--calls", false)).empty()) {
      if (text != "mailbox" && text != "all") throw std::invalid_argument("--calls is mailbox or all");
      options.all_calls = text == "all";
    }
    text = take("--malloc", false);
    if (!text.empty() && text != "tuned" && text != "defaults")
      throw std::invalid_argument("--malloc is tuned or defaults");
    if (!values.empty()) throw std::invalid_argument("unknown option " + values.begin()->first);
    // No thread of gRPC's runs before the channel is opened.
    if (text != "defaults") vk_workmail_module::tune_malloc();
    return run(options);
  } catch (const std::invalid_argument& error) {
    std::cerr << "bare_client: " << error.what() << "\n" << usage;
    return exit_usage;
  } catch (const std::exception& error) {
    std::cerr << "bare_client: " << error.what() << std::endl;
    return exit_failure;
  }
}
