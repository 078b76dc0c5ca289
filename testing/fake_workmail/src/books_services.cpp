// userprofilebackup.v1.Profiles and personaladdressbooksbackup.v1.PersonalBooks (one record per user,
// the same five methods), and commonaddressbooksbackup.v1.CommonBooks (the contacts of a domain).
#include "addressbook/common/common_ab.grpc.pb.h"
#include "addressbook/personal/personal_ab.grpc.pb.h"
#include "profile/profile.grpc.pb.h"
#include "server_core.h"

namespace fake_workmail {

namespace {

using grpc::ServerContext;
using grpc::Status;

// Works for the list requests of all three services. An unset changed_after leaves the field out
// of the log, while one explicitly set to 0 is logged as "0", so a test can tell a full listing
// from an incremental one that starts at zero.
template <class Request>
void log_changed_after(Call& call, const Request& request) {
  if (request.has_changed_after()) call.field("changed_after") = std::to_string(request.changed_after());
}

// What PerUserService needs to serve profiles: the message types and the static functions that
// read and write User::profile. BookKind offers the same names for User::book, so a member added
// to one is needed in the other as soon as the template uses it.
struct ProfileKind {
  using Service = userprofilebackup::v1::Profiles::Service;
  using ListRequest = userprofilebackup::v1::ListRequest;
  using ListResponse = userprofilebackup::v1::ListResponse;
  using DumpRequest = userprofilebackup::v1::DumpRequest;
  using DumpResponse = userprofilebackup::v1::DumpResponse;
  using RestoreRequest = userprofilebackup::v1::RestoreRequest;
  using RestoreResponse = userprofilebackup::v1::RestoreResponse;
  // Joined with the bare method name, as in "Profiles/" + "List", to give the "<Service>/<Method>"
  // text that knobs and the request log use; the slash has to stay at the end.
  static constexpr const char* service = "Profiles/";

  // Hands out a reference into the shared state, so the caller must hold state_mutex for as long
  // as it uses the result.
  static const std::optional<Profile>& record(const User& user) { return user.profile; }
  // The user must have a profile, since the optional is dereferenced unchecked; callers test
  // record() first. The time sits on the response itself here, whereas BookKind puts it inside the
  // book message.
  static DumpResponse dump(const User& user) {
    DumpResponse response;
    response.set_updated_at(user.profile->updated_at);
    response.mutable_profile()->set_email(user.email);
    response.mutable_profile()->set_meta(user.profile->meta);
    return response;
  }
  // A request without a profile message yields protobuf's default instance and so an empty e-mail,
  // which then goes through the ordinary user lookup.
  static const std::string& email_of(const RestoreRequest& request) { return request.profile().email(); }
  // The stored time is the service clock, not something from the request: a profile dumped with
  // time 5 and restored at clock 500 is listed with 500 afterwards. This is why the content dump
  // leaves profile times out.
  static void store(User& user, const RestoreRequest& request, std::int64_t now) {
    user.profile = Profile{request.profile().meta(), now};
  }
};

// The personal book counterpart of ProfileKind, differing in where the time is kept in the
// messages and in how a restore sets it.
struct BookKind {
  using Service = personaladdressbooksbackup::v1::PersonalBooks::Service;
  using ListRequest = personaladdressbooksbackup::v1::ListRequest;
  using ListResponse = personaladdressbooksbackup::v1::ListResponse;
  using DumpRequest = personaladdressbooksbackup::v1::DumpRequest;
  using DumpResponse = personaladdressbooksbackup::v1::DumpResponse;
  using RestoreRequest = personaladdressbooksbackup::v1::RestoreRequest;
  using RestoreResponse = personaladdressbooksbackup::v1::RestoreResponse;
  static constexpr const char* service = "PersonalBooks/";

  static const std::optional<Book>& record(const User& user) { return user.book; }
  static DumpResponse dump(const User& user) {
    DumpResponse response;
    response.mutable_book()->set_email(user.email);
    response.mutable_book()->set_meta(user.book->meta);
    response.mutable_book()->set_updated_at(user.book->updated_at);
    return response;
  }
  static const std::string& email_of(const RestoreRequest& request) { return request.book().email(); }
  // Unlike a profile, a book keeps the time sent by the client, so the clock argument is ignored:
  // a book with time 5 still has 5 after a restore. The parameter stays because the template
  // passes it for both kinds.
  static void store(User& user, const RestoreRequest& request, std::int64_t) {
    user.book = Book{request.book().meta(), request.book().updated_at()};
  }
};

// A service that keeps one record per user: List and Dump stream the users whose record changed after
// `changed_after` (every user with a record when it is unset) and end with NOT_FOUND when there is
// none; DumpByUser answers without a record for a user who has none.
template <class Kind>
class PerUserService final : public Kind::Service {
 public:
  explicit PerUserService(Server::Core& core) : core_(core) {}

