// The logger's configuration file: reading, defaults, saving and applying it.
#include <thread>

#include "logger_test_support.h"
#include "ts_include/ts_config.h"

namespace logger_test {
namespace {

// Configuration text is written under a temporary root, loaded or saved through the logger's
// functions, and compared with the resulting process-wide state: level mask, file limits, remote
// syslog address and default destinations. The fixture first brings that state to a known start
// with one file destination. The parameterised tables pass one kind of setting each through
// load(), and default_kinds() turns the destination list into a short string to compare. The last
// test holds a line inside a destination to show what a rebuild of the list does while lines are
// in flight.
class LoggerConfigTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    // Start from the defaults, then the program's own log file as the only default destination.
    write_default_logger_config(TsLogLvl::Info, 1, 10);
    TsLogStream::set_default_loggers(TsDestination::make_logger<TsDestination::FileLogger>(program_log()));
    // Kept for its address alone, so that default_kinds() can tell whether a load kept this very
    // logger or put another file logger in its place.
    program_file = ts_log_state::default_loggers().front().get();
  }

  std::string config_path() const { return root + "/etc/ts_logger.config"; }
  std::string program_log() const { return root + "/log/program.log"; }
  // Kind codes of the default list, in order; the program's file shows as "P", another file as "F".
  std::string default_kinds() const {
    // A list of the program's file followed by the system log gives "P2"; the order of the letters
    // is the order of the list.
    std::string kinds;
    for (const auto& logger : ts_log_state::default_loggers()) {
      if (logger->type() == TsDestination::File) {
        kinds += logger.get() == program_file ? "P" : "F";
      } else {
        kinds += std::to_string(logger->type());
      }
    }
    return kinds;
  }
  // Returns what the loader returns, which is false when a required key is missing, so callers
  // assert it before looking at the settings.
  bool load(const std::string& content) {
    write_file(config_path(), content);
    return load_logger_config();
  }

  const TsDestination::TsLogger* program_file = nullptr;
};

TEST_F(LoggerConfigTest, TextFunctionsOfTheEnumerations) {
  EXPECT_EQ(log_destination_type_list(), "Local, LocalSysLog, RemoteSysLog, RemoteServer");
  EXPECT_EQ(syslog_connection_type_list(), "TCP, UDP");
  EXPECT_EQ(log_destination_type_to_string(3), "RemoteSysLog");
  EXPECT_EQ(log_destination_type_to_string(0), "UNKNOWN");
  EXPECT_EQ(log_destination_type_to_string(5), "UNKNOWN");
  EXPECT_EQ(syslog_connection_type_to_string(2), "UDP");
  EXPECT_EQ(syslog_connection_type_to_string(3), "UNKNOWN");
  // A failed lookup still writes to value: the number one past the last valid code, which is 5 for
  // the four destination types and 3 for the two transports. The functions that go from code to
  // text give "UNKNOWN" for those same numbers.
  std::uint8_t value = 0;
  EXPECT_TRUE(log_destination_type_from_string("LocalSysLog", value));
  EXPECT_EQ(value, 2);
  // Names are matched with their case, so the lower-case spelling is not found.
  EXPECT_FALSE(log_destination_type_from_string("localsyslog", value));
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(syslog_connection_type_from_string("UDP", value));
  EXPECT_EQ(value, 2);
  EXPECT_FALSE(syslog_connection_type_from_string("udp", value));
  EXPECT_EQ(value, 3);
  EXPECT_EQ(kb_to_bytes(3), 3072u);
  EXPECT_EQ(mb_to_bytes(5), 5242880u);
  EXPECT_EQ(set_log_file_max_rotate(7), 7u);
}

TEST_F(LoggerConfigTest, DefaultFileByteForByte) {
  EXPECT_EQ(read_file(config_path()), default_config_file);
}

// The first two members hold the text exactly as it stands in the file, so that spellings such as
// "Yes" can be tried as well.
struct DestinationCase {
  const char* log_locally;
  const char* type;
  const char* kinds;  // P the program's file, 2 syslog, 3 remote syslog, 4 server
};

// GoogleTest finds this by argument type and uses it to name a failing row; without it the struct
// would be shown as raw bytes, here mostly pointer values.
void PrintTo(const DestinationCase& c, std::ostream* out) {
  *out << c.log_locally << " " << c.type;
}

