// backupserver.BackupMailbox: domains, users, folders, letters and index databases.
#include <algorithm>
#include <set>

#include "proto/backup.grpc.pb.h"
#include "server_core.h"

namespace fake_workmail {

namespace {

using grpc::ServerContext;
using grpc::Status;

// Splits long lists over several messages: 250 users go out as responses of 100, 100 and 50.
const std::size_t users_per_response = 100;
const std::size_t folders_per_response = 100;

std::string flag(bool value) {
  return value ? "true" : "false";
}

// Each handler constructs its Call first, then copies between the state and the messages under
// state_mutex, and ends the call through call.end(), either directly or inside send_stream() and
// read_stream(). The Call has to come before the lock: its constructor may apply a changed knob
// file, which takes state_mutex itself, and a std::mutex locked twice by one thread hangs.
class MailboxService final : public backupserver::BackupMailbox::Service {
 public:
  explicit MailboxService(Server::Core& core) : core_(core) {}

  Status GetVersion(ServerContext* context, const backupserver::Empty*,
                    backupserver::VersionResponse* response) override {
    Call call(core_, "BackupMailbox/GetVersion");
    // A null token skips the token check, so a client can ask for the version before it has one.
    // Delays and "fail" knobs still apply.
    Status status = call.begin(nullptr);
    if (!status.ok()) return call.end(status);
    const Knobs knobs = core_.knobs();
    // The header is added before the answer is filled in, so it goes out even when empty_response
    // leaves the message blank. server_time_text is sent as it stands, with no check that it is a
    // number.
    if (!knobs.omit_server_time) {
      const std::string time =
          knobs.server_time_text ? *knobs.server_time_text : std::to_string(core_.clock.load());
      context->AddInitialMetadata("x-server-time", time);
      call.field("x-server-time") = time;
    }
    if (!call.acting(FaultAction::empty_response)) {
      response->set_version(core_.settings.version);
      response->set_commit_hash(core_.settings.commit_hash);
      response->set_protocol_version(core_.settings.protocol_version);
    }
    return call.end(Status::OK);
  }

  Status Domains(ServerContext*, const backupserver::DomainsRequest* request,
                 grpc::ServerWriter<backupserver::DomainsResponse>* writer) override {
    Call call(core_, "BackupMailbox/Domains");
    Status status = call.begin(&request->token());
    if (!status.ok()) return call.end(status);
    std::vector<backupserver::DomainsResponse> items;
    {
      // The lock covers the copying only. send_stream() can pause for a knob or wait for a slow
      // client, and holding the mutex there would block every handler that needs the state.
      std::lock_guard<std::mutex> lock(core_.state_mutex);
      for (const auto& domain : core_.state.domains) items.emplace_back().set_domain(domain.name);
    }
    return send_stream(call, writer, std::move(items), false);
  }

  Status Users(ServerContext*, const backupserver::UsersRequest* request,
               grpc::ServerWriter<backupserver::UsersResponse>* writer) override {
    Call call(core_, "BackupMailbox/Users");
    // Set before begin(), which compares the user of a fault knob with this value. Here a knob's
    // user therefore has to name the domain.
    call.set_user(request->domain());
    call.field("domain") = request->domain();
    Status status = call.begin(&request->token());
    if (!status.ok()) return call.end(status);
    std::vector<backupserver::UsersResponse> items;
    {
      std::lock_guard<std::mutex> lock(core_.state_mutex);
      const Domain* domain = core_.state.find_domain(request->domain());
      if (domain == nullptr) return call.end(not_found("domain not found"));
      for (std::size_t i = 0; i < domain->users.size(); ++i) {
        // Opens a new response at i = 0, 100, 200 and so on. A domain without users yields no
        // response at all, and the stream still ends with OK because the last argument of
        // send_stream() is false.
        if (i % users_per_response == 0) items.emplace_back();
        const User& user = domain->users[i];
        auto* record = items.back().add_user();
        record->set_email(user.email);
        record->set_realname(user.real_name);
        record->set_shared(user.shared);
      }
    }
    return send_stream(call, writer, std::move(items), false);
  }

