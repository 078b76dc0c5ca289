// Host names: wildcard addresses, the hosts file, resolving, the local node's services and the server's
// lock file.
#include "ts_include/ts_hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "test_support/root.h"
#include "ts_include/ts_machine_crypt.h"

namespace {

using test_support::log_messages;
using test_support::TempDir;
using test_support::TempRoot;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace hosts = ts_utils_common::hosts;

// The function's signature as GCC spells it, with the inner namespace __cxx11 and a space between
// closing brackets. A change of the return type or parameters changes the log lines and has to be
// repeated here.
const std::string aliases_signature =
    "Error: boost::optional<std::vector<std::__cxx11::basic_string<char> > > "
    "ts_utils_common::hosts::get_aliases_by_host(const string&)";

// A hosts file of the test in place of the system's while it lives.
class HostsFile : public ::testing::Test {
 protected:
  // The setter returns the path used before, which TearDown puts back so that later tests see the
  // system's file again. The file isn't created here, so a test that never calls write() works
  // with a missing one.
  void SetUp() override { saved_ = hosts::set_hosts_file_path(dir_ / "hosts"); }
  void TearDown() override { hosts::set_hosts_file_path(saved_); }
  void write(const std::string& content) { write_file(dir_ / "hosts", content); }

  TempDir dir_;
  std::string saved_;
};

TEST(Hosts, WildcardAddresses) {
  EXPECT_EQ(ts_utils_common::any_ipv4_address, "0.0.0.0");
  EXPECT_EQ(ts_utils_common::any_ipv6_address, "::");
  EXPECT_EQ(voduvuva_common::any_ipv4_address, "0.0.0.0");
  EXPECT_EQ(voduvuva_common::any_ipv6_address, "::");
}

TEST_F(HostsFile, AliasesOfEveryLineNamingTheHost) {
  // The content mixes the forms a parser has to accept: a comment after names, blanks before a
  // comment, runs of tabs, an empty line, a line end with \r, and an address without names.
  write(
      "# alpha commented-out\n"
      "127.0.0.1   alpha  beta # gamma\n"
      "\n"
      "   # indented comment naming alpha delta\n"
      "10.0.0.1\talpha\t\tdelta beta\r\n"
      "10.0.0.2 beta\n"
      "10.0.0.3\n");
  struct Case {
    std::string host;
    std::vector<std::string> aliases;
  };
  const std::vector<Case> cases{
      {"alpha", {"beta", "delta", "beta"}},
      {"beta", {"alpha", "alpha", "delta"}},
      {"127.0.0.1", {}},  // the address is no name
      {"gamma", {}},      // only in a comment
      {"10.0.0.3", {}},
      {"unknown", {}},
  };
  for (const Case& c : cases) {
    const auto aliases = hosts::get_aliases_by_host(c.host);
    // An unknown host still gets a list, an empty one. The missing value is kept for a file that
    // could not be read, so the two outcomes stay distinct.
    ASSERT_TRUE(aliases) << c.host;
    EXPECT_EQ(*aliases, c.aliases) << c.host;
  }
  EXPECT_TRUE(hosts::is_host_alias("alpha", "delta"));
  // A name is no alias of itself, because the host asked for is left out of its own list. The call
  // with {"x", "beta"} below is false for the same reason.
  EXPECT_FALSE(hosts::is_host_alias("alpha", "alpha"));
  EXPECT_FALSE(hosts::is_host_alias("alpha", "gamma"));
  EXPECT_TRUE(hosts::has_alias_in("beta", {"x", "delta"}));
  EXPECT_FALSE(hosts::has_alias_in("beta", {"x", "beta"}));
  EXPECT_FALSE(hosts::has_alias_in("beta", {}));
}

TEST_F(HostsFile, AFileThatCannotBeReadGivesNoAnswer) {
  struct Case {
    const char* name;
    bool directory;
    std::string reason;
  };
  // The order of the cases matters: the second puts a directory at the path and nothing removes
  // it, so the missing file has to come first.
  for (const Case& c : std::vector<Case>{
           {"missing", false,
            ": Could not open file: '" + dir_ / "hosts" + "', reason : No such file or directory"},
           {"a directory", true,
            ": Could not read file: '" + dir_ / "hosts" + "', reason : Is a directory"}}) {
    // A directory can be opened for reading, and only the read fails. That is why this case
    // expects "Could not read" and the first one "Could not open".
    if (c.directory) boost::filesystem::create_directory(dir_ / "hosts");
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    EXPECT_FALSE(hosts::get_aliases_by_host("alpha")) << c.name;
    // The yes-or-no functions have no third answer, so an unreadable file looks like "no alias" to
    // their callers. The log is the only difference.
    EXPECT_FALSE(hosts::is_host_alias("alpha", "beta")) << c.name;
    EXPECT_FALSE(hosts::has_alias_in("alpha", {"beta"})) << c.name;
    const std::vector<std::string> messages = log_messages(log.text());
    // Three calls make three messages, so the file is read anew for each and no failure is
    // remembered.
    ASSERT_EQ(messages.size(), 3u) << c.name;
    for (const std::string& message : messages)
      EXPECT_EQ(message, aliases_signature + " " + c.reason) << c.name;
  }
}

TEST(ServiceAvailability, HostOfTheUrlResolvesWithoutAConnection) {
  const std::string signature = "Error: bool voduvuva_common::check_service_availability(const string&)";
  // One label longer than a whole domain name may be: refused by the resolver before any query is sent.
  const std::string unresolvable(1100, 'a');
  struct Case {
    std::string url;
    bool available;
    std::string message;
  };
  const std::vector<Case> cases{
      {"https://localhost:8443/some/path", true, ""},
      {"http://LOCALHOST", true, ""},
      {"ftp://localhost/", false, signature + ": unable to get hostname from url: 'ftp://localhost/'"},
      {"https://:8443/", false, signature + ": unable to get hostname from url: 'https://:8443/'"},
      {"https://" + unresolvable + "/", false,
       signature + ": unable to resolve host: '" + unresolvable + "'; error msg = "},
  };
  for (const Case& c : cases) {
    // Each case has a capture of its own, so the number of messages counted below belongs to this
    // URL alone.
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    EXPECT_EQ(voduvuva_common::check_service_availability(c.url), c.available) << c.url;
    const std::vector<std::string> messages = log_messages(log.text());
    if (c.message.empty()) {
      EXPECT_THAT(messages, IsEmpty()) << c.url;
    } else {
      ASSERT_EQ(messages.size(), 1u) << c.url;
      // Only the start is compared, because the text after "error msg = " comes from the resolver
      // and differs between systems.
      EXPECT_THAT(messages[0], StartsWith(c.message)) << c.url;
    }
  }
}

TEST(ResolveHostName, ResultAndLines) {
  struct Case {
    std::string host;
    std::string service;
    bool verbose;
    bool resolves;
    std::vector<std::string> messages;
  };
  const std::string unknown =
      "Error: Can't resolve hostname: \"localhost\". You must define it in /etc/hosts or in DNS: ";
  // Success is logged only when verbose is set. In the last row localhost itself is known, but the
  // unknown service makes the whole lookup fail, and the message still names the host. A numeric
  // service such as "0" needs no entry in the services file.
  const std::vector<Case> cases{
      {"localhost", "80", false, true, {}},
      {"localhost", "http", true, true, {"Info: Resolving: localhost - ok"}},
      {"127.0.0.1", "0", true, true, {"Info: Resolving: 127.0.0.1 - ok"}},
      {"localhost", "no-such-service-here", true, false, {unknown}},
  };
  for (const Case& c : cases) {
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    EXPECT_EQ(voduvuva_common::resolve_host_name(c.host, c.service, c.verbose), c.resolves) << c.service;
    const std::vector<std::string> messages = log_messages(log.text());
    // An ASSERT and not an EXPECT: with a different number of messages the loop below would index
    // past the end of one of the lists.
    ASSERT_EQ(messages.size(), c.messages.size()) << c.service;
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_THAT(messages[i], StartsWith(c.messages[i]));
  }
}

// The local node is localhost, which the system resolves from its own hosts file.
class LocalNode : public ::testing::Test {
 protected:
  // The node name comes from replaceable sources shared by the whole process. The setter returns
  // the former ones, which TearDown has to restore or later tests would run with localhost as
  // their node.
  void SetUp() override {
    voduvuva_common::MachineIdentitySources sources;
    sources.nodename = "localhost";
    saved_ = voduvuva_common::set_machine_identity_sources(sources);
  }
  void TearDown() override { voduvuva_common::set_machine_identity_sources(saved_); }
  voduvuva_common::MachineIdentitySources saved_;
};

TEST_F(LocalNode, ServiceNamesAreCheckedUpToTheFirstUnknownOne) {
  const std::string failed = "Check /etc/services or run ts_init to make required records in it";
  struct Case {
    std::vector<std::string> names;
    bool known;
    std::vector<std::string> lines;  // log lines as written, a failure's being two
  };
  // An empty list counts as known and logs nothing. In the last row ssh would be found, but no
  // line for it is expected, because the check ends at the first unknown name.
  const std::vector<Case> cases{
      {{}, true, {}},
      {{"ssh", "http"},
       true,
       {"Info: Check service ssh... - [ ok ]", "Info: Check service http... - [ ok ]"}},
      {{"ssh", "no-such-service-here"},
       false,
       {"Info: Check service ssh... - [ ok ]", "Error: Check service no-such-service-here...[ failed ] (",
        failed}},
      {{"no-such-service-here", "ssh"},
       false,
       {"Error: Check service no-such-service-here...[ failed ] (", failed}},
  };
  for (const Case& c : cases) {
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    EXPECT_EQ(voduvuva_common::check_service_names(c.names), c.known);
    const std::vector<std::string> messages = log_messages(log.text());
    ASSERT_EQ(messages.size(), c.lines.size());
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_THAT(messages[i], StartsWith(c.lines[i]));
    if (!c.known) {
      // The last line is the hint about /etc/services, so the one before it is the failure. The
      // size check above guarantees that both exist, otherwise size() - 2 could wrap around.
      EXPECT_THAT(messages[messages.size() - 2], ::testing::EndsWith(")!"));
    }
  }
}

// An installation root and a lock directory of the test.
class ServerLockFile : public ::testing::Test {
 protected:
  // The lock directory is a setting of the whole process, so the former value is kept for
  // TearDown. With it replaced, a server running on the same machine can't influence the result.
  void SetUp() override { saved_ = voduvuva_common::set_server_lock_directory(locks_.path()); }
  void TearDown() override { voduvuva_common::set_server_lock_directory(saved_); }
  std::string lock_file() const {
    // Builds the same name as the function under test, so a change of the pattern must be made in
    // both. The number comes from ftok on the installation root, which makes it depend on that
    // directory. ftok needs an existing path, so root_ must be alive when this is called.
    return locks_ / ("Voduvuva-server-2-7-" + std::to_string(ftok(root_.path().c_str(), 0)));
  }