  Status List(ServerContext*, const typename Kind::ListRequest* request,
              grpc::ServerWriter<typename Kind::ListResponse>* writer) override {
    Call call(core_, std::string(Kind::service) + "List");
    log_changed_after(call, *request);
    Status status = call.begin(&request->token());
    if (!status.ok()) return call.end(status);
    std::vector<typename Kind::ListResponse> items;
    // for_changed visits just the users that have a record, which makes the unchecked dereference
    // in the visitor valid.
    for_changed(*request, [&](const User& user) {
      auto& item = items.emplace_back();
      item.set_email(user.email);
      item.set_updated_at(Kind::record(user)->updated_at);
    });
    // The items are copies collected under the lock, which for_changed has released by now, so a
    // slow client or a held stream does not block other calls on the state.
    return send_stream(call, writer, std::move(items), true);
  }

  // Takes the list request, not DumpRequest, because it filters by changed_after as List does;
  // DumpRequest names a single user and belongs to DumpByUser.
  Status Dump(ServerContext*, const typename Kind::ListRequest* request,
              grpc::ServerWriter<typename Kind::DumpResponse>* writer) override {
    Call call(core_, std::string(Kind::service) + "Dump");
    log_changed_after(call, *request);
    Status status = call.begin(&request->token());
    if (!status.ok()) return call.end(status);
    std::vector<typename Kind::DumpResponse> items;
    for_changed(*request, [&](const User& user) { items.push_back(Kind::dump(user)); });
    return send_stream(call, writer, std::move(items), true);
  }

  Status DumpByUser(ServerContext*, const typename Kind::DumpRequest* request,
                    typename Kind::DumpResponse* response) override {
    Call call(core_, std::string(Kind::service) + "DumpByUser");
    Status status = call.begin_for(request->email(), request->token());
    if (!status.ok()) return call.end(status);
    // Held until return, since user points into the state. The mutex is not recursive, so nothing
    // called below, call.acting and call.end included, may lock it again.
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    const User* user = core_.state.find_user(request->email());
    if (user == nullptr) return call.end(not_found("user not found"));
    // A user without a record and an acting empty_response knob give the same reply: status OK
    // with the response left untouched.
    if (Kind::record(*user) && !call.acting(FaultAction::empty_response)) *response = Kind::dump(*user);
    return call.end(Status::OK);
  }

  Status Restore(ServerContext*,
                 grpc::ServerReaderWriter<typename Kind::RestoreResponse, typename Kind::RestoreRequest>*
                     stream) override {
    Call call(core_, std::string(Kind::service) + "Restore");
    // The first lambda tells read_stream which user a request is about, the second handles one
    // request.
    return read_stream<typename Kind::RestoreRequest>(
        call, stream, [](const typename Kind::RestoreRequest& request) { return Kind::email_of(request); },
        [&](const typename Kind::RestoreRequest& request) {
          // The record is stored before its empty acknowledgement is written, so it stays stored
          // even when the write fails. store has dropped the lock by then, and a client slow to
          // read holds up no other call.
          Status status = store(request);
          if (status.ok() && !stream->Write(typename Kind::RestoreResponse()))
            return Status(grpc::StatusCode::CANCELLED, "client went away");
          return status;
        });
  }

  Status RestoreByUser(ServerContext*, const typename Kind::RestoreRequest* request,
                       typename Kind::RestoreResponse*) override {
    Call call(core_, std::string(Kind::service) + "RestoreByUser");
    Status status = call.begin_for(Kind::email_of(*request), request->token());
    if (!status.ok()) return call.end(status);
    return call.end(store(*request));
  }

 private:
  // The comparison is strict: with changed_after 100 a record of time 100 is skipped and one of
  // 101 is visited. A set value of 0 still skips a record of time 0, which an unset one includes.
  // visit runs under state_mutex and must not lock it.
  template <class Visit>
  void for_changed(const typename Kind::ListRequest& request, const Visit& visit) {
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    for (const auto& domain : core_.state.domains)
      for (const auto& user : domain.users) {
        const auto& record = Kind::record(user);
        if (record && (!request.has_changed_after() || record->updated_at > request.changed_after()))
          visit(user);
      }
  }

  // Shared by Restore and RestoreByUser. It replaces the whole record of an existing user and
  // never creates a user, so an unknown e-mail changes nothing.
  Status store(const typename Kind::RestoreRequest& request) {
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    User* user = core_.state.find_user(Kind::email_of(request));
    if (user == nullptr) return not_found("user not found");
    Kind::store(*user, request, core_.clock);
    return Status::OK;
  }

  Server::Core& core_;
};

namespace common = commonaddressbooksbackup::v1;

// Calls here are keyed by domain instead of by user, and a domain holds many contacts, so List and
// Dump work within one domain and differ just in what their visitor copies from each contact.
class CommonBooksService final : public common::CommonBooks::Service {
 public:
  explicit CommonBooksService(Server::Core& core) : core_(core) {}