  Status MailboxStructure(ServerContext*, const backupserver::MailboxStructureRequest* request,
                          grpc::ServerWriter<backupserver::MailboxStructureResponse>* writer) override {
    Call call(core_, "BackupMailbox/MailboxStructure");
    Status status = call.begin_for(request->email(), request->token());
    if (!status.ok()) return call.end(status);
    std::vector<backupserver::MailboxStructureResponse> items;
    {
      std::lock_guard<std::mutex> lock(core_.state_mutex);
      const User* user = core_.state.find_user(request->email());
      if (user == nullptr) return call.end(not_found("user not found"));
      // One pass over the letters counts those not deleted by folder. A folder without letters has
      // no entry here and gets 0 when operator[] creates it below.
      std::map<std::int64_t, std::int64_t> totals;
      for (const auto& [uidl, letter] : user->letters)
        if (!letter.deleted) ++totals[letter.folder_id];
      // Every id that some folder names as its parent, so that "children" is a lookup instead of a
      // search per folder. With folder 1 (parent -1) and folder 2 (parent 1) the set is {-1, 1}:
      // folder 1 gets child false and children true, folder 2 the reverse.
      std::set<std::int64_t> parents;
      for (const auto& [id, folder] : user->folders) parents.insert(folder.parent);
      std::size_t i = 0;
      for (const auto& [id, folder] : user->folders) {
        if (i++ % folders_per_response == 0) items.emplace_back();
        auto* structure = items.back().add_mailbox_structure();
        structure->set_id(folder.id);
        structure->set_system(folder.system);
        structure->set_type(folder.type);
        structure->set_name(folder.name);
        structure->set_messages_total(totals[folder.id]);
        structure->set_parent(folder.parent);
        structure->set_child(folder.parent != -1);
        structure->set_children(parents.count(folder.id) != 0);
      }
    }
    return send_stream(call, writer, std::move(items), false);
  }

  Status CreateMailboxFolder(ServerContext*, const backupserver::CreateMailboxFolderRequest* request,
                             backupserver::CreateMailboxFolderResponse* response) override {
    Call call(core_, "BackupMailbox/CreateMailboxFolder");
    call.field("id") = std::to_string(request->id());
    call.field("name") = request->name();
    call.field("parent") = std::to_string(request->parent());
    Status status = call.begin_for(request->email(), request->token());
    if (!status.ok()) return call.end(status);
    // Leaves before the state is touched: the client sees OK with a folder id of 0, and no folder
    // is made.
    if (call.acting(FaultAction::empty_response)) return call.end(Status::OK);
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    User* user = core_.state.find_user(request->email());
    if (user == nullptr) return call.end(not_found("user not found"));
    // Checked before the parent, so a bad name under a missing parent is reported as
    // INVALID_ARGUMENT and not as NOT_FOUND.
    if (request->name().empty() || request->name().find('/') != std::string::npos)
      return call.end(Status(grpc::StatusCode::INVALID_ARGUMENT, "bad folder name"));
    // A parent of -1 stands for the top level, which has no folder entry to look up.
    if (request->parent() != -1 && user->folders.count(request->parent()) == 0)
      return call.end(not_found("parent folder not found"));
    // The loop below does two jobs: it refuses a name already used under the same parent (the same
    // name elsewhere is fine) and finds the largest id. With folders 1 and 5 the new one gets
    // 700001, and the next 700002.
    std::int64_t largest = 700000;  // ids of folders made here never collide with proposed ones
    for (const auto& [id, folder] : user->folders) {
      if (folder.parent == request->parent() && folder.name == request->name())
        return call.end(Status(grpc::StatusCode::ALREADY_EXISTS, "folder exists"));
      largest = std::max(largest, id);
    }
    Folder folder{largest + 1, false, "user", request->name(), request->parent()};
    user->folders[folder.id] = folder;
    response->set_folderid(folder.id);
    call.field("folderId") = std::to_string(folder.id);
    return call.end(Status::OK);
  }

  Status FullBackup(ServerContext*, const backupserver::FullBackupRequest* request,
                    grpc::ServerWriter<backupserver::BackupResponse>* writer) override {
    Call call(core_, "BackupMailbox/FullBackup");
    call.field("end_ts") = std::to_string(request->end_ts());
    call.field("skipDeleted") = flag(request->skipdeleted());
    call.field("sendPermanentlyRemoved") = flag(request->sendpermanentlyremoved());
    Status status = call.begin_for(request->email(), request->token());
    if (!status.ok()) return call.end(status);
    // An end_ts of 0 or less sets no upper limit. With end_ts 100 a letter changed at 100 is sent
    // and one changed at 101 is not. Deleted letters are included unless skipDeleted is set.
    const auto wanted = [request](const Letter& letter) {
      if (request->end_ts() > 0 && letter.changed_at > request->end_ts()) return false;
      return !(letter.deleted && request->skipdeleted());
    };
    return send_backup(call, request->email(), wanted, writer);
  }

