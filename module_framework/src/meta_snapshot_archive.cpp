/*
 * Unpacks a snapshot archive with the system's tar and finds the wanted files in it from the names
 * tar prints. unpack_snap checks its arguments, makes a fresh directory and filters the output of
 * untar_snapshot; the two find functions build on it and insist on exactly one match. Failures are
 * thrown as exceptions, apart from a failed first tar attempt, which is only logged.
 */
#include "module_framework/meta_snapshot_archive.h"

#include <boost/filesystem/operations.hpp>
#include <sstream>
#include <stdexcept>

#include "module_framework/safe_values.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_shell.h"
#include "ts_include/ts_task_log.h"

namespace fs = boost::filesystem;

namespace {

std::string escaped(const std::string& text) {
  std::string result = text;
  voduvuva_common::shell_escape(result);
  return result;
}

// A line end or another control character would not reach tar as part of one argument.
void refuse_control_characters(const std::string& what, const std::string& value) {
  if (modules_common::has_control_character(value))
    throw std::invalid_argument(what + " holds a control character: " + quote(value));
}

// An empty result means success. Otherwise it is the failure text, and output is cleared first so
// that a second attempt does not mix with the first.
std::string run_tar(const std::string& command, std::string& output) {
  output.clear();
  const int status = voduvuva_common::execute_os_command(command, output);
  if (status == 0) return std::string();
  return "command: " + single_quote(command) + " returned code: " + std::to_string(status) +
         " result:" + output;
}

}  // namespace

// The archive and directory go into the command as they come, so the caller must have escaped them
// for the shell. The mask is put into single quotes here and so must not contain one.
std::string untar_snapshot(const std::string& archive, const std::string& directory,
                           const std::string& mask) {
  std::string arguments = archive + " -C " + directory;
  if (!mask.empty()) arguments += " --wildcards '" + mask + "'";

  std::string output;
  const std::string failure = run_tar("/bin/tar xzvf " + arguments, output);
  if (failure.empty()) return output;
  TsLog(TsLogLvl::Warning) << failure << std::endl;

  // The second try leaves out the z option, which demands gzip, so a plain tar archive still
  // unpacks. Only when this fails too is an exception thrown.
  const std::string second = run_tar("/bin/tar xvf " + arguments, output);
  if (!second.empty()) throw std::runtime_error(second);
  return output;
}

std::vector<fs::path> unpack_snap(const fs::path& snapshot, const fs::path& temp_dir,
                                  const std::string& pattern, fs::path* out_dir) {
  if (!fs::exists(snapshot))
    throw std::invalid_argument("Snapshot file does not exists " + single_quote(snapshot.string()));
  if (!fs::exists(temp_dir))
    throw std::invalid_argument("Temp directory does not exists " + single_quote(temp_dir.string()));
  refuse_control_characters("snapshot file", snapshot.string());
  refuse_control_characters("temp directory", temp_dir.string());
  refuse_control_characters("member pattern", pattern);
  // The pattern goes into single quotes as it is.
  if (pattern.find('\'') != std::string::npos)
    throw std::invalid_argument("member pattern holds a single quote: " + quote(pattern));

  // For example, db.snap unpacks into db.snap_dir below the temporary directory.
  const fs::path directory = temp_dir / (snapshot.stem().string() + ".snap_dir");
  if (fs::exists(directory)) {
    TsLog(TsLogLvl::Warning)
        << "std::vector<boost::filesystem::path> unpack_snap(const boost::filesystem::path&, "
           "const boost::filesystem::path&, const string&, boost::filesystem::path*)"
        << ": Removing already existing directory " << directory << std::endl;
    // Leftovers would otherwise mix with this archive's files.
    fs::remove_all(directory);
  }
  fs::create_directories(directory);
  // Handed out before unpacking, so the caller knows what to remove even if tar then fails.
  if (out_dir != nullptr) *out_dir = directory;

  const std::string output = untar_snapshot(escaped(snapshot.string()), escaped(directory.string()), pattern);

  const fs::path top = directory.lexically_normal();
  std::vector<fs::path> files;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line == "./") continue;
    // Normalizing turns a printed name such as ./db.meta into a path whose parent can be compared
    // with top.
    const fs::path path = (directory / line).lexically_normal();
    if (fs::is_directory(path)) continue;
    const fs::path parent = path.parent_path();
    if (parent == top) {
      // A file directly in the directory counts. In the other branch db.snap_dir/db.meta counts,
      // since its folder is the file's stem plus .snap_dir; deeper files are left out.
      files.push_back(path);
    } else if (parent.filename().string() == path.stem().string() + ".snap_dir" &&
               parent.parent_path() == top) {
      // The archive was packed from the directory above: its own directory comes first in every name.
      files.push_back(path);
    }
  }
  return files;
}

fs::path find_single_snapshot_file(const fs::path& snapshot, const fs::path& temp_dir,
                                   const std::string& mask) {
  const std::vector<fs::path> files = unpack_snap(snapshot, temp_dir, mask, nullptr);
  if (files.empty()) throw std::runtime_error("Snapshot doesn't contain required file " + single_quote(mask));
  if (files.size() == 1) {
    // The path was built from tar's printed text, so the file itself is checked before it is
    // returned.
    if (!fs::exists(files.front()))
      throw std::runtime_error("File does not exists:" + single_quote(files.front().string()));
    return files.front();
  }
  std::string joined;
  for (const fs::path& file : files) {
    if (!joined.empty()) joined += ":";
    joined += file.string();
  }
  throw std::runtime_error("Multiple files within .snap:" + single_quote(mask) + ":" + joined);
}

// The mask comes out as *TaskID*.meta, so no match and several matches both throw.
fs::path find_task_meta_file(const fs::path& snapshot, const fs::path& temp_dir) {
  return find_single_snapshot_file(snapshot, temp_dir, std::string("*TaskID*") + ".meta");
}
