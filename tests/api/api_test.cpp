// Checks the generated messages and services of the five backup APIs against the contract the module
// relies on: method paths, streaming kinds, field numbers, presence and the bare wire form.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addressbook/common/common_ab.grpc.pb.h"
#include "addressbook/personal/personal_ab.grpc.pb.h"
#include "calendar/v1/calendarBackupV1.grpc.pb.h"
#include "profile/profile.grpc.pb.h"
#include "proto/backup.grpc.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Folds the two streaming flags of a method descriptor into one value, so a table row can name the
// call shape and a single comparison checks both directions.
enum class Kind { unary, server_streaming, client_streaming, bidi_streaming };

// One expected method. The path is complete, but request and response are bare message names: the
// test puts the package of the service's file in front of them, so a row can only describe types
// from the package that also holds the service.
struct MethodRow {
  const char* path;
  const char* request;
  const char* response;
  Kind kind;
};

// The test for both flags has to come first. A bidirectional method such as RestoreMailbox also
// has client_streaming() set, so with the order changed it would be reported as client_streaming.
Kind kind_of(const MethodDescriptor& method) {
  if (method.client_streaming() && method.server_streaming()) return Kind::bidi_streaming;
  if (method.client_streaming()) return Kind::client_streaming;
  if (method.server_streaming()) return Kind::server_streaming;
  return Kind::unary;
}

// Builds the path gRPC sends for a call. The service's full name already contains the package, so
// service backupserver.BackupMailbox and method Users give "/backupserver.BackupMailbox/Users".
// Renaming the package, the service or the method therefore changes the path.
std::string path_of(const MethodDescriptor& method) {
  return "/" + method.service()->full_name() + "/" + method.name();
}

