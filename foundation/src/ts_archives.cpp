/*
 * Packs a selection of files into a gzip-compressed tar archive or an ISO image by running
 * external programs through the shell, and computes MD5 digests in-process. Both packers refuse
 * control characters first, probe the program with its version command, then build one command
 * line with each path quoted as a shell word. A selection maps a base directory to its files, and
 * the base is cut from the names stored in the result. The tar program's path is the one
 * changeable global, guarded by a mutex. Failures are logged and returned as a code or an empty
 * string.
 */
#include "ts_include/ts_archives.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "ts_crypto/hash.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_numbers.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_safe_values.h"
#include "ts_include/ts_shell.h"

namespace ts_utils_common {
namespace {

const char* const tar_signature =
    "int ts_utils_common::make_tar_archive_from_files(const std::map<std::__cxx11::basic_string<char>, "
    "std::vector<std::__cxx11::basic_string<char> > >&, std::__cxx11::string&)";
const char* const iso_signature =
    "int ts_utils_common::make_isoimage_from_files(const std::map<std::__cxx11::basic_string<char>, "
    "std::vector<std::__cxx11::basic_string<char> > >&, const string&, uid_t, gid_t)";

// Result of both packers for every failure, whatever exit code the program itself gave; the cause
// is found in the log alone.
constexpr int packing_failed = 12;

// Held just while tar is copied or replaced, not while a command runs.
std::mutex tar_mutex;
std::string tar = "/bin/tar";

// A value as one shell word, taken literally.
std::string word(std::string text) {
  voduvuva_common::shell_escape(text);
  return text;
}

// No control character of a path may reach the shell: a line end would end the command there.
bool refuse_control_characters(const file_selection& files, const std::string& target,
                               const char* signature) {
  // Once one is found, the remaining paths are no longer examined. The message leaves the path
  // out, so its control characters do not reach the log either.
  bool found = ts_safe::has_control_character(target);
  for (const auto& [base, paths] : files) {
    found = found || ts_safe::has_control_character(base);
    for (const std::string& path : paths) found = found || ts_safe::has_control_character(path);
  }
  if (found)
    TsLog(TsLogLvl::Error) << signature << ": a path holds a control character, nothing is packed"
                           << std::endl;
  return found;
}

// Runs command after its Debug line; its output goes to output.
int run(const char* name, const std::string& command, std::string& output) {
  TsLog(TsLogLvl::Debug) << name << ": Running command: " << single_quote(command) << std::endl;
  return execute_command(command, output);
}

// Whether the packing program answers its version command.
bool program_found(const char* name, const char* signature, const char* utility, const char* unable,
                   const std::string& version_command) {
  // A program that exists but ends its version command with a nonzero code counts as missing too.
  std::string output;
  if (run(name, version_command, output) != 0) {
    TsLog(TsLogLvl::Error) << signature << ": Utility '" << utility
                           << "' is not installed on current machine. " << unable << std::endl;
    TsLog(TsLogLvl::Error) << "Command output: " << output << std::endl;
    return false;
  }
  TsLog(TsLogLvl::Debug) << "'" << utility << "' version " << single_quote(output) << std::endl;
  return true;
}

// Even exit code 1, with which GNU tar reports a file that changed while being read, becomes 12.
int pack(const char* name, const char* signature, const std::string& command) {
  std::string output;
  if (run(name, command, output) == 0) return 0;
  TsLog(TsLogLvl::Error) << signature << ": Following command produced an error: " << single_quote(command)
                         << std::endl;
  TsLog(TsLogLvl::Error) << "command output: " << output << std::endl;
  return packing_failed;
}

// text as a regular expression of tar's transform that matches exactly text. The delimiter "|" cannot be
// escaped inside the expression (a backslash makes it an alternation), so it stands in brackets.
std::string literal_pattern(const std::string& text) {
  std::string pattern;
  for (const char c : text) {
    if (c == '|') {
      pattern += "[\\|]";
      continue;
    }
    // Without the backslash "v1.2" would also match "v1x2"; it becomes "v1\.2". Characters such as
    // "+" and "(" stay bare because they are ordinary in a basic regular expression.
    if (c == '\\' || c == '.' || c == '*' || c == '[' || c == '^' || c == '$') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// One side of a graft point: genisoimage takes "\" and "=" as themselves only after a backslash.
std::string graft_escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\' || c == '=') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string tar_program() {
  std::lock_guard<std::mutex> lock(tar_mutex);
  return tar;
}

// Hands back the previous program so that a caller can restore it. The new one is not tested here;
// a wrong path shows up at the version command of the next archive.
std::string set_tar_program(const std::string& program) {
  std::lock_guard<std::mutex> lock(tar_mutex);
  std::string before = tar;
  tar = program;
  return before;
}

// Changes archive in place: ".gz" is appended once tar has answered its version command, so
// "/b/x.tar" comes back as "/b/x.tar.gz" even if packing then fails. After an earlier refusal the
// name is unchanged.
int make_tar_archive_from_files(const file_selection& files, std::string& archive) {
  static const char* const name = "make_tar_archive_from_files";
  try {
    if (refuse_control_characters(files, archive, tar_signature)) return packing_failed;
    const std::string program = word(tar_program());
    if (!program_found(name, tar_signature, "tar", "Unable to create tar archive", program + " --version"))
      return packing_failed;
    std::string command = program;
    for (const auto& entry : files) {
      const std::string& base = entry.first;
      // tar takes the leading "/" off member names before it applies the expression, so the base
      // must lose its own or nothing would match. Base "/srv/data/" gives "s|^srv/data/||", and
      // "/srv/data/a/b" is stored as "a/b".
      const std::string member_prefix = !base.empty() && base[0] == '/' ? base.substr(1) : base;
      command += " --transform " + word("s|^" + literal_pattern(member_prefix) + "||");
    }
    archive += ".gz";
    // After "--" a file name that begins with "-" cannot be taken for an option.
    command += " -czf " + word(archive) + " --";
    for (const auto& entry : files)
      for (const std::string& path : entry.second) command += " " + word(path);
    return pack(name, tar_signature, command);
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << tar_signature << ": " << error.what() << std::endl;
  }
  return packing_failed;
}

int make_isoimage_from_files(const file_selection& files, const std::string& image, uid_t uid, gid_t gid) {
  static const char* const name = "make_isoimage_from_files";
  try {
    if (refuse_control_characters(files, image, iso_signature)) return packing_failed;
    for (const auto& [base, paths] : files) {
      for (const std::string& path : paths) {
        // Compares lengths alone; that the path really begins with its base is the caller's duty.
        // A shorter path would make substr below throw, so the whole selection is checked before
        // any program starts.
        if (path.size() >= base.size()) continue;
        TsLog(TsLogLvl::Error) << iso_signature << ": the file " << single_quote(path)
                               << " is shorter than its base directory " << single_quote(base)
                               << ", nothing is packed" << std::endl;
        return packing_failed;
      }
    }
    if (!program_found(name, iso_signature, "genisoimage", "Unable to create ISO image",
                       "genisoimage -version"))
      return packing_failed;
    std::string command = "genisoimage -graft-points -R -J";
    // -1 converted to the unsigned uid_t is its largest value and means "not given", as for gid;
    // the option is then left out.
    if (uid != static_cast<uid_t>(-1)) command += " -uid " + std::to_string(uid);
    if (gid != static_cast<gid_t>(-1)) command += " -gid " + std::to_string(gid);
    command += " -o " + word(image);
    for (const auto& [base, paths] : files) {
      for (const std::string& path : paths) {
        std::string inside = path.substr(base.size());
        // genisoimage has no "--": a graft point beginning with "-" would be taken for an option, so it is
        // given from the image's root, which names the same place.
        if (!inside.empty() && inside[0] == '-') inside.insert(0, "/");
        // Graft escaping comes first and shell quoting last, because the shell undoes its layer
        // before genisoimage splits at the bare "=". With base "/srv/data/", the file
        // "/srv/data/a=b" becomes "a\=b=/srv/data/a\=b".
        command += " " + word(graft_escaped(inside) + "=" + graft_escaped(path));
      }
    }
    return pack(name, iso_signature, command);
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << iso_signature << ": " << error.what() << std::endl;
  }
  return packing_failed;
}

}  // namespace ts_utils_common

namespace voduvuva_common {

std::string md5sum(std::string path) {
  static const char* const signature = "std::__cxx11::string voduvuva_common::md5sum(std::__cxx11::string)";
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
      TsLog(TsLogLvl::Error) << signature << ": can't open file: " << path << std::endl;
      return std::string();
    }
    struct stat status {};
    // An empty file gives an empty string, just as a failure does, but without a log line.
    if (stat(path.c_str(), &status) != 0 || status.st_size <= 0) return std::string();
    constexpr std::size_t block = 4096;
    const auto size = static_cast<unsigned long long>(status.st_size);
    ts_crypto::md5 digest;
    digest.init();
    char buffer[block];
    for (unsigned long long done = 0; done < size;) {
      // The last block asks for exactly what remains, since read() fails when fewer bytes arrive
      // than requested. A size of 10000 is read as 4096, 4096 and 1808; a file that shrinks
      // meanwhile ends as a read error.
      const std::size_t length = size - done >= block ? block : static_cast<std::size_t>(size - done);
      if (!file.read(buffer, static_cast<std::streamsize>(length))) {
        TsLog(TsLogLvl::Error) << signature << ": read error. File: " << path << std::endl;
        return std::string();
      }
      digest.update(reinterpret_cast<const unsigned char*>(buffer), length);
      done += length;
    }
    unsigned char result[16];
    digest.final(result);
    return ts_utils_common::to_hex(result, sizeof(result));
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": " << error.what() << std::endl;
  }
  return std::string();
}

}  // namespace voduvuva_common
