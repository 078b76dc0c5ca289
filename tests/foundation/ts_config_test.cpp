// The key-value configuration file: reading, comments, setting values and writing it back safely.
#include "ts_include/ts_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/files.h"

namespace fs = std::filesystem;

namespace {

// Runs `body` in a child process; its exit status, or -1 when it did not exit normally.
template <typename Body>
int exit_status_of_child(Body body) {
  // The body runs in a child so that the resource limits, signal handling and user id it changes
  // end with that process and do not reach later tests.
  const pid_t child = ::fork();
  if (child < 0) return -1;
  // _exit leaves without running destructors or exit handlers, so the child does not go on into
  // the test framework's teardown with its copy of the parent's state.
  if (child == 0) ::_exit(body());
  int status = 0;
  // A child ended by a signal fails WIFEXITED and gives -1, which no normal exit can give, as exit
  // codes run from 0 to 255.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Gives each test a temporary directory of its own, so tests may reuse names such as a.conf and
// may count the directory's entries to find leftovers.
class ConfigFileTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) const {
    const std::string path = dir + "/" + name;
    test_support::write_file(path, content);
    return path;
  }
  // Reads `content` and writes it back; the written text.
  std::string round_trip(const std::string& content) const {
    // Input and output are different files, so the text returned can only come from write() and
    // not from the input left in place.
    ts_config::ConfigFile config(file("in.conf", content));
    const std::string out = dir + "/out.conf";
    // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_TRUE(config.write(out));
    return test_support::read_file(out);
  }

  // Must stay declared before dir, which is initialised from it; members are initialised in the
  // order of declaration.
  test_support::TempDir directory{"ts_config_test"};
  const std::string dir = directory.path();
};

// The name becomes the last part of the test's name, so it must be unique in the list and made of
// letters, digits or underscores.
struct RoundTripCase {
  std::string name;
  std::string content;
  std::string written;
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages; without it
// the struct would be shown as raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
  *out << c.name;
}

class ConfigRoundTrip : public ConfigFileTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(ConfigRoundTrip, ReadAndWriteBack) {
  EXPECT_EQ(round_trip(GetParam().content), GetParam().written);
}

// The expected texts define the normal form. A line is split at its first run of blanks after the
// name and written with one space, so "name" without a value gains a trailing space. An equals
// sign is no separator: "key=value" is a name with an empty value. Of a repeated name the first
// place and the last value stay: a 1, b 2, a 3 becomes a 3, b 2.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigRoundTrip,
    ::testing::Values(RoundTripCase{"BlanksAroundAndBetween", "  name   value  \n", "name value\n"},
                      RoundTripCase{"TabsBetween", "name\t \tvalue\n", "name value\n"},
                      RoundTripCase{"NameOnly", "lonely\n", "lonely \n"},
                      RoundTripCase{"NameWithTrailingBlank", "lonely \n", "lonely \n"},
                      RoundTripCase{"BareHash", "#\n", "#\n"},
                      RoundTripCase{"IndentedComment", "   #  indented\n", "#  indented\n"},
                      RoundTripCase{"InnerBlanksKept", "dir /opt/my dir/x  y\n", "dir /opt/my dir/x  y\n"},
                      RoundTripCase{"RepeatedNameLastWinsFirstPlace", "a 1\nb 2\na 3\n", "a 3\nb 2\n"},
                      RoundTripCase{"CrLf", "a 1\r\n#c\r\nb 2\r\n", "a 1\n#c\nb 2\n"},
                      RoundTripCase{"BlankLinesVanish", "\n   \n\t\na 1\n\n", "a 1\n"},
                      RoundTripCase{"NoFinalLineFeed", "a 1\n#last", "a 1\n#last\n"},
                      RoundTripCase{"EqualsWithoutBlank", "key=value\n", "key=value \n"},
                      RoundTripCase{"EqualsBetweenBlanks", "key = value\n", "key = value\n"},
                      RoundTripCase{"HashInsideValue", "key a#b\n", "key a#b\n"},
                      RoundTripCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<RoundTripCase>& param_info) { return param_info.param.name; });