// Every method of every service, in declaration order.
const std::vector<std::pair<const char*, std::vector<MethodRow>>>& service_table() {
  // Rows are matched to descriptors by position, not by name, so a new method needs its row at the
  // same place as in the .proto file. The table is built on the first call and lives until the
  // program ends, which keeps the returned reference valid.
  static const std::vector<std::pair<const char*, std::vector<MethodRow>>> table = {
      {"backupserver.BackupMailbox",
       {
           {"/backupserver.BackupMailbox/Users", "UsersRequest", "UsersResponse", Kind::server_streaming},
           {"/backupserver.BackupMailbox/FullBackup", "FullBackupRequest", "BackupResponse",
            Kind::server_streaming},
           {"/backupserver.BackupMailbox/IncrementalBackup", "IncrementalBackupRequest", "BackupResponse",
            Kind::server_streaming},
           {"/backupserver.BackupMailbox/RestoreEml", "RestoreEmlRequest", "RestoreResponse", Kind::unary},
           {"/backupserver.BackupMailbox/RestoreMailbox", "RestoreMailboxRequest", "RestoreResponse",
            Kind::bidi_streaming},
           {"/backupserver.BackupMailbox/MailboxStructure", "MailboxStructureRequest",
            "MailboxStructureResponse", Kind::server_streaming},
           {"/backupserver.BackupMailbox/Domains", "DomainsRequest", "DomainsResponse",
            Kind::server_streaming},
           {"/backupserver.BackupMailbox/GetTokenInfo", "TokenInfoRequest", "TokenInfoResponse", Kind::unary},
           {"/backupserver.BackupMailbox/CreateMailboxFolder", "CreateMailboxFolderRequest",
            "CreateMailboxFolderResponse", Kind::unary},
           {"/backupserver.BackupMailbox/GetVersion", "Empty", "VersionResponse", Kind::unary},
       }},
      {"commonaddressbooksbackup.v1.CommonBooks",
       {
           {"/commonaddressbooksbackup.v1.CommonBooks/List", "ListRequest", "ListResponse",
            Kind::server_streaming},
           {"/commonaddressbooksbackup.v1.CommonBooks/Dump", "ListRequest", "DumpResponse",
            Kind::server_streaming},
           {"/commonaddressbooksbackup.v1.CommonBooks/DumpByUser", "DumpRequest", "DumpResponse",
            Kind::unary},
           {"/commonaddressbooksbackup.v1.CommonBooks/Restore", "RestoreRequest", "RestoreResponse",
            Kind::bidi_streaming},
           {"/commonaddressbooksbackup.v1.CommonBooks/RestoreByUser", "RestoreRequest", "RestoreResponse",
            Kind::unary},
       }},
      {"personaladdressbooksbackup.v1.PersonalBooks",
       {
           {"/personaladdressbooksbackup.v1.PersonalBooks/List", "ListRequest", "ListResponse",
            Kind::server_streaming},
           {"/personaladdressbooksbackup.v1.PersonalBooks/Dump", "ListRequest", "DumpResponse",
            Kind::server_streaming},
           {"/personaladdressbooksbackup.v1.PersonalBooks/DumpByUser", "DumpRequest", "DumpResponse",
            Kind::unary},
           {"/personaladdressbooksbackup.v1.PersonalBooks/Restore", "RestoreRequest", "RestoreResponse",
            Kind::bidi_streaming},
           {"/personaladdressbooksbackup.v1.PersonalBooks/RestoreByUser", "RestoreRequest", "RestoreResponse",
            Kind::unary},
       }},
      {"userprofilebackup.v1.Profiles",
       {
           {"/userprofilebackup.v1.Profiles/List", "ListRequest", "ListResponse", Kind::server_streaming},
           {"/userprofilebackup.v1.Profiles/Dump", "ListRequest", "DumpResponse", Kind::server_streaming},
           {"/userprofilebackup.v1.Profiles/DumpByUser", "DumpRequest", "DumpResponse", Kind::unary},
           {"/userprofilebackup.v1.Profiles/Restore", "RestoreRequest", "RestoreResponse",
            Kind::bidi_streaming},
           {"/userprofilebackup.v1.Profiles/RestoreByUser", "RestoreRequest", "RestoreResponse", Kind::unary},
       }},
      {"calendarbackup.BackupCalendarV1",
       {
           {"/calendarbackup.BackupCalendarV1/UserList", "UserListRequest", "UserListResponse",
            Kind::server_streaming},
           {"/calendarbackup.BackupCalendarV1/DumpUser", "DumpUserRequest", "DumpUserResponse", Kind::unary},
           {"/calendarbackup.BackupCalendarV1/RestoreUser", "RestoreUserRequest", "RestoreResponse",
            Kind::unary},
           {"/calendarbackup.BackupCalendarV1/RestoreUserFor", "RestoreUserForRequest", "RestoreResponse",
            Kind::unary},
           {"/calendarbackup.BackupCalendarV1/DumpCalendars", "DumpCalendarRequest", "DumpCalendarsResponse",
            Kind::unary},
           {"/calendarbackup.BackupCalendarV1/RestoreCalendar", "RestoreCalendarRequest", "RestoreResponse",
            Kind::unary},
           {"/calendarbackup.BackupCalendarV1/RestoreCalendarFor", "RestoreCalendarForRequest",
            "RestoreCalendarForResponse", Kind::unary},
           {"/calendarbackup.BackupCalendarV1/DumpEvents", "EventListRequest", "DumpEventResponse",
            Kind::server_streaming},
           {"/calendarbackup.BackupCalendarV1/RestoreEvent", "RestoreEventRequest", "RestoreResponse",
            Kind::client_streaming},
           {"/calendarbackup.BackupCalendarV1/RestoreEventFor", "RestoreEventForRequest", "RestoreResponse",
            Kind::client_streaming},
       }},
  };
  return table;
}

