// The logger's destinations: standard streams, the log file with its rotation, the local and the remote
// system log (UDP and TCP listeners on loopback).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "logger_test_support.h"

namespace logger_test {
namespace {

using DestinationTest = LoggerTest;

// ---- kinds -----------------------------------------------------------------------------------------

TEST_F(DestinationTest, MakeLoggerByType) {
  // Codes 0 to 5 each have a kind of their own. Codes past them, here 6, 9 and 255, fall back to
  // Stdout. The code is kept as an int because a std::uint8_t would be printed as a character in
  // the failure message.
  const std::pair<int, std::uint8_t> cases[] = {
      {0, TsDestination::Stdout},       {1, TsDestination::Stderr}, {2, TsDestination::Syslog},
      {3, TsDestination::RemoteSyslog}, {4, TsDestination::Server}, {5, TsDestination::File},
      {6, TsDestination::Stdout},       {9, TsDestination::Stdout}, {255, TsDestination::Stdout}};
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(TsDestination::make_logger_by_type(static_cast<std::uint8_t>(code))->type(), kind) << code;
  }
  auto file = TsDestination::make_logger_by_type(5);
  // No path was given to the factory, so the file logger uses its default one under the
  // installation root, which SetUp has pointed at the temporary directory. The cast relies on code
  // 5 giving a FileLogger, as the table above checks.
  EXPECT_EQ(static_cast<TsDestination::FileLogger&>(*file).file_path(), root + "/log/Voduvuva.log");
}

// A destination adds no line end of its own and changes none inside the text: "no end" arrives
// without a newline, and "a\nb" keeps the one in its middle.
TEST_F(DestinationTest, StandardStreamsWriteTextAsItIs) {
  auto out = TsDestination::make_logger<TsDestination::StdoutLogger>();
  auto err = TsDestination::make_logger<TsDestination::StderrLogger>();
  testing::internal::CaptureStdout();
  EXPECT_EQ(out->write_log("no end"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no end");
  testing::internal::CaptureStderr();
  EXPECT_EQ(err->write_log("a\nb"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a\nb");
}

// SetUp has cleared the server target, so the first line is accepted with 0 but not kept. Once a
// target is set, each text that is not empty is stored with ":SEPARATE:" behind it. The empty
// write leaves no trace, otherwise two separators would follow each other between "one" and "two".
TEST_F(DestinationTest, ServerBufferKeepsNothingWithoutTarget) {
  auto logger = TsDestination::make_logger<TsDestination::ServerLogger>();
  auto& server = static_cast<TsDestination::ServerLogger&>(*logger);
  EXPECT_EQ(server.write_log("line\n"), 0);
  server.flush_log();
  EXPECT_EQ(server.buffered(), "");

  TsDestination::set_server_log_target("target");
  server.write_log("one");
  server.write_log("");
  server.write_log("two");
  EXPECT_EQ(server.buffered(), "one:SEPARATE:two:SEPARATE:");
}

TEST_F(DestinationTest, LocalSyslogNeverFails) {
  auto logger = TsDestination::make_logger<TsDestination::SyslogLogger>();
  testing::internal::CaptureStderr();
  EXPECT_EQ(logger->write_log("ts_logger_test local syslog line\n"), 0);
  // The braces would count as a placeholder if the text were used as a format string, so this line
  // checks that it is passed on as plain data.
  EXPECT_EQ(logger->write_log("second line {} with braces\n"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  TsDestination::drop_syslog_logger();
  // The destination object outlives the drop of the shared system logger and must still accept
  // lines afterwards.
  EXPECT_EQ(logger->write_log("after drop\n"), 0);
}

// ---- log file and rotation -------------------------------------------------------------------------

class FileDestinationTest : public LoggerTest {
 protected:
  std::string log_path() const { return root + "/log/program.log"; }
  // The tests rely on the order of this list: the oldest rotated file comes first and the newest
  // last.
  std::vector<std::string> rotated() const {
    return TsDestination::list_rotated_log_files(root + "/log", "program.log");
  }
  // The size limit and the rotation count are process-wide settings, not arguments here, so a test
  // can change them after the logger is made and the next write obeys them.
  std::unique_ptr<TsDestination::TsLogger> file_logger() const {
    return TsDestination::make_logger<TsDestination::FileLogger>(log_path());
  }
};

// Only the log directory exists at the start, so the first write has to create the file and the
// second has to append to it. Both stay far below the start-up size limit, so nothing rotates.
TEST_F(FileDestinationTest, AppendsAndCreates) {
  auto logger = file_logger();
  EXPECT_EQ(logger->write_log("one\n"), 0);
  EXPECT_EQ(logger->write_log("two\n"), 0);
  EXPECT_EQ(read_file(log_path()), "one\ntwo\n");
}

// The line written without the logger's lock reaches the file of every file destination that exists,
// once each, behind the local time as the other lines have it; a destination that is gone is not written.
TEST_F(FileDestinationTest, LineWithoutTheLockReachesEveryFileOnceBehindTheLocalTime) {
  auto first = file_logger();
  // Shares its path with the first destination. The line must still be in that file once, so the
  // writing goes by file and not by destination object.
  auto twin = file_logger();
  const std::string other_path = root + "/log/other.log";
  auto other = TsDestination::make_logger<TsDestination::FileLogger>(other_path);
  // Made and destroyed at once. If its path stayed registered, the append below would create
  // gone.log.
  TsDestination::make_logger<TsDestination::FileLogger>(root + "/log/gone.log").reset();
  const std::string line = "Info: the line\n";
  const std::time_t before = std::time(nullptr);
  // Other destinations of the test binary may name files that are gone: only these files are looked at.
  TsDestination::append_line_to_log_files(line.data(), line.size());
  const std::time_t after = std::time(nullptr);
  // Builds the expected line for a given second, in the C locale for example "[2025-03-07
  // 09:05:02] Info: the line". The clock may tick during the append, so the check accepts the
  // second before it or the one after it.
  auto stamped = [&line](std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof text, "[%Y-%m-%d %X] ", &local);
    return text + line;
  };
  for (const std::string& path : {log_path(), other_path}) {
    // The whole content is compared, not searched, so a second copy of the line would fail the
    // test too.
    const std::string content = read_file(path);
    EXPECT_TRUE(content == stamped(before) || content == stamped(after)) << path << ": " << content;
  }
  EXPECT_FALSE(fs::exists(root + "/log/gone.log"));
}

// The failure shows only in the return value 1: nothing is printed, and the missing directory is
// not created.
TEST_F(FileDestinationTest, MissingDirectoryLosesTheLineSilently) {
  auto logger = TsDestination::make_logger<TsDestination::FileLogger>(root + "/nowhere/x.log");
  testing::internal::CaptureStderr();
  EXPECT_EQ(logger->write_log("lost\n"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(root + "/nowhere"));
}

// The size is compared before the write, and only a file above the limit is rotated. With a limit
// of 10, the file of 10 bytes still takes "b" and grows to 11. The next write finds 11 > 10, moves
// those 11 bytes away and starts a new file with "c". A file can therefore exceed the limit by its
// last line.
TEST_F(FileDestinationTest, RotatesOnlyAboveTheLimit) {
  TsDestination::set_log_file_max_size_bytes(10);
  auto logger = file_logger();
  write_file(log_path(), std::string(10, 'a'));
  logger->write_log("b");
  EXPECT_TRUE(rotated().empty());
  EXPECT_EQ(read_file(log_path()), std::string(10, 'a') + "b");
  logger->write_log("c");
  ASSERT_EQ(rotated().size(), 1u);
  EXPECT_EQ(read_file(rotated()[0]), std::string(10, 'a') + "b");
  EXPECT_EQ(read_file(log_path()), "c");
}

// std::tm counts years from 1900 and months from 0, so 2025 and March are stored as 125 and 2. The
// weekday and the day of the year stay zero.
std::tm local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return when;
}

// The numbers have no leading zeros, so these names do not sort by time as text: "2025-12-31"
// comes before "2025-3-7".
TEST_F(FileDestinationTest, RotatedNameHasPlainNumbers) {
  EXPECT_EQ(TsDestination::rotated_log_file_name("/x/a.log", local_time(2025, 3, 7, 9, 5, 2)),
            "/x/a.log.2025-3-7H9-5-2");
  EXPECT_EQ(TsDestination::rotated_log_file_name("a.log", local_time(2025, 12, 31, 23, 59, 10)),
            "a.log.2025-12-31H23-59-10");
}

TEST_F(FileDestinationTest, RotationNamesTheFileByTheTimeOfRotation) {
  write_file(log_path(), "old");
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(TsDestination::rotate_log_file(log_path()), 0);
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(rotated().size(), 1u);
  bool named_by_time = false;
  // The rotation can fall in any second from before to after, so each of them is tried as the
  // source of the name.
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    named_by_time = named_by_time || rotated()[0] == TsDestination::rotated_log_file_name(log_path(), local);
  }
  EXPECT_TRUE(named_by_time) << rotated()[0];
  // Rotating by itself only moves the file away; a new one appears with the next write.
  EXPECT_FALSE(fs::exists(log_path()));
}

// Many rotations in quick succession (most of them within one second): no rotated file is overwritten,
// every line survives, and exactly log_file_max_rotate rotated files stay.
TEST_F(FileDestinationTest, KeepsExactlyTheConfiguredNumberAndLosesNoLineWithinOneSecond) {
  TsDestination::set_log_file_max_size_bytes(4);
  TsDestination::set_log_file_max_rotate_count(1000);
  auto logger = file_logger();
  std::string all;
  for (int i = 0; i < 40; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";  // each line overflows the limit alone
    logger->write_log(line);
    all += line;
  }
  std::vector<std::string> files = rotated();
  ASSERT_EQ(files.size(), 39u);
  std::string kept;
  for (const auto& file : files) kept += read_file(file);
  // Joining the files in list order must give the lines as written, so this checks the order of
  // the list as well as the survival of each line.
  EXPECT_EQ(kept + read_file(log_path()), all);

  TsDestination::set_log_file_max_rotate_count(3);
  logger->write_log("last\n");
  files = rotated();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(read_file(files[0]), "line 37\n");
  EXPECT_EQ(read_file(files[1]), "line 38\n");
  EXPECT_EQ(read_file(files[2]), "line 39\n");
  EXPECT_EQ(read_file(log_path()), "last\n");
}

TEST_F(FileDestinationTest, WithTenKeptTheOldestGoes) {
  TsDestination::set_log_file_max_size_bytes(1);
  // Ten rotated files of 2020, oldest first by their last-write times.
  for (int i = 0; i < 10; ++i) {
    const std::string path = log_path() + ".2020-1-1H0-0-" + std::to_string(i);
    write_file(path, "old " + std::to_string(i));
    // Sets the write times one second apart in the order of i. Without this the files would carry
    // the nearly equal times at which this loop wrote them, and the oldest would not be certain.
    struct timeval times[2] = {{1577836800 + i, 0}, {1577836800 + i, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  // Another log's rotated file and an unrelated name are neither counted nor deleted.
  const std::string other = root + "/log/other.log.2020-1-1H0-0-0";
  // This name lacks the last number of a rotated name, so it must not be taken for one.
  const std::string unrelated = log_path() + ".2020-1-1H0-0";
  write_file(other, "other");
  write_file(unrelated, "unrelated");
  write_file(log_path(), "current");
  auto logger = file_logger();
  // "current" is above the limit of 1 byte, so this write rotates it as the eleventh file. The
  // start-up count of 10 then costs the oldest, the one ending in -0, its place.
  logger->write_log("next");
  const auto files = rotated();
  ASSERT_EQ(files.size(), 10u);
  EXPECT_FALSE(fs::exists(log_path() + ".2020-1-1H0-0-0"));
  EXPECT_TRUE(fs::exists(log_path() + ".2020-1-1H0-0-1"));
  EXPECT_EQ(read_file(files.back()), "current");
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(unrelated));
}

// With both limits at 0, any file that is not empty is rotated before the next write and the
// rotated copy is deleted at once. "a" and "b" are lost this way, and only "c", which no write
// follows, remains.
TEST_F(FileDestinationTest, KeepingNoneDeletesEveryRotatedFile) {
  TsDestination::set_log_file_max_size_bytes(0);
  TsDestination::set_log_file_max_rotate_count(0);
  auto logger = file_logger();
  logger->write_log("a");
  logger->write_log("b");
  logger->write_log("c");
  EXPECT_TRUE(rotated().empty());
  EXPECT_EQ(read_file(log_path()), "c");
}

TEST_F(FileDestinationTest, FailedRotationReportsTheError) {
  // A log file that cannot be renamed gives the system's error number.
  TsDestination::set_log_file_max_size_bytes(0);
  EXPECT_NE(TsDestination::rotate_log_file(root + "/missing/x.log"), 0);
}

TEST_F(FileDestinationTest, LinesThroughTheLoggerReachTheFile) {
  TsLogStream::set_program_name("prog");
  // From here on TsLog lines go to this file. The fixture's redirect puts the earlier destinations
  // back when the test ends.
  TsLogStream::set_default_loggers(file_logger());
  TsLog(TsLogLvl::Warning) << "warned" << std::endl;
  TsLog(TsLogLvl::Info) << "told" << std::endl;
  const std::string text = read_file(log_path());
  const std::string pid = std::to_string(::getpid());
  // The file is read straight after std::endl, so a line must have been delivered by then. A
  // warning is wrapped in colour codes, with the reset before the line end, while the Info line
  // has none.
  EXPECT_NE(text.find("] prog[" + pid + "] Warning: warned\033[0m\n"), std::string::npos) << text;
  // rfind with position 0 tests for a prefix: the colour code stands even before the bracket of
  // the time.
  EXPECT_EQ(text.rfind("\033[1;33m[", 0), 0u);
  EXPECT_NE(text.find("] prog[" + pid + "] Info: told\n"), std::string::npos) << text;
}

// ---- remote syslog ---------------------------------------------------------------------------------

std::string node_name() {
  // The messages sent to a remote system log begin with this host name, so the expected texts are
  // built from the same system call.
  struct utsname names {};
  ::uname(&names);
  return names.nodename;
}

// A socket on 127.0.0.1 with a port the system chose; reads give up after a safety limit.
struct Listener {
  explicit Listener(int type) : fd(::socket(AF_INET, type, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which is known only after bind and is read back
    // with getsockname. Tests therefore never compete for a fixed port.
    address.sin_port = 0;
    // If the socket could not be made, fd is -1 and bind fails as well, so testing bound covers
    // both cases.
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    if (type == SOCK_STREAM) bound = bound && ::listen(fd, 4) == 0;
    set_timeout(fd);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  // One datagram, or the empty text when none came.
  std::string datagram() const {
    char buffer[2048];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }
  // Takes the next connection and reads up to size bytes from it (less when it ends or goes quiet).
  std::string accept_and_receive(std::size_t size) const {
    const int peer = ::accept(fd, nullptr, nullptr);
    if (peer < 0) return std::string();
    set_timeout(peer);
    std::string received;
    char buffer[2048];
    // TCP is a byte stream, so two messages may arrive in one read or one message in several. The
    // loop reads until enough bytes are there. The last read may bring more than size, and a
    // comparison with the expected text then shows the surplus.
    while (received.size() < size) {
      const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(peer);
    return received;
  }
  static void set_timeout(int socket) {
    timeval limit{30, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  int fd;
  bool bound = false;
  int port = 0;
};

class RemoteSyslogTest : public LoggerTest {
 protected:
  // Call this before making the logger. The address is process-wide, and dropping the shared
  // logger keeps a connection to an earlier test's listener from being used again. In these tests
  // type 1 is TCP and type 2 is UDP.
  void use(const std::string& host, int port, std::uint8_t type) {
    TsDestination::set_remote_syslog_address(host, port, type);
    TsDestination::drop_remote_syslog_logger();
    TsLogStream::set_program_name("probe");
  }
  std::string expected_message(const std::string& text) const {
    // The sender adds a line end to a text that already has one, so "udp line\n" arrives with two.
    return node_name() + " probe " + text + "\n";
  }
};

// The UDP sink takes only dotted IPv4 addresses; a host name is resolved first.
TEST_F(RemoteSyslogTest, ReachesUdpListenerByAddressOrName) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // Each round has a new listener and so possibly a new port, which is why the address is set
    // again inside the loop.
    Listener listener(SOCK_DGRAM);
    ASSERT_TRUE(listener.bound);
    use(host, listener.port, 2);
    auto logger = TsDestination::make_logger<TsDestination::RemoteSyslogLogger>();
    EXPECT_EQ(logger->write_log("udp line\n"), 0);
    EXPECT_EQ(listener.datagram(), expected_message("udp line\n")) << host;
  }
}

TEST_F(RemoteSyslogTest, UdpPortOutOfRangeIsReportedNotCut) {
  Listener listener(SOCK_DGRAM);
  ASSERT_TRUE(listener.bound);
  // Adding 65536 leaves the lower 16 bits as they were: with port 40000 this is 105536, which cut
  // to 16 bits is 40000 again, the port of this listener.
  use("127.0.0.1", listener.port + 65536, 2);
  auto logger = TsDestination::make_logger<TsDestination::RemoteSyslogLogger>();
  testing::internal::CaptureStderr();
  // The write returns 0 although the line is lost; the failure is told on standard error only.
  EXPECT_EQ(logger->write_log("lost\n"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "RemoteSyslogLogger got exception: remote syslog port out of range: " +
                std::to_string(listener.port + 65536) + "\n");
  // Cut to 16 bits it would have reached this listener (loopback delivers during the send).
  char byte = 0;
  // MSG_DONTWAIT returns at once when nothing has arrived, instead of waiting out the listener's
  // 30 seconds.
  EXPECT_LT(::recv(listener.fd, &byte, 1, MSG_DONTWAIT), 0);
}

TEST_F(RemoteSyslogTest, ReachesTcpListener) {
  Listener listener(SOCK_STREAM);
  ASSERT_TRUE(listener.bound);
  use("127.0.0.1", listener.port, 1);
  auto logger = TsDestination::make_logger<TsDestination::RemoteSyslogLogger>();
  // The logger connects when it is made; the connection waits in the backlog until accepted.
  EXPECT_EQ(logger->write_log("tcp line\n"), 0);
  EXPECT_EQ(logger->write_log("second\n"), 0);
  const std::string expected = expected_message("tcp line\n") + expected_message("second\n");
  // Only one connection is accepted, so both lines must have come over the same one.
  EXPECT_EQ(listener.accept_and_receive(expected.size()), expected);
}

TEST_F(RemoteSyslogTest, ThroughTheDefaultListWithTheProgramName) {
  Listener listener(SOCK_DGRAM);
  ASSERT_TRUE(listener.bound);
  use("127.0.0.1", listener.port, 2);
  TsLogStream::set_default_loggers(TsDestination::make_logger<TsDestination::RemoteSyslogLogger>());
  TsLog(TsLogLvl::Error) << "plain" << std::endl;
  const std::string message = listener.datagram();
  // The program name appears twice: once in the prefix of the message and once, with the process
  // id, in the formatted line behind the time.
  EXPECT_EQ(message.rfind(node_name() + " probe [", 0), 0u) << message;
  EXPECT_NE(message.find("] probe[" + std::to_string(::getpid()) + "] Error: plain\n\n"), std::string::npos)
      << message;  // never coloured
}

TEST_F(RemoteSyslogTest, ClosedTcpPortReportsEachLineAndOtherDestinationsStillGetIt) {
  int closed_port = 0;
  {
    Listener probe(SOCK_STREAM);  // bound and closed again: nobody listens there afterwards
    closed_port = probe.port;
  }
  use("127.0.0.1", closed_port, 1);
  auto sink = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(TsDestination::make_logger<TsDestination::RemoteSyslogLogger>(),
                                   recorder(TsDestination::Syslog, sink));
  // The capture starts after the destinations are made, so just the output of the two lines below
  // is counted.
  testing::internal::CaptureStderr();
  TsLog(TsLogLvl::Info) << "one" << std::endl;
  TsLog(TsLogLvl::Info) << "two" << std::endl;
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string report = "RemoteSyslogLogger got spdlog exception: ";
  ASSERT_EQ(err.rfind(report, 0), 0u) << err;
  EXPECT_NE(err.find("\n" + report), std::string::npos) << err;  // once per line: each line retries
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_EQ(sink->texts().size(), 2u);
}

// Whether this network's connection table shows a connection to the loopback port still being opened.
bool connection_being_opened(int port) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    // Matching the peer column finds the connecting side; the listener's own row has this port in
    // the local column.
    if (peer == remote && state == "02") return true;  // SYN_SENT
  }
  return false;
}

TEST_F(RemoteSyslogTest, ConnectToAServerThatTakesNoConnectionStallsNoOtherLine) {
  // A server whose backlog is full: one connection waits in it, and the next connect waits too.
  Listener listener(SOCK_STREAM);
  ASSERT_TRUE(listener.bound);
  // Calling listen again on a listening socket changes its backlog. On Linux a backlog of 0 still
  // holds one finished connection, which the connect below takes up.
  ASSERT_EQ(::listen(listener.fd, 0), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(listener.port));
  const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  use("127.0.0.1", listener.port, 1);
  auto remote = TsDestination::make_logger<TsDestination::RemoteSyslogLogger>();
  std::atomic<bool> remote_line_written{false};
  // The write blocks until the backlog has room, so it needs a thread of its own. Up to the join
  // the checks must be EXPECT and not ASSERT: an early return would destroy a running std::thread,
  // which ends the program.
  std::thread writer([&] {
    remote->write_log("late line\n");
    remote_line_written = true;
  });
  bool opening = false;
  // Looks about once a millisecond, up to 30000 times, and stops as soon as the connect is under
  // way. Only then do the lines below show what happens during the wait.
  for (int look = 0; look < 30000 && !(opening = connection_being_opened(listener.port)); ++look)
    ::usleep(1000);
  EXPECT_TRUE(opening);

  // The lines of the other destinations go on meanwhile; the server destination's flush after each
  // line takes the destinations' shared state.
  auto sink = std::make_shared<Sink>();
  TsLogStream::set_default_loggers(TsDestination::make_logger<TsDestination::ServerLogger>(),
                                   recorder(TsDestination::Syslog, sink));
  TsLog(TsLogLvl::Info) << "meanwhile" << std::endl;
  EXPECT_EQ(TsDestination::remote_syslog_prefix(), "probe");
  EXPECT_EQ(sink->texts().size(), 1u);
  // Checked before the backlog is emptied, so the line and the prefix above were handled while the
  // connect was still waiting.
  EXPECT_FALSE(remote_line_written.load()) << "the connect did not wait";

  // Room in the backlog: the connect gets through on its next try and the line arrives.
  const int first = ::accept(listener.fd, nullptr, nullptr);
  // Takes the connection made by waiting and so frees the one place in the backlog.
  EXPECT_GE(first, 0);
  ::close(first);
  ::close(waiting);
  writer.join();
  EXPECT_TRUE(remote_line_written.load());
  const std::string expected = expected_message("late line\n");
  // The late line was sent before the join returned and waits in the socket's buffer until this
  // accept reads it.
  EXPECT_EQ(listener.accept_and_receive(expected.size()), expected);
}

}  // namespace
}  // namespace logger_test