TEST_F(ConfigFileTest, ValuesAsRead) {
  ts_config::ConfigFile config(file("a.conf", "  name   value  \nlonely\nkey = v\n#  note\n"));
  EXPECT_EQ(config.get("name"), "value");
  EXPECT_EQ(config.get("lonely"), "");
  // The blank ends the name, so the equals sign belongs to the value.
  EXPECT_EQ(config.get("key"), "= v");
  // Comments are looked up by their whole text, with the leading # and the blanks after it.
  EXPECT_TRUE(config.has_comment("#  note"));
  EXPECT_FALSE(config.has_comment("  note"));
  EXPECT_EQ(config.path(), dir + "/a.conf");
}

TEST_F(ConfigFileTest, EmptyValueReadsBackEmpty) {
  ts_config::ConfigFile config;
  config.set("lonely", "");
  const std::string path = dir + "/e.conf";
  ASSERT_TRUE(config.write(path));
  EXPECT_EQ(test_support::read_file(path), "lonely \n");
  // An empty value counts as present: get() returns "" and does not throw as it does for an absent
  // name.
  EXPECT_EQ(ts_config::ConfigFile(path).get("lonely"), "");
}

TEST_F(ConfigFileTest, SetReplacesInPlaceOrAppendsAfterTrailingComments) {
  ts_config::ConfigFile config(file("a.conf", "a 1\nb 2\n#tail\n"));
  // "a" keeps its first line with the new value, while "c" is new and goes to the very end, even
  // behind the closing comment.
  config.set("a", "9");
  config.set("c", "3");
  const std::string out = dir + "/out.conf";
  ASSERT_TRUE(config.write(out));
  EXPECT_EQ(test_support::read_file(out), "a 9\nb 2\n#tail\nc 3\n");
}

TEST_F(ConfigFileTest, MissingVariable) {
  ts_config::ConfigFile config(file("a.conf", "a 1\n"));
  // Caught by hand because the text matters too: what() is the bare variable name. FAIL() keeps
  // the test from passing when nothing is thrown.
  try {
    config.get("absent_name");
    FAIL() << "no exception";
  } catch (const ts_config::VariableAbsentException& e) {
    EXPECT_STREQ(e.what(), "absent_name");
  }
  // Removing an absent variable throws as well, so a caller that is not sure has to ask has()
  // first.
  EXPECT_THROW(config.remove("absent_name"), ts_config::VariableAbsentException);
  EXPECT_FALSE(config.has("absent_name"));
  config.remove("a");
  EXPECT_FALSE(config.has("a"));
  EXPECT_TRUE(config.empty());
}

TEST_F(ConfigFileTest, Comments) {
  ts_config::ConfigFile config;
  // add_comment() puts the # in front itself, while has_comment() and remove_comment() expect it
  // in their argument. Equal comments are kept side by side, unlike variables with equal names.
  config.add_comment("x");
  config.add_comment("x");
  EXPECT_TRUE(config.has_comment("#x"));
  EXPECT_FALSE(config.has_comment("x"));
  config.remove_comment("x");  // matches nothing
  config.remove_comment("#x");
  EXPECT_TRUE(config.has_comment("#x"));  // only the first went
  config.remove_comment("#x");
  EXPECT_FALSE(config.has_comment("#x"));
}

TEST_F(ConfigFileTest, MissingFileThrowsWithQuotedPath) {
  const std::string path = dir + "/none.conf";
  try {
    ts_config::ConfigFile config(path);
    FAIL() << "no exception";
  } catch (const ts_config::WrongConfigException& e) {
    EXPECT_EQ(std::string(e.what()), "Can't open file '" + path + "'");
  }
  ts_config::ConfigFile config;
  std::string error;
  EXPECT_THROW(config.load(path), ts_config::WrongConfigException);
}