// Walks the table and asks the descriptors about each service. A method added to a .proto file
// without a row here fails on the count, and a swapped pair of methods fails on the paths.
TEST(ServiceTable, EveryMethodHasItsPathKindAndMessages) {
  // The generated pool knows the .proto files whose generated code is linked into this binary, so
  // the lookups by name need no .proto file at run time.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const auto& [service_name, rows] : service_table()) {
    SCOPED_TRACE(service_name);
    const ServiceDescriptor* service = pool->FindServiceByName(service_name);
    ASSERT_NE(service, nullptr);
    // Must stop the test rather than only record a failure: the loop below indexes rows by the
    // service's method count, and a service with more methods than rows would read past the end of
    // the vector. Stopping also leaves the services after this one unchecked.
    ASSERT_EQ(service->method_count(), static_cast<int>(rows.size()));
    // The same short names recur in several packages. With the package in front, "ListRequest"
    // becomes "userprofilebackup.v1.ListRequest" for Profiles, so a method that used the message
    // of another address book or profile API would fail.
    const std::string package = service->file()->package();
    for (int i = 0; i < service->method_count(); ++i) {
      const MethodDescriptor& method = *service->method(i);
      const MethodRow& row = rows[static_cast<size_t>(i)];
      // These four checks do not stop the test, so one wrong method still lets the remaining ones
      // be compared; the path is added to the other messages to tell which row failed.
      EXPECT_EQ(path_of(method), row.path);
      EXPECT_EQ(kind_of(method), row.kind) << row.path;
      EXPECT_EQ(method.input_type()->full_name(), package + "." + row.request) << row.path;
      EXPECT_EQ(method.output_type()->full_name(), package + "." + row.response) << row.path;
    }
  }
}

// Checks the names compiled into the gRPC service classes, whereas the table test reads the
// descriptors. They are C strings, hence EXPECT_STREQ: EXPECT_EQ would compare the pointers
// instead of the text.
TEST(ServiceTable, GeneratedServiceNamesMatchPackages) {
  EXPECT_STREQ(backupserver::BackupMailbox::service_full_name(), "backupserver.BackupMailbox");
  EXPECT_STREQ(commonaddressbooksbackup::v1::CommonBooks::service_full_name(),
               "commonaddressbooksbackup.v1.CommonBooks");
  EXPECT_STREQ(personaladdressbooksbackup::v1::PersonalBooks::service_full_name(),
               "personaladdressbooksbackup.v1.PersonalBooks");
  EXPECT_STREQ(userprofilebackup::v1::Profiles::service_full_name(), "userprofilebackup.v1.Profiles");
  EXPECT_STREQ(calendarbackup::BackupCalendarV1::service_full_name(), "calendarbackup.BackupCalendarV1");
}

// Fields whose number, presence or oneof membership the callers depend on.
struct FieldRow {
  // Full name with its package, unlike the names in MethodRow, because it goes to the pool lookup
  // unchanged.
  const char* message;
  const char* field;
  // The number, not the name, identifies a field in the binary encoding, so a renumbered field
  // would no longer be understood by a peer built with the former number.
  int number;
  // Singular message fields have presence too; plain proto3 scalars and repeated fields do not.
  bool explicit_presence;  // proto3 optional or oneof member
  const char* oneof;       // real oneof name, or "" for none
};