  TempRoot root_;
  TempDir locks_;
  std::string saved_;
};

TEST_F(ServerLockFile, ProcessIdOfTheServer) {
  const std::string signature =
      "Error: pid_t voduvuva_common::get_server_pid_from_lockfile(): can't read pid from lockfile \"";
  struct Case {
    const char* name;
    std::string content;
    pid_t pid;
    std::string message;
  };
  // Leading blanks are skipped and the number ends at the first other character. Of "12345678901"
  // the first ten bytes give 1234567890. Ten digits can still exceed a 32-bit pid_t, whose largest
  // value is 2147483647, so "9999999999" has to be refused and not cut down.
  const std::vector<Case> cases{
      {"digits and a line end", "1234\n", 1234, ""},
      {"blanks before, text after", "  42xyz", 42, ""},
      {"only ten bytes are read", "12345678901", 1234567890, ""},
      {"empty", "", -1, signature + lock_file() + "\". Lockfile is empty."},
      // Zero and negative numbers name process groups, not a server.
      {"no digits", "abc", -1, signature + lock_file() + "\". No process id in it."},
      {"zero", "0\n", -1, signature + lock_file() + "\". No process id in it."},
      {"negative", "-7\n", -1, signature + lock_file() + "\". No process id in it."},
      {"beyond a process id", "9999999999", -1, signature + lock_file() + "\". No process id in it."},
  };
  for (const Case& c : cases) {
    // The path is the same in every case, so each write replaces the content of the one before.
    write_file(lock_file(), c.content);
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    EXPECT_EQ(voduvuva_common::get_server_pid_from_lockfile(), c.pid) << c.name;
    if (c.message.empty())
      EXPECT_THAT(log_messages(log.text()), IsEmpty()) << c.name;
    else
      EXPECT_THAT(log_messages(log.text()), ElementsAre(c.message)) << c.name;
  }
}

TEST_F(ServerLockFile, NoFileOrNoReadableFile) {
  {
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    // No lock file is an ordinary state, a server that isn't running, so -1 comes without a
    // message. The block ends this capture before the next one starts.
    EXPECT_EQ(voduvuva_common::get_server_pid_from_lockfile(), -1);
    EXPECT_THAT(log_messages(log.text()), IsEmpty());
  }
  // A directory at the path can be opened but not read. Unlike a missing file this is unexpected,
  // and it is logged with the system's reason.
  boost::filesystem::create_directory(lock_file());
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  EXPECT_EQ(voduvuva_common::get_server_pid_from_lockfile(), -1);
  EXPECT_THAT(
      log_messages(log.text()),
      ElementsAre(
          "Error: pid_t voduvuva_common::get_server_pid_from_lockfile(): can't read pid from lockfile \"" +
          lock_file() + "\". Error: Is a directory"));
}

TEST_F(ServerLockFile, ANameTooLongForItsBufferIsNotCut) {
  // The name cut to its buffer would be <deep>/Voduvuva-, a file of some other purpose.
  const std::string deep = locks_.path() + "/" + std::string(244 - locks_.path().size() - 1, 'd');
  boost::filesystem::create_directory(deep);
  // The decoy holds a valid process id. A function that used the cut name would return 99, so the
  // expected -1 proves that the long name was given up.
  write_file(deep + "/Voduvuva-", "99\n");
  // Replaces the directory set by SetUp. TearDown still restores the right one, because saved_
  // holds the value from before the test.
  voduvuva_common::set_server_lock_directory(deep);
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  EXPECT_EQ(voduvuva_common::get_server_pid_from_lockfile(), -1);
  const std::vector<std::string> messages = log_messages(log.text());
  ASSERT_EQ(messages.size(), 1u);
  // The comparison stops before the needed length, which varies with the number of digits ftok
  // gives.
  EXPECT_THAT(
      messages[0],
      StartsWith("Warning: get_server_pid_from_lockfile: server lock file path buffer overflow (255 < "));
}

}  // namespace