  Status IncrementalBackup(ServerContext*, const backupserver::IncrementalBackupRequest* request,
                           grpc::ServerWriter<backupserver::BackupResponse>* writer) override {
    Call call(core_, "BackupMailbox/IncrementalBackup");
    call.field("start_ts") = std::to_string(request->start_ts());
    call.field("end_ts") = std::to_string(request->end_ts());
    call.field("notSendUpdate") = flag(request->notsendupdate());
    call.field("skipDeleted") = flag(request->skipdeleted());
    call.field("sendPermanentlyRemoved") = flag(request->sendpermanentlyremoved());
    Status status = call.begin_for(request->email(), request->token());
    if (!status.ok()) return call.end(status);
    // The window excludes its start and includes its end: for 100 to 200, letters changed at 101
    // and 200 are sent, those changed at 100 and 201 are not. A next run that starts at 200
    // therefore neither repeats nor misses a letter on the border.
    const auto wanted = [request](const Letter& letter) {
      if (letter.changed_at <= request->start_ts()) return false;
      if (request->end_ts() > 0 && letter.changed_at > request->end_ts()) return false;
      // Drops letters that existed before the window and only changed inside it. With start_ts
      // 100, a letter created at 90 and changed at 150 passes the checks above but stops here.
      if (request->notsendupdate() && letter.created_at <= request->start_ts()) return false;
      return !(letter.deleted && request->skipdeleted());
    };
    return send_backup(call, request->email(), wanted, writer);
  }

  Status RestoreMailbox(ServerContext*,
                        grpc::ServerReaderWriter<backupserver::RestoreResponse,
                                                 backupserver::RestoreMailboxRequest>* stream) override {
    Call call(core_, "BackupMailbox/RestoreMailbox");
    // The index databases of one stream replace the user's list when the stream ends: each distinct
    // blob once, in the order it first came.
    std::map<std::string, std::vector<std::string>> blobs;
    // Called once the stream is over, whatever its status, so blobs received before a failing
    // request still replace the list. Users are looked up again because the state may have been
    // replaced meanwhile; one that is gone is skipped. A user for whom no blob came keeps the old
    // list.
    const auto store_blobs = [&] {
      std::lock_guard<std::mutex> lock(core_.state_mutex);
      for (auto& [email, list] : blobs)
        if (User* user = core_.state.find_user(email)) user->xindex_dbs = std::move(list);
    };
    // Runs for each request after read_stream() has checked its token. Letters are stored at once,
    // while blobs are only collected. A status other than OK ends the stream, but letters stored
    // by then stay.
    const auto handle = [&](const backupserver::RestoreMailboxRequest& request) {
      // read_stream() sets the call's user but not this field. It is overwritten by each request,
      // so the log shows the last email of the stream.
      call.field("email") = request.email();
      backupserver::RestoreResponse response;
      {
        std::lock_guard<std::mutex> lock(core_.state_mutex);
        User* user = core_.state.find_user(request.email());
        if (user == nullptr) return not_found("user not found");
        if (!request.xindex_db().empty()) {
          auto& list = blobs[request.email()];
          if (std::find(list.begin(), list.end(), request.xindex_db()) == list.end())
            list.push_back(request.xindex_db());
          // Counts blobs received, not blobs kept: A, B, A logs 3 and keeps A and B.
          call.count("xindex_dbs");
          response.set_result("xindex_db stored");
        }
        if (request.has_letter()) {
          const auto& received = request.letter();
          Letter letter;
          // A letter that brings its own uidl replaces a stored one with the same uidl; only an
          // empty uidl gets a generated name.
          letter.uidl = received.uidl().empty() ? new_uidl(*user) : received.uidl();
          letter.content = received.content();
          letter.error = received.error();
          letter.folder_id = received.fldid();
          // Both times are set to now, so a restored letter counts as new in a later incremental
          // backup. Restored at 500, it passes a start_ts of 499 even with notSendUpdate.
          letter.created_at = letter.changed_at = core_.clock;
          // Built before the letter is moved into the map, after which its uidl can no longer be
          // relied on. If the request also had a blob, this text replaces the one set for it.
          response.set_result("letter " + letter.uidl + " stored");
          user->letters[letter.uidl] = std::move(letter);
          call.count("letters");
        }
      }
      // Written after the lock is released, so a client slow to read its answers does not hold up
      // the state.
      if (!stream->Write(response)) return Status(grpc::StatusCode::CANCELLED, "client went away");
      return Status::OK;
    };
    const Status status = read_stream<backupserver::RestoreMailboxRequest>(
        call, stream, [](const backupserver::RestoreMailboxRequest& request) { return request.email(); },
        handle);
    store_blobs();
    // The call was already ended and logged inside read_stream(), so the status is just passed on.
    return status;
  }

