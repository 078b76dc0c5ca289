// Packing files with tar and into ISO images, and the MD5 sum of a file.
#include "ts_include/ts_archives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_shell.h"

namespace {

namespace fs = boost::filesystem;
using test_support::FakePrograms;
using test_support::log_messages;
using test_support::TempDir;
using test_support::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using ts_utils_common::file_selection;

// Files made in temporary directories are packed by running tar and genisoimage, and the result is
// listed again to see which names it holds. A file_selection maps each base directory to its
// files, and the names in the archive are expected without that base, however odd their
// characters. Commands and errors are checked through captured log text, which is why the expected
// messages start with whole function signatures. Packing failures return 12, so the messages tell
// the causes apart. The last tests compare MD5 digests with known values.
const std::string tar_signature =
    "Error: int ts_utils_common::make_tar_archive_from_files(const "
    "std::map<std::__cxx11::basic_string<char>, "
    "std::vector<std::__cxx11::basic_string<char> > >&, std::__cxx11::string&)";
const std::string iso_signature =
    "Error: int ts_utils_common::make_isoimage_from_files(const std::map<std::__cxx11::basic_string<char>, "
    "std::vector<std::__cxx11::basic_string<char> > >&, const string&, uid_t, gid_t)";

// Takes a copy because shell_escape changes its argument in place.
std::string escaped(std::string text) {
  voduvuva_common::shell_escape(text);
  return text;
}

// The lines a command prints.
std::vector<std::string> output_lines(const std::string& command) {
  std::string output;
  // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void. After a
  // failure, the lines printed so far are still returned.
  EXPECT_EQ(ts_utils_common::execute_command(command, output), 0) << command << "\n" << output;
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The member names of an archive (without tar's own messages).
std::vector<std::string> tar_members(const std::string& archive) {
  std::vector<std::string> members;
  for (const std::string& line : output_lines("tar -tzf " + escaped(archive)))
    if (line.compare(0, 5, "tar: ") != 0) members.push_back(line);
  return members;
}

// A text as it stands inside a quoted value of a log line.
std::string in_log(const std::string& text) {
  // The text is quoted whole and the outer quotes are cut off, because in the log it is only a
  // part of a longer quoted command.
  const std::string quoted = single_quote(text);
  return quoted.substr(1, quoted.size() - 2);
}

// Each expected text begins one of the messages, in this order (a command's output may add lines).
void expect_lines_beginning(const std::vector<std::string>& messages,
                            const std::vector<std::string>& expected, const std::string& name) {
  // The search only moves forward, so messages in the wrong order fail while extra ones in between
  // are passed over.
  auto next = messages.begin();
  for (const std::string& text : expected) {
    next = std::find_if(next, messages.end(), [&text](const std::string& message) {
      return message.compare(0, text.size(), text) == 0;
    });
    // Leaves only this function, so a caller that loops over cases goes on to the next one.
    ASSERT_NE(next, messages.end()) << name << ": no line beginning " << text;
    // Steps past the match, so that one message cannot count for two expected texts.
    ++next;
  }
}

// Paths of the files in an image as its Rock Ridge names give them.
std::vector<std::string> iso_files(const std::string& image) {
  return output_lines("isoinfo -R -f -i " + escaped(image));
}

// Files under a temporary directory, created with their own path as content.
class Packing : public ::testing::Test {
 protected:
  // Returns the full path, so that a test can create a file and list it in the same initialiser.
  // Missing parent directories are made first.
  std::string file(const std::string& relative) {
    const std::string path = dir_ / relative;
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, relative);
    return path;
  }
  // The messages logged at Debug that give the commands run.
  static std::vector<std::string> commands(const std::vector<std::string>& messages) {
    // The order of the log is kept, so the version check comes out as the first command and the
    // packing as the second.
    std::vector<std::string> result;
    for (const std::string& message : messages)
      if (message.find(": Running command: ") != std::string::npos) result.push_back(message);
    return result;
  }

  TempDir dir_;
  // Results go to a directory of their own, apart from the files being packed.
  TempDir out_;
};

TEST_F(Packing, TarArchiveStoresFilesUnderTheirBaseDirectories) {
  const std::string base = dir_ / "data/a";
  const std::string odd = dir_ / "data/b c";
  const file_selection files{
      {base, {file("data/a/x"), file("data/a/y/z")}},
      {odd, {file("data/b c/it's \"q\" $x;&|.txt")}},
  };
  // Both input and output: the call adds ".gz" to the name, and the changed name is needed to list
  // the archive.
  std::string archive = out_ / "backup.tar";
  // The commands are logged at Debug, so the capture has to let that level through.
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  ASSERT_EQ(ts_utils_common::make_tar_archive_from_files(files, archive), 0);
  EXPECT_EQ(archive, out_ / "backup.tar.gz");
  // Each member keeps the "/" that follows its base directory.
  EXPECT_THAT(tar_members(archive), ElementsAre("/x", "/y/z", "/it's \"q\" $x;&|.txt"));

  const std::vector<std::string> run = commands(log_messages(log.text()));
  ASSERT_EQ(run.size(), 2u);
  EXPECT_EQ(run[0], "Debug: make_tar_archive_from_files: Running command: '/bin/tar --version'");
  // One transform per base directory, with the base's path without its leading "/".
  const std::string& command = run[1];
  std::size_t transforms = 0;
  for (std::size_t at = command.find("--transform"); at != std::string::npos;
       at = command.find("--transform", at + 1))
    ++transforms;
  EXPECT_EQ(transforms, 2u);
  // For a base such as /tmp/t/data/a the expression is s|^tmp/t/data/a||, which turns the member
  // tmp/t/data/a/x into /x. The second " --transform " in the expected text shows that this base
  // comes first, in the sorted order of the map.
  EXPECT_THAT(command,
              HasSubstr(" --transform " + in_log(escaped("s|^" + base.substr(1) + "||")) + " --transform "));
}

TEST_F(Packing, TarTransformMatchesTheBaseDirectoryLiterally) {
  // Unescaped, "." would match the "x" of the next base and "|" would end the expression.
  const file_selection files{
      {dir_ / "v1.0", {file("v1.0/f1")}},
      {dir_ / "v1x0", {file("v1x0/f2")}},
      {dir_ / "p|q*[r]^$\\s", {file("p|q*[r]^$\\s/f3")}},
  };
  std::string archive = out_ / "literal.tar";
  ASSERT_EQ(ts_utils_common::make_tar_archive_from_files(files, archive), 0);
  // The order follows the sorted base directories, not the order written above: "p" comes before
  // "v", and "v1.0" before "v1x0" because "." sorts before "x".
  EXPECT_THAT(tar_members(archive), ElementsAre("/f3", "/f1", "/f2"));
}

TEST_F(Packing, TarTakesAFileBeginningWithADashForAFile) {
  // Relative names are taken from the working directory.
  const std::string saved = fs::current_path().string();
  fs::current_path(dir_.path());
  file("--version");
  // Taken as an option, this name would make tar run touch and create a file called marker.
  file("--checkpoint-action=exec=touch marker");
  std::string archive = out_ / "dash.tar";
  // The base is empty, so nothing is cut from the names and they reach tar with their dashes in
  // front.
  const int result = ts_utils_common::make_tar_archive_from_files(
      {{"", {"--version", "--checkpoint-action=exec=touch marker"}}}, archive);
  // Put back before the first ASSERT, which would leave the test at once and keep the whole
  // process in the temporary directory.
  fs::current_path(saved);
  ASSERT_EQ(result, 0);
  EXPECT_THAT(tar_members(archive), ElementsAre("--version", "--checkpoint-action=exec=touch marker"));
  EXPECT_FALSE(fs::exists(dir_ / "marker"));
}

TEST_F(Packing, TarFailures) {
  // Nothing exists at this path, so the version check fails before any packing.
  const std::string no_tar = out_ / "no-tar";
  struct Case {
    const char* name;
    std::string program;
    file_selection files;
    // Shows how far the call got: the name is still "x.tar" when tar is missing or a path is
    // refused, and already "x.tar.gz" when the packing command itself has failed.
    std::string archive_after;  // relative to out_
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases{
      {"tar missing",
       no_tar,
       {{dir_.path(), {file("a")}}},
       "x.tar",
       {tar_signature + ": Utility 'tar' is not installed on current machine. Unable to create tar archive",
        "Error: Command output: "}},
      {"file missing",
       "/bin/tar",
       {{dir_.path(), {dir_ / "missing"}}},
       "x.tar.gz",
       {tar_signature + ": Following command produced an error: ", "Error: command output: "}},
      {"nothing to pack",
       "/bin/tar",
       {},
       "x.tar.gz",
       {tar_signature + ": Following command produced an error: ", "Error: command output: "}},
      {"control character",
       "/bin/tar",
       {{dir_.path(), {file("a"), dir_ / "b\nc"}}},
       "x.tar",
       {tar_signature + ": a path holds a control character, nothing is packed"}},
  };
  for (const Case& c : cases) {
    // The setting outlives the call, so the earlier program is kept and put back before the checks
    // of each case.
    const std::string saved = ts_utils_common::set_tar_program(c.program);
    // Set afresh for each case, because the call may have changed it.
    std::string archive = out_ / "x.tar";
    int result = 0;
    std::vector<std::string> messages;
    {
      test_support::LogCapture log(TsLogLvl::ErrorMask, TsDestination::File);
      result = ts_utils_common::make_tar_archive_from_files(c.files, archive);
      // Copied out while the capture still lives, as the checks run after it has ended.
      messages = log_messages(log.text());
    }
    ts_utils_common::set_tar_program(saved);
    EXPECT_EQ(result, 12) << c.name;
    EXPECT_EQ(archive, out_ / c.archive_after) << c.name;
    expect_lines_beginning(messages, c.errors, c.name);
  }
}

TEST_F(Packing, IsoImageGraftsFilesUnderTheirBaseDirectories) {
  const file_selection files{
      {dir_ / "data/a", {file("data/a/x"), file("data/a/y/z"), file("data/a/e=q\\w"), file("data/a/-dash")}},
      {dir_ / "data/b c", {file("data/b c/it's \"q\" $x;&|.txt")}},
  };
  const std::string image = out_ / "image.iso";
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  // An owner of -1 means that none is given, so the command has no -uid, whereas 0 is a real group
  // and must appear as -gid 0.
  ASSERT_EQ(ts_utils_common::make_isoimage_from_files(files, image, static_cast<uid_t>(-1), 0), 0);
  // isoinfo lists the directory /y as well, which the tar archive does not hold. The order is left
  // open because the image sorts its entries in its own way.
  EXPECT_THAT(iso_files(image),
              UnorderedElementsAreArray({"/x", "/y", "/y/z", "/e=q\\w", "/-dash", "/it's \"q\" $x;&|.txt"}));
  const std::vector<std::string> run = commands(log_messages(log.text()));
  ASSERT_EQ(run.size(), 2u);
  EXPECT_EQ(run[0], "Debug: make_isoimage_from_files: Running command: 'genisoimage -version'");
  EXPECT_THAT(run[1], HasSubstr(" -gid 0 -o "));
  EXPECT_THAT(run[1], Not(HasSubstr("-uid")));
  EXPECT_THAT(run[1], HasSubstr(" /x=" + in_log(escaped(dir_ / "data/a/x")) +
                                " /y/z=" + in_log(escaped(dir_ / "data/a/y/z"))));
  // Both sides of the pair are escaped, and only the "=" between them stays bare: e=q\w becomes
  // e\=q\\w. The shell escaping then goes on top of the whole pair. The "/" operator binds tighter
  // than "+", so the source path is complete before it is joined on.
  EXPECT_THAT(run[1], HasSubstr(" " + in_log(escaped("/e\\=q\\\\w=" + dir_ / "data/a/e\\=q\\\\w")) + " "));
}

TEST_F(Packing, IsoImageOwner) {
  const std::string image = out_ / "owned.iso";
  // 1234 is 2322 in octal and 4321 is 10341, the forms looked for in the listing.
  ASSERT_EQ(ts_utils_common::make_isoimage_from_files({{dir_.path(), {file("f")}}}, image, 1234, 4321), 0);
  const std::vector<std::string> listing = output_lines("isoinfo -R -l -i " + escaped(image));
  const auto line = std::find_if(listing.begin(), listing.end(), [](const std::string& text) {
    // The name stands at the end of its line with a blank after it. The length is tested first
    // because on a shorter line the subtraction would wrap round and substr would throw.
    return text.size() > 2 && text.substr(text.size() - 3) == " f ";
  });
  ASSERT_NE(line, listing.end());
  EXPECT_THAT(*line, HasSubstr(" 2322 10341 "));  // isoinfo gives the ids in octal
}

TEST_F(Packing, IsoImageFailures) {
  FakePrograms programs;
  struct Case {
    const char* name;
    bool missing_program;
    file_selection files;
    std::vector<std::string> errors;
  };
  // A file shorter than its base cannot lie under it, so there is no prefix to cut off; the whole
  // selection is then refused, as it is for a control character.
  const std::vector<Case> cases{
      {"genisoimage missing",
       true,
       {{dir_.path(), {file("a")}}},
       {iso_signature +
            ": Utility 'genisoimage' is not installed on current machine. Unable to create ISO image",
        "Error: Command output: genisoimage: not found here"}},
      {"file missing",
       false,
       {{dir_.path(), {dir_ / "missing"}}},
       {iso_signature + ": Following command produced an error: ", "Error: command output: "}},
      {"file shorter than its base",
       false,
       {{dir_ / "long/base", {dir_ / "a"}}},
       {iso_signature + ": the file '" + dir_ / "a" + "' is shorter than its base directory '" +
        dir_ / "long/base" + "', nothing is packed"}},
      {"control character",
       false,
       {{dir_.path(), {dir_ / "tab\there"}}},
       {iso_signature + ": a path holds a control character, nothing is packed"}},
  };
  for (const Case& c : cases) {
    // The fake prints a text of its own and exits with 127, the shell's status for a command not
    // found. The other cases remove it, so that a fake left by an earlier case does not answer for
    // the real program.
    if (c.missing_program)
      programs.install("genisoimage", "echo 'genisoimage: not found here'; exit 127");
    else
      fs::remove(programs / "genisoimage");
    test_support::LogCapture log(TsLogLvl::ErrorMask, TsDestination::File);
    EXPECT_EQ(ts_utils_common::make_isoimage_from_files(c.files, out_ / "x.iso", static_cast<uid_t>(-1),
                                                        static_cast<gid_t>(-1)),
              12)
        << c.name;
    const std::vector<std::string> messages = log_messages(log.text());
    expect_lines_beginning(messages, c.errors, c.name);
  }
}

TEST(Md5Sum, KnownAnswers) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string digest;
  };
  std::string numbers;
  // Eight times ten digits make 80 bytes, more than one 64-byte block of MD5.
  for (int i = 0; i < 8; ++i) numbers += "1234567890";
  // The long inputs lie around multiples of 4096, so that a file read in pieces is tried with a
  // last piece that is nearly full, exactly full or a single byte.
  const std::vector<Case> cases{
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {numbers, "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(4095, 'a'), "559110baa849c7608ee70abe1d76273e"},
      {std::string(4096, 'a'), "21a199c53f422a380e20b162fb6ebe9c"},
      {std::string(4097, 'a'), "8cfc1a0bd8cd76599e76e5e721c6e62e"},
      {std::string(8192, 'a'), "221994040b14294bdf7fbc128e66633c"},
      {std::string(10000, 'a'), "0d0c9c4db6953fee9e03f528cafd7d3e"},
  };
  for (const Case& c : cases) {
    write_file(dir / "file", c.content);
    EXPECT_EQ(voduvuva_common::md5sum(dir / "file"), c.digest) << c.content.size() << " bytes";
  }
}

TEST(Md5Sum, NoDigestForEmptyMissingOrUnreadableFiles) {
  const std::string signature = "Error: std::__cxx11::string voduvuva_common::md5sum(std::__cxx11::string)";
  TempDir dir;
  write_file(dir / "empty", "");
  fs::create_directory(dir / "directory");
  {
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    // An empty file gives an empty string and not the digest of empty input. It also logs nothing,
    // since the only message expected below is the one for the missing file.
    EXPECT_EQ(voduvuva_common::md5sum(dir / "empty"), "");
    EXPECT_EQ(voduvuva_common::md5sum(dir / "missing"), "");
    EXPECT_THAT(log_messages(log.text()), ElementsAre(signature + ": can't open file: " + dir / "missing"));
  }
  // A directory opens but cannot be read: a read error unless its status gives it no size.
  test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
  EXPECT_EQ(voduvuva_common::md5sum(dir / "directory"), "");
  // Passes with no message at all as well; it only rules out a different one.
  for (const std::string& message : log_messages(log.text()))
    EXPECT_EQ(message, signature + ": read error. File: " + dir / "directory");
}

}  // namespace