TEST_F(ConfigFileTest, FifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
  const std::string path = dir + "/fifo.conf";
  // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // forever and hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  try {
    ts_config::ConfigFile config(path);
    FAIL() << "no exception";
  } catch (const ts_config::WrongConfigException& e) {
    EXPECT_EQ(std::string(e.what()), "Can't open file '" + path + "': not a regular file");
  }
}

TEST_F(ConfigFileTest, CopyHasNoPathAndOwnLines) {
  ts_config::ConfigFile original(file("a.conf", "#c\na 1\nb 2\n"));
  ts_config::ConfigFile copy(original);
  // A copy starts without a path, and the changes made to it below must not show in the original.
  EXPECT_EQ(copy.path(), "");
  copy.set("a", "changed");
  copy.set("z", "new");
  EXPECT_EQ(original.get("a"), "1");
  EXPECT_FALSE(original.has("z"));

  ts_config::ConfigFile assigned(file("b.conf", "x 1\n"));
  // Assignment drops the old content and also the path the object had from b.conf.
  assigned = original;
  EXPECT_EQ(assigned.path(), "");
  EXPECT_FALSE(assigned.has("x"));
  const std::string out = dir + "/out.conf";
  ASSERT_TRUE(assigned.write(out));
  EXPECT_EQ(test_support::read_file(out), "#c\na 1\nb 2\n");
  // The copied variables carry their own names.
  std::vector<std::string> lines;
  for (const auto& entity : assigned) lines.push_back(entity->to_string());
  EXPECT_EQ(lines, (std::vector<std::string>{"#c", "a 1", "b 2"}));
}

TEST_F(ConfigFileTest, ClearForgetsPathAndEmptyCountsComments) {
  ts_config::ConfigFile config(file("a.conf", "#only\n"));
  EXPECT_FALSE(config.empty());
  config.clear();
  EXPECT_TRUE(config.empty());
  EXPECT_EQ(config.path(), "");
}

TEST_F(ConfigFileTest, LoadAppendsToFilledObject) {
  ts_config::ConfigFile config(file("a.conf", "#first\na 1\nb 2\n"));
  // A second load merges: "b" is known and takes the new value at its old place, while the new
  // comment and "c" follow at the end. The path becomes that of the file loaded last.
  config.load(file("b.conf", "#second\nb 20\nc 30\n"));
  EXPECT_EQ(config.path(), dir + "/b.conf");
  const std::string out = dir + "/out.conf";
  ASSERT_TRUE(config.write(out));
  EXPECT_EQ(test_support::read_file(out), "#first\na 1\nb 20\n#second\nc 30\n");
}

TEST_F(ConfigFileTest, EntityStreamOperator) {
  std::ostringstream out;
  // The stream operator adds the line feed that to_string() leaves out.
  out << ts_config::Comment("note");
  EXPECT_EQ(out.str(), "#note\n");
}