class DestinationTable : public LoggerConfigTest, public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(DestinationTable, DefaultListAfterLoading) {
  const DestinationCase& c = GetParam();
  ASSERT_TRUE(load(std::string("log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\nlog_locally ") +
                   c.log_locally + "\ntype " + c.type + "\n"));
  // "P" rather than "F" also proves that loading kept the existing file logger instead of making a
  // new one.
  EXPECT_EQ(default_kinds(), c.kinds);
  EXPECT_TRUE(ts_log_state::logging_enabled());
}

// log_locally decides whether the file stays beside the chosen type: LocalSysLog gives "P2" with
// true and "2" with false. Local needs the file whatever log_locally says, and an unknown type
// ends with the file too, so the list is not left empty. "Yes" counts as true.
INSTANTIATE_TEST_SUITE_P(Rows, DestinationTable,
                         ::testing::Values(DestinationCase{"true", "Local", "P"},
                                           DestinationCase{"false", "Local", "P"},
                                           DestinationCase{"true", "LocalSysLog", "P2"},
                                           DestinationCase{"false", "LocalSysLog", "2"},
                                           DestinationCase{"true", "RemoteSysLog", "P3"},
                                           DestinationCase{"false", "RemoteSysLog", "3"},
                                           DestinationCase{"true", "RemoteServer", "P4"},
                                           DestinationCase{"false", "RemoteServer", "4"},
                                           DestinationCase{"Yes", "RemoteServer", "P4"},
                                           DestinationCase{"no", "Unknown", "P"}));

TEST_F(LoggerConfigTest, MissingFileDestinationIsAddedOnTheSystemLog) {
  // Empties the list that the fixture filled, so that loading has to create the file destination
  // itself.
  TsLogStream::set_default_loggers();
  ASSERT_TRUE(load("log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n"));
  ASSERT_EQ(ts_log_state::default_loggers().size(), 1u);
  const auto& file = static_cast<const TsDestination::FileLogger&>(*ts_log_state::default_loggers()[0]);
  // The added logger writes to Voduvuva.log, not to the program.log that the fixture had
  // installed.
  EXPECT_EQ(file.file_path(), root + "/log/Voduvuva.log");
}

TEST_F(LoggerConfigTest, ThreeRequiredLinesOnly) {
  // The optional keys are left out: local logging then counts as on and the file destination
  // stays. Their absence, unlike that of a required key, does not make the load fail.
  const std::string content = "log_level DebugMask\nlog_file_max_size 5\nlog_file_max_rotate 3\n";
  ASSERT_TRUE(load(content));
  EXPECT_EQ(ts_log_state::log_level_mask(), 0xF);
  EXPECT_EQ(TsDestination::log_file_max_size(), 5242880u);
  EXPECT_EQ(TsDestination::log_file_max_rotate(), 3u);
  EXPECT_TRUE(log_locally());
  EXPECT_EQ(default_kinds(), "P");
  EXPECT_EQ(read_file(config_path()), content);  // not rewritten
}

// value is the text after the key, with any blanks around it, and mask is the whole level mask
// expected from it.
struct LevelCase {
  const char* value;
  int mask;
};

void PrintTo(const LevelCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(std::string(c.value));
}

class LevelTable : public LoggerConfigTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTable, MaskFromLevelName) {
  ASSERT_TRUE(
      load(std::string("log_level ") + GetParam().value + "\nlog_file_max_size 1\nlog_file_max_rotate 1\n"));
  EXPECT_EQ(ts_log_state::log_level_mask(), GetParam().mask) << GetParam().value;
}

// Blanks around a name are ignored, so "  Warning  " gives 0x3. Case matters: "warning" is not
// recognised and gives 0x7, as an empty value does. A name and its Mask form can differ, as Error
// gives 0x1 and ErrorMask 0x7, or agree, as Debug here and DebugMask in the test above both give
// 0xF.
INSTANTIATE_TEST_SUITE_P(Names, LevelTable,
                         ::testing::Values(LevelCase{"  Warning  ", 0x3}, LevelCase{"warning", 0x7},
                                           LevelCase{"Debug", 0xF}, LevelCase{"FuncBase", 0xF00},
                                           LevelCase{"Debug3Mask", 0x7F}, LevelCase{"ErrorMask", 0x7},
                                           LevelCase{"Error", 0x1}, LevelCase{"Measure", 0x10000},
                                           LevelCase{"", 0x7}));