// Looks up each listed field by name and compares its number, presence and oneof with the row.
// Only the listed fields are checked, so further fields may be added to these messages without
// touching the table.
TEST(MessageFields, NumbersPresenceAndOneofs) {
  // Similar messages do not share numbers: changed_after is field 3 in the common address book
  // request but field 2 in the personal, profile and calendar ones. Rows must not be copied from
  // one API to another unchecked.
  const FieldRow rows[] = {
      {"backupserver.User", "Email", 1, false, ""},
      {"backupserver.User", "RealName", 2, false, ""},
      {"backupserver.User", "Shared", 3, false, ""},
      {"backupserver.BackupResponse", "letter", 1, true, "action"},
      {"backupserver.BackupResponse", "xindex_db", 2, true, "action"},
      {"backupserver.BackupResponse", "total", 3, true, "action"},
      {"backupserver.IncrementalBackupRequest", "notSendUpdate", 5, false, ""},
      {"backupserver.IncrementalBackupRequest", "skipDeleted", 6, false, ""},
      {"commonaddressbooksbackup.v1.ListRequest", "changed_after", 3, true, ""},
      {"personaladdressbooksbackup.v1.ListRequest", "changed_after", 2, true, ""},
      {"userprofilebackup.v1.ListRequest", "changed_after", 2, true, ""},
      {"calendarbackup.ListParams", "changed_after", 2, true, ""},
      {"calendarbackup.ListParams", "limit", 3, false, ""},
      {"calendarbackup.DumpCalendarsResponse", "calendars", 2, false, ""},
      {"calendarbackup.Event", "meta", 5, true, ""},
      {"calendarbackup.Calendar", "meta", 4, true, ""},
      {"calendarbackup.Calendar", "is_default", 9, false, ""},
      {"calendarbackup.UserListResponse", "user", 1, true, "action"},
      {"calendarbackup.UserListResponse", "total", 2, true, "action"},
      {"calendarbackup.DumpEventResponse", "event", 1, true, "action"},
      {"calendarbackup.DumpEventResponse", "total", 2, true, "action"},
      {"calendarbackup.RestoreEventForRequest", "calendar_uid", 5, false, ""},
      {"userprofilebackup.v1.DumpResponse", "profile", 2, true, ""},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const FieldRow& row : rows) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    const Descriptor* message = pool->FindMessageTypeByName(row.message);
    // The lookups return null for an unknown name, so both results are asserted before they are
    // dereferenced.
    ASSERT_NE(message, nullptr);
    const FieldDescriptor* field = message->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), row.number);
    EXPECT_EQ(field->has_presence(), row.explicit_presence);
    // A proto3 optional field sits in a synthetic oneof that protobuf creates for it. The "real"
    // accessor returns null for that one, which is why changed_after has presence but an empty
    // oneof name, while BackupResponse.total reports "action".
    const auto* oneof = field->real_containing_oneof();
    // A missing oneof is turned into an empty string so that it compares equal to the "" in the
    // row.
    EXPECT_EQ(oneof ? oneof->name() : std::string(), row.oneof);
  }
  // Fields 1 are not declared in these two messages.
  EXPECT_EQ(pool->FindMessageTypeByName("calendarbackup.ListParams")->FindFieldByNumber(1), nullptr);
  // Number 1 must stay free here: calendars is field 2, and the wire test further down expects
  // data tagged with field 1 to be ignored.
  EXPECT_EQ(pool->FindMessageTypeByName("calendarbackup.DumpCalendarsResponse")->FindFieldByNumber(1),
            nullptr);
  const auto* map_field = pool->FindMessageTypeByName("calendarbackup.RestoreCalendarForResponse")
                              ->FindFieldByName("calendar_uids");
  ASSERT_NE(map_field, nullptr);
  // A map is encoded as a repeated entry message, so the field kind alone would not tell it from
  // an ordinary repeated field. The key and value types are not checked.
  EXPECT_TRUE(map_field->is_map());
}

// Enums travel as numbers, so these values are part of the contract. In proto3 the zero value is
// also what an absent plain enum field reads as, which makes UPDATE and HARD the defaults.
TEST(MessageFields, EnumValues) {
  EXPECT_EQ(calendarbackup::UPDATE, 0);
  EXPECT_EQ(calendarbackup::DELETE, 1);
  EXPECT_EQ(calendarbackup::CONTINUE, 2);
  EXPECT_EQ(calendarbackup::HARD, 0);
  EXPECT_EQ(calendarbackup::SOFT, 1);
  // The first number after the last known value of each enum. Adding a value with that number
  // makes this test fail and has to be reflected here.
  EXPECT_FALSE(calendarbackup::Operation_IsValid(3));
  EXPECT_FALSE(calendarbackup::Mode_IsValid(2));
}