TEST_F(ConfigFileTest, WriteReplacesTheFileAndKeepsItsMode) {
  const std::string path = file("a.conf", "old 1\n");
  // The mode is set explicitly so that the check below can tell a mode carried over from the old
  // file from one given to a new file under the usual umask.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ts_config::ConfigFile config;
  config.set("new", "2");
  ASSERT_TRUE(config.write(path));
  EXPECT_EQ(test_support::read_file(path), "new 2\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and keeps the permission and special bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, WriteThroughSymbolicLinkKeepsTheLink) {
  const std::string target = file("target.conf", "old 1\n");
  const std::string link = dir + "/link.conf";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ts_config::ConfigFile config;
  config.set("new", "2");
  ASSERT_TRUE(config.write(link));
  // Renaming a new file over the link's own name would turn the link into a regular file, with the
  // target still holding the old text.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test_support::read_file(target), "new 2\n");
}

TEST_F(ConfigFileTest, WriteThroughDanglingLinkMakesTheFileItPointsTo) {
  fs::create_directory(dir + "/sub");
  const std::string link = dir + "/link.conf";
  // A relative target counts from the directory of the link, not from the working directory of the
  // process, so the file has to appear in dir/sub.
  ASSERT_EQ(::symlink("sub/target.conf", link.c_str()), 0);
  ts_config::ConfigFile config;
  config.set("new", "2");
  ASSERT_TRUE(config.write(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test_support::read_file(dir + "/sub/target.conf"), "new 2\n");
}

TEST_F(ConfigFileTest, WriteOfTheLongestFileName) {
  // 255 bytes is the usual Linux limit for one file name, so a temporary name formed by adding a
  // suffix to it could not be created.
  const std::string path = file(std::string(255, 'n'), "old 1\n");
  ts_config::ConfigFile config;
  config.set("new", "2");
  ASSERT_TRUE(config.write(path));
  EXPECT_EQ(test_support::read_file(path), "new 2\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, WriteWithAGivenMode) {
  const std::string path = file("a.conf", "old 1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ts_config::ConfigFile config;
  config.set("token", "secret");
  // One target exists with mode 0644 and the other does not exist yet; the mode passed to write()
  // must hold for both.
  for (const std::string& target : {path, dir + "/new.conf"}) {
    ASSERT_TRUE(config.write(target, 0600));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << target;
  }
}

TEST_F(ConfigFileTest, WriteIntoMissingDirectoryFails) {
  ts_config::ConfigFile config;
  config.set("a", "1");
  // The directory is not created, and the failure comes as false, not as an exception.
  EXPECT_FALSE(config.write(dir + "/missing/a.conf"));
}

// A write that fails half-way (the file size limit stops it) reports failure, and one that is killed
// half-way (the same limit with its default signal) ends; either leaves the old file as it was, with
// nothing left beside it.
TEST_F(ConfigFileTest, WriteStoppedHalfWayKeepsOldFile) {
  const std::string path = file("a.conf", "kept 1\n");
  ts_config::ConfigFile config;
  // A value of 64 KiB is well above the 4096-byte limit set in the child, so the write cannot
  // finish.
  config.set("big", std::string(64 * 1024, 'x'));
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "failed");
    // Only a file system with anonymous files lets a killed write leave nothing behind.
    const int anonymous = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (killed && anonymous < 0) GTEST_SKIP() << "the file system of " << dir << " has no anonymous files";
    if (anonymous >= 0) ::close(anonymous);
    const int status = exit_status_of_child([&] {
      // A zero core limit, since the default action of SIGXFSZ is to end the process with a core
      // dump.
      struct rlimit no_core {};
      ::setrlimit(RLIMIT_CORE, &no_core);
      // Ignored, the signal leaves the write to fail with an error that the code can report; with
      // the default action the process dies at that point.
      std::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = 4096;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      return config.write(path) ? 0 : 3;
    });
    // 3 is the body's own code for a write() that returned false; -1 means that the signal ended
    // the child.
    EXPECT_EQ(status, killed ? -1 : 3);
    EXPECT_EQ(test_support::read_file(path), "kept 1\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

// A user who may write the file but not create files beside it still gets the file rewritten.
TEST_F(ConfigFileTest, WritableFileInClosedDirectoryIsRewrittenInPlace) {
  // Only root can become another user, and root itself would pass the permission checks that this
  // test relies on.
  if (::getuid() != 0) GTEST_SKIP() << "needs to switch to another user";
  const std::string path = file("a.conf", "old 1\n");
  // Others may enter the directory but not create files in it, while the file itself is writable
  // for everyone. That leaves rewriting in place as the way to succeed.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ts_config::ConfigFile config;
  config.set("new", "2");
  const int status = exit_status_of_child([&] {
    // The group goes first, because after setuid() the process no longer has the right to change
    // it. Code 4 keeps a failed switch apart from a failed write.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 4;
    return config.write(path) ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test_support::read_file(path), "new 2\n");
}

}  // namespace