TEST_F(LoggerConfigTest, SizesAreReadAsLeadingDigits) {
  // "2MB" is read as 2, giving 2 times 1048576 or 2097152 bytes. "many" has no leading digit and
  // becomes 0, not the default of 10, and the load still succeeds.
  ASSERT_TRUE(load("log_level Info\nlog_file_max_size 2MB\nlog_file_max_rotate many\n"));
  EXPECT_EQ(TsDestination::log_file_max_size(), 2097152u);
  EXPECT_EQ(TsDestination::log_file_max_rotate(), 0u);
}

TEST_F(LoggerConfigTest, MissingRequiredKey) {
  write_file(config_path(), "log_level Info\nlog_file_max_size 1\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_logger_config());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: TsLogStream config variable is absent: log_file_max_rotate\n");
}

TEST_F(LoggerConfigTest, MissingFile) {
  testing::internal::CaptureStderr();
  // The fixture has already written a default file, so it has to be removed for the load to find
  // none.
  fs::remove(config_path());
  EXPECT_FALSE(load_logger_config());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: TsLogStream config file is absent: Can't open file '" + config_path() + "'\n");
}

// lines is added after the three required keys; the other members are the complete remote address
// expected afterwards, including the parts that the row does not set.
struct RemoteCase {
  const char* lines;
  std::string host;
  int port;
  std::uint8_t transport;
};

void PrintTo(const RemoteCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(std::string(c.lines));
}

class RemoteTable : public LoggerConfigTest, public ::testing::WithParamInterface<RemoteCase> {};

TEST_P(RemoteTable, OptionalRemoteSettings) {
  // Earlier values that an invalid one must leave alone.
  TsDestination::set_remote_syslog_address("keep.example", 601, 2);
  ASSERT_TRUE(
      load(std::string("log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 1\n") + GetParam().lines));
  EXPECT_EQ(TsDestination::syslog_host(), GetParam().host);
  EXPECT_EQ(TsDestination::syslog_port(), GetParam().port);
  EXPECT_EQ(TsDestination::syslog_connection_type(), GetParam().transport);
}

// A bad value leaves the earlier one in place and does not fail the load. Unlike the file sizes, a
// port must be a number throughout, so "5x14" is refused rather than read as 5. The largest port
// taken is 2147483647, the top of a signed 32-bit integer; one more is refused instead of wrapping
// round.
INSTANTIATE_TEST_SUITE_P(
    Values, RemoteTable,
    ::testing::Values(RemoteCase{"syslog_port 514\n", "keep.example", 514, 2},
                      RemoteCase{"syslog_port 5x14\n", "keep.example", 601, 2},
                      RemoteCase{"syslog_port\n", "keep.example", 601, 2},
                      RemoteCase{"syslog_port -1\n", "keep.example", 601, 2},
                      RemoteCase{"syslog_port 2147483648\n", "keep.example", 601, 2},
                      RemoteCase{"syslog_port 2147483647\n", "keep.example", 2147483647, 2},
                      RemoteCase{"syslog_host logs.example.com\n", "logs.example.com", 601, 2},
                      RemoteCase{"syslog_host 10.0.0.7\n", "10.0.0.7", 601, 2},
                      RemoteCase{"syslog_host ::1\n", "::1", 601, 2},
                      RemoteCase{"syslog_host bad_host!\n", "keep.example", 601, 2},
                      RemoteCase{"syslog_host\n", "keep.example", 601, 2},
                      RemoteCase{"syslog_connection_type TCP\n", "keep.example", 601, 1},
                      RemoteCase{"syslog_connection_type SCTP\n", "keep.example", 601, 2}));

TEST_F(LoggerConfigTest, SaveWritesAndApplies) {
  // With log_locally false and the system log chosen, saving also removes the file destination
  // from the running list, hence "2" below.
  save_logger_config(TsLogLvl::Debug, 3, 4, false, LogDestinationType::LocalSysLog, "syslog.example", 514,
                     SyslogConnectionType::UDP, "");
  EXPECT_EQ(ts_log_state::log_level_mask(), 0xF);
  EXPECT_EQ(TsDestination::log_file_max_size(), 3u * 1048576u);
  EXPECT_EQ(default_kinds(), "2");
  // Read with the general configuration class, so the text is checked without relying on the
  // logger's own loader.
  ts_config::ConfigFile file(config_path());
  EXPECT_EQ(file.get("log_level"), "Debug");
  EXPECT_EQ(file.get("log_file_max_size"), "3");
  EXPECT_EQ(file.get("log_file_max_rotate"), "4");
  EXPECT_EQ(file.get("log_locally"), "false");
  EXPECT_EQ(file.get("type"), "LocalSysLog");
  EXPECT_EQ(file.get("syslog_host"), "syslog.example");
  EXPECT_EQ(file.get("syslog_port"), "514");
  EXPECT_EQ(file.get("syslog_connection_type"), "UDP");
  // And the file reads back to the same settings.
  TsDestination::set_remote_syslog_address("", 0, 1);
  // The address was cleared just before, so the host and transport checked next can only have come
  // from the file.
  ASSERT_TRUE(load_logger_config());
  EXPECT_EQ(TsDestination::syslog_host(), "syslog.example");
  EXPECT_EQ(TsDestination::syslog_connection_type(), 2);
}