  Status List(ServerContext*, const common::ListRequest* request,
              grpc::ServerWriter<common::ListResponse>* writer) override {
    Call call(core_, "CommonBooks/List");
    std::vector<common::ListResponse> items;
    // Fills the same items vector that is passed to list below; the two must stay the same object,
    // or the stream would be sent without what was visited.
    const auto visit = [&](const common::Contact& contact) {
      auto& item = items.emplace_back();
      item.set_email(contact.email());
      item.set_updated_at(contact.updated_at());
    };
    return list(call, *request, visit, writer, items);
  }

  Status Dump(ServerContext*, const common::ListRequest* request,
              grpc::ServerWriter<common::DumpResponse>* writer) override {
    Call call(core_, "CommonBooks/Dump");
    std::vector<common::DumpResponse> items;
    const auto visit = [&](const common::Contact& contact) {
      *items.emplace_back().mutable_contact() = contact;
    };
    return list(call, *request, visit, writer, items);
  }

  Status DumpByUser(ServerContext*, const common::DumpRequest* request,
                    common::DumpResponse* response) override {
    Call call(core_, "CommonBooks/DumpByUser");
    // User and fields are set before begin, so they are already recorded when begin refuses the
    // call and it ends early.
    call.set_user(request->domain());
    call.field("domain") = request->domain();
    call.field("email") = request->email();
    Status status = call.begin(&request->token());
    if (!status.ok()) return call.end(status);
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    const Domain* domain = core_.state.find_domain(request->domain());
    if (domain == nullptr) return call.end(not_found("domain not found"));
    const auto contact = domain->contacts.find(request->email());
    if (contact == domain->contacts.end()) return call.end(not_found("contact not found"));
    if (!call.acting(FaultAction::empty_response)) *response->mutable_contact() = contact->second;
    return call.end(Status::OK);
  }

  Status Restore(ServerContext*,
                 grpc::ServerReaderWriter<common::RestoreResponse, common::RestoreRequest>* stream) override {
    Call call(core_, "CommonBooks/Restore");
    return read_stream<common::RestoreRequest>(
        call, stream, [](const common::RestoreRequest& request) { return request.contact().domain(); },
        [&](const common::RestoreRequest& request) {
          Status status = store(call, request);
          if (status.ok() && !stream->Write(common::RestoreResponse()))
            return Status(grpc::StatusCode::CANCELLED, "client went away");
          return status;
        });
  }

  Status RestoreByUser(ServerContext*, const common::RestoreRequest* request,
                       common::RestoreResponse*) override {
    Call call(core_, "CommonBooks/RestoreByUser");
    call.set_user(request->contact().domain());
    Status status = call.begin(&request->token());
    if (!status.ok()) return call.end(status);
    return call.end(store(call, *request));
  }

 private:
  // Common path of List and Dump: record the request, begin, collect under the lock, then send
  // with the lock released. An unknown domain is no separate error: items stays empty, as for a
  // domain where nothing changed.
  template <class Response, class Visit>
  Status list(Call& call, const common::ListRequest& request, const Visit& visit,
              grpc::ServerWriter<Response>* writer, std::vector<Response>& items) {
    call.set_user(request.domain());
    call.field("domain") = request.domain();
    log_changed_after(call, request);
    Status status = call.begin(&request.token());
    if (!status.ok()) return call.end(status);
    {
      std::lock_guard<std::mutex> lock(core_.state_mutex);
      if (const Domain* domain = core_.state.find_domain(request.domain()))
        for (const auto& [email, contact] : domain->contacts)
          if (!request.has_changed_after() || contact.updated_at() > request.changed_after()) visit(contact);
    }
    return send_stream(call, writer, std::move(items), true);
  }

  Status store(Call& call, const common::RestoreRequest& request) {
    // The field gathers across a stream: contacts a@d and b@d leave "a@d,b@d". It is extended
    // before the checks, so a refused contact appears in it too.
    std::string& emails = call.field("emails");
    emails += (emails.empty() ? "" : ",") + request.contact().email();
    std::lock_guard<std::mutex> lock(core_.state_mutex);
    Domain* domain = core_.state.find_domain(request.contact().domain());
    if (domain == nullptr) return not_found("domain not found");
    if (request.contact().email().empty())
      return Status(grpc::StatusCode::INVALID_ARGUMENT, "contact without email");
    // Overwrites a contact with the same e-mail, so repeating a restore adds no duplicate. The
    // message is stored whole with its own updated_at; the clock plays no part.
    domain->contacts[request.contact().email()] = request.contact();
    return Status::OK;
  }

  Server::Core& core_;
};

}  // namespace

// This service and the two below keep a reference to core, which must therefore outlive them.
std::unique_ptr<grpc::Service> make_profiles_service(Server::Core& core) {
  return std::make_unique<PerUserService<ProfileKind>>(core);
}

std::unique_ptr<grpc::Service> make_personal_books_service(Server::Core& core) {
  return std::make_unique<PerUserService<BookKind>>(core);
}

std::unique_ptr<grpc::Service> make_common_books_service(Server::Core& core) {
  return std::make_unique<CommonBooksService>(core);
}

}  // namespace fake_workmail