// An unset changed_after and one set to 0 have to stay distinguishable after a round trip. Without
// explicit presence, proto3 would leave the 0 out and both requests would produce the same bytes.
TEST(WireForm, UnsetChangedAfterIsAbsentAndDiffersFromZero) {
  userprofilebackup::v1::ListRequest unset;
  unset.set_token("t");
  // Copied after the token is set, so the two messages differ in changed_after alone.
  userprofilebackup::v1::ListRequest zero = unset;
  zero.set_changed_after(0);
  const std::string unset_wire = unset.SerializeAsString();
  const std::string zero_wire = zero.SerializeAsString();
  EXPECT_NE(unset_wire, zero_wire);
  // The tag byte is the field number shifted left by three plus the wire type: 2 * 8 + 0 = 0x10.
  // The length is given explicitly because the string would otherwise end at the zero byte. The
  // comparison also relies on token being written before changed_after.
  EXPECT_EQ(zero_wire, unset_wire + std::string("\x10\x00", 2));  // field 2, varint 0

  userprofilebackup::v1::ListRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(unset_wire));
  EXPECT_FALSE(parsed.has_changed_after());
  // Parsing clears the message first, so the object can be reused and nothing remains from the
  // previous parse.
  ASSERT_TRUE(parsed.ParseFromString(zero_wire));
  EXPECT_TRUE(parsed.has_changed_after());
  EXPECT_EQ(parsed.changed_after(), 0);

  commonaddressbooksbackup::v1::ListRequest common;
  // An empty baseline shows that the two bytes expected below come from changed_after alone.
  EXPECT_TRUE(common.SerializeAsString().empty());
  common.set_changed_after(0);
  // Here the tag is 3 * 8 + 0 = 0x18, since this request has changed_after at number 3.
  EXPECT_EQ(common.SerializeAsString(), std::string("\x18\x00", 2));  // field 3, varint 0

  personaladdressbooksbackup::v1::ListRequest personal;
  personal.set_changed_after(0);
  EXPECT_EQ(personal.SerializeAsString(), std::string("\x10\x00", 2));

  calendarbackup::ListParams params;
  EXPECT_TRUE(params.SerializeAsString().empty());
  params.set_changed_after(0);
  EXPECT_EQ(params.SerializeAsString(), std::string("\x10\x00", 2));
}

// Unknown fields do not make a parse fail. Bytes for field 1 are accepted, but must not end up in
// a declared field.
TEST(WireForm, FieldOneOnTheWireIsUnknownToListParamsAndDumpCalendars) {
  // The tag is 1 * 8 + 0 = 0x08. The value 7 is not a default, so if it landed in limit the check
  // below would see 7 instead of 0.
  const std::string field_one("\x08\x07", 2);  // field 1, varint 7
  calendarbackup::ListParams params;
  ASSERT_TRUE(params.ParseFromString(field_one));
  EXPECT_FALSE(params.has_changed_after());
  EXPECT_EQ(params.limit(), 0u);
  calendarbackup::DumpCalendarsResponse calendars;
  ASSERT_TRUE(calendars.ParseFromString(field_one));
  EXPECT_EQ(calendars.calendars_size(), 0);
}

// Zero bytes are a valid encoding of a proto3 message, so an empty payload yields defaults and a
// successful parse, not an error. Callers cannot use the parse result to detect missing data.
TEST(WireForm, EmptyInputParsesAsDefaultMessage) {
  backupserver::Letter letter;
  // Set beforehand to show that ParseFromString replaces the old content even when the input is
  // empty; a merging parse would keep "stale".
  letter.set_uidl("stale");
  ASSERT_TRUE(letter.ParseFromString(""));
  EXPECT_TRUE(letter.uidl().empty());
  EXPECT_TRUE(letter.content().empty());
  EXPECT_EQ(letter.fldid(), 0);

  calendarbackup::Event event;
  ASSERT_TRUE(event.ParseFromString(""));
  EXPECT_FALSE(event.has_meta());
  EXPECT_FALSE(event.has_part());
  EXPECT_EQ(event.operation(), calendarbackup::UPDATE);

  backupserver::BackupResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  // With no oneof member on the wire the case is ACTION_NOT_SET, so code that switches on the
  // action has to expect a response with neither letter, xindex_db nor total.
  EXPECT_EQ(response.action_case(), backupserver::BackupResponse::ACTION_NOT_SET);

  userprofilebackup::v1::Profile profile;
  ASSERT_TRUE(profile.ParseFromString(""));
  EXPECT_TRUE(profile.email().empty());
}

// The opposite direction of the previous test: default instances write no bytes, so a GetVersion
// request, which is an Empty, has a payload of length zero.
TEST(WireForm, FieldlessMessagesSerializeEmpty) {
  EXPECT_TRUE(backupserver::Empty().SerializeAsString().empty());
  EXPECT_TRUE(commonaddressbooksbackup::v1::RestoreResponse().SerializeAsString().empty());
  EXPECT_TRUE(calendarbackup::RestoreResponse().SerializeAsString().empty());
}

}  // namespace