TEST_F(LoggerConfigTest, SaveSetsTheServerTarget) {
  // Local logging is on, so the file stays first and the server is added after it.
  save_logger_config(TsLogLvl::Info, 1, 10, true, LogDestinationType::RemoteServer, "", 0, 1, "collector");
  EXPECT_EQ(TsDestination::server_log_target(), "collector");
  EXPECT_EQ(default_kinds(), "P4");
}

TEST_F(LoggerConfigTest, SaveIntoMissingDirectoryKeepsTheSettings) {
  // Nothing can be written without the directory, yet the settings must take effect in memory. The
  // check at the end shows that saving does not create the directory either.
  fs::remove_all(root + "/etc");
  save_logger_config(TsLogLvl::Warning, 2, 2, true, LogDestinationType::Local, "", 0, 1, "");
  EXPECT_EQ(ts_log_state::log_level_mask(), 0x3);
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(LoggerConfigTest, SyncKeepsUnwantedWhenAsked) {
  TsLoggerList list;
  list.push_back(TsDestination::make_logger_by_type(TsDestination::Stdout));
  // With true, the missing Server is added behind the unwanted Stdout. The second call, with
  // false, removes Stdout and does not add a second Server, since one is already there.
  sync_default_loggers({TsDestination::Server}, list, true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->type(), TsDestination::Stdout);
  EXPECT_EQ(list[1]->type(), TsDestination::Server);
  sync_default_loggers({TsDestination::Server}, list, false);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->type(), TsDestination::Server);
}

// A line that does not finish while the destinations are rebuilt: the rebuild gives up after its wait,
// but logging goes on, and a later line does the rebuild once nothing is in flight.
TEST_F(LoggerConfigTest, LoggingResumesAfterTheWaitForLinesInFlightTimesOut) {
  auto stuck = std::make_shared<Sink>();
  stuck->block();
  TsLogStream::set_log_level_logger(TsLogLvl::Warning, recorder(TsDestination::Syslog, stuck));
  // Written on its own thread because the call does not return until the destination is released.
  std::thread writer([] { TsLog(TsLogLvl::Warning) << "stuck" << std::endl; });
  // Only once the line is inside the destination is it certain to count as in flight.
  ASSERT_TRUE(stuck->wait_entered());
  ASSERT_EQ(ts_log_state::lines_in_flight(), 1);

  // Asks for the system log alone, so a finished rebuild would show as "2" and one put off still
  // shows as "P".
  write_file(config_path(),
             "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\nlog_locally false\n"
             "type LocalSysLog\n");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_logger_config());  // the file itself was fine
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: TsLogStream destinations are not rebuilt yet"), std::string::npos) << err;
  // Logging has to be on again although the rebuild gave up; otherwise the later line could not
  // bring it about.
  EXPECT_TRUE(ts_log_state::logging_enabled());
  EXPECT_EQ(default_kinds(), "P");  // unchanged while the line was in flight

  // Released before the join, since the writer thread cannot end while it is held in the
  // destination.
  stuck->release();
  writer.join();
  EXPECT_EQ(ts_log_state::lines_in_flight(), 0);

  auto sink = std::make_shared<Sink>();
  TsLogStream::set_log_level_logger(TsLogLvl::Info, recorder(TsDestination::Syslog, sink));
  TsLog(TsLogLvl::Info) << "after" << std::endl;
  // The line that sets off the rebuild is itself delivered, once.
  EXPECT_EQ(sink->texts().size(), 1u);
  EXPECT_EQ(default_kinds(), "2");  // rebuilt by that line
}

}  // namespace
}  // namespace logger_test