  Status RestoreEml(ServerContext*, const backupserver::RestoreEmlRequest* request,
                    backupserver::RestoreResponse* response) override {
    Call call(core_, "BackupMailbox/RestoreEml");
    // The fields are filled before begin_for(), so a refused call is logged with them too. Of the
    // letter only its size is logged.
    call.field("folder_id") = std::to_string(request->folder_id());
    call.field("eml_size") = std::to_string(request->eml().size());
    Status status = call.begin_for(request->email(), request->token());
    if (!status.ok()) return call.end(status);
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    User* user = core_.state.find_user(request->email());
    if (user == nullptr) return call.end(not_found("user not found"));
    // Stricter than RestoreMailbox, which stores a letter under whatever folder id it carries.
    if (user->folders.count(request->folder_id()) == 0) return call.end(not_found("folder not found"));
    Letter letter;
    letter.uidl = new_uidl(*user);
    letter.content = request->eml();
    letter.folder_id = request->folder_id();
    letter.created_at = letter.changed_at = core_.clock;
    call.field("uidl") = letter.uidl;
    // Here empty_response blanks only the answer and the letter is still stored, whereas
    // CreateMailboxFolder changes nothing under that knob.
    if (!call.acting(FaultAction::empty_response)) response->set_result("letter " + letter.uidl + " stored");
    user->letters[letter.uidl] = std::move(letter);
    return call.end(Status::OK);
  }

  Status GetTokenInfo(ServerContext*, const backupserver::TokenInfoRequest* request,
                      backupserver::TokenInfoResponse* response) override {
    Call call(core_, "BackupMailbox/GetTokenInfo");
    Status status = call.begin(&request->token());
    if (!status.ok()) return call.end(status);
    if (!call.acting(FaultAction::empty_response)) {
      // The clock is read once so that both times rest on the same moment. The fields are
      // unsigned, hence the floor of 0: a clock of 1000 gives issued 0 (not -2600) and expires
      // 87400.
      const std::int64_t now = core_.clock;
      response->set_uuid("00000000-0000-4000-8000-000000000001");
      response->set_issued_ts(static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - 3600)));
      response->set_expires_ts(static_cast<std::uint64_t>(std::max<std::int64_t>(0, now + 86400)));
      response->set_issuer("fake_workmail");
      response->set_grants(1);
    }
    return call.end(Status::OK);
  }

 private:
  // Shared end of both backups. The stream carries the total first, then the letters in the map's
  // order, then the index databases. `wanted` runs with state_mutex held, so it must not lock it
  // again.
  template <class Wanted>
  Status send_backup(Call& call, const std::string& email, const Wanted& wanted,
                     grpc::ServerWriter<backupserver::BackupResponse>* writer) {
    // The one item made here is the header, which is filled in after the loop because the total is
    // not known earlier.
    std::vector<backupserver::BackupResponse> items(1);
    {
      std::lock_guard<std::mutex> lock(core_.state_mutex);
      const User* user = core_.state.find_user(email);
      if (user == nullptr) return call.end(not_found("user not found"));
      for (const auto& [uidl, letter] : user->letters) {
        if (!wanted(letter)) continue;
        auto* sent = items.emplace_back().mutable_letter();
        sent->set_uidl(letter.uidl);
        sent->set_content(letter.content);
        sent->set_error(letter.error);
        sent->set_fldid(letter.folder_id);
      }
      // Must come before the databases are appended, since it counts items: three letters make
      // four items and a total of 3.
      items.front().set_total(static_cast<std::int64_t>(items.size() - 1));
      // The databases are sent in full whatever the time window or the flags select.
      for (const auto& db : user->xindex_dbs) items.emplace_back().mutable_xindex_db()->set_db(db);
    }
    call.field("letters") = std::to_string(items.front().total());
    return send_stream(call, writer, std::move(items), false);
  }

  // The caller must hold state_mutex, as the user's letters are read here. The counter is shared
  // by all users, and the loop passes over names a client has already used: with the counter at 4
  // and "restored-5" taken, the result is "restored-6".
  std::string new_uidl(const User& user) {
    std::string uidl;
    do uidl = "restored-" + std::to_string(++core_.generated_names);
    while (user.letters.count(uidl) != 0);
    return uidl;
  }

  Server::Core& core_;
};

}  // namespace

// The service keeps a reference to the core, so the core has to outlive it. Server::start()
// ensures this by storing the service in the core itself.
std::unique_ptr<grpc::Service> make_mailbox_service(Server::Core& core) {
  return std::make_unique<MailboxService>(core);
}

}  // namespace fake_workmail
