// The restore directory, the unpacking of a reference snapshot into the reference snapshot directory,
// the packing of a finished backup's meta-information directory and the clean-up after a restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "module_framework/meta_snapshot_archive.h"
#include "module_framework/module_exit_codes.h"
#include "module_framework/module_operations.h"
#include "module_framework/safe_values.h"
#include "module_framework/signal_handling.h"
#include "module_framework/termination.h"
#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_own_entry.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_shell.h"

namespace fs = boost::filesystem;

namespace {

// Base directories made for the unpacking get the owner and group of the nearest existing ancestor.
void create_directories_with_owner(const fs::path& path) {
  if (fs::exists(path)) return;
  fs::path ancestor = path.parent_path();
  while (!ancestor.empty() && !fs::exists(ancestor)) ancestor = ancestor.parent_path();
  fs::create_directories(path);

  struct stat owner {};
  if (::stat(ancestor.empty() ? "." : ancestor.c_str(), &owner) != 0) {
    // Taken before the log line, which may change errno on its way.
    const int error = errno;
    TsLog(TsLogLvl::Error) << "stat(" << single_quote(ancestor.string())
                           << ") fails:" << voduvuva_common::strerror_string(error) << std::endl;
    return;
  }
  for (fs::path directory = path; !directory.empty() && directory != ancestor;
       directory = directory.parent_path()) {
    if (::chown(directory.c_str(), owner.st_uid, owner.st_gid) != 0) {
      const int error = errno;
      TsLog(TsLogLvl::Error) << "chown(" << single_quote(directory.string()) << ", " << owner.st_uid << ", "
                             << owner.st_gid << ") fails:" << voduvuva_common::strerror_string(error)
                             << std::endl;
    }
  }
}

// The second piece of text split at every "_full_" compared without regard to case: the text between
// the first and the second occurrence, or to the end; empty when there is none.
std::string second_full_piece(const std::string& text) {
  static const std::string marker = "_full_";
  std::string lowered = text;
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::size_t first = lowered.find(marker);
  if (first == std::string::npos) return std::string();
  const std::size_t start = first + marker.size();
  const std::size_t second = lowered.find(marker, start);
  return text.substr(start, second == std::string::npos ? std::string::npos : second - start);
}

// The restore directory is used only as a directory of the temporary directory's own: anything else in
// its place (a link, a file, a FIFO) is removed as an entry, never followed, before anything looks into
// it, so that nothing outside the temporary directory is read, written or removed through it.
void remove_all_but_a_directory(const fs::path& path, const char* signature) {
  using voduvuva_common::OwnEntry;
  const auto entry = OwnEntry::open_at(AT_FDCWD, path.c_str(), path.native(), OwnEntry::Type::directory);
  if (entry || ts_status::is_not_found(entry.status())) return;
  if (entry.status().code() == ts_status::Code::system_error)
    throw fs::filesystem_error(
        "cannot examine the restore directory", path,
        boost::system::error_code(entry.status().error_number(), boost::system::system_category()));
  TsLog(TsLogLvl::Warning) << signature << ": The restore directory " << quote(path.string()) << " is "
                           << voduvuva_common::what_stands(entry.status())
                           << ", not a directory: removed, never followed" << std::endl;
  fs::remove(path);
}

std::string escaped_absolute(const std::string& path) {
  std::string text = fs::absolute(path).lexically_normal().string();
  voduvuva_common::shell_escape(text);
  return text;
}

}  // namespace

namespace {

// Removes the restore directory: only the directory that define_restore_directory made, never the -d
// directory that the temporary directory still names before it ran (that belongs to the caller).
void remove_restore_directory(const std::string& tmp_directory, const std::string& restore_directory,
                              const char* signature) {
  if (restore_directory.empty() || tmp_directory != restore_directory) return;
  try {
    TsLog(TsLogLvl::Info) << "Remove temporary operation directory: " << tmp_directory << std::endl;
    const auto removed = voduvuva_common::remove_tree(tmp_directory, 0);
    if (!removed)
      TsLog(TsLogLvl::Error) << signature << ": boost::filesystem: " << removed.status().describe()
                             << std::endl;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": exception: " << error.what() << std::endl;
  }
}

}  // namespace

// The restore directory goes with a terminated restore (see on_terminate), also one stopped at the
// termination's bound: registered once the run holds the directory's lock (lock_restore_directory).
void TsModuleUniversal::remove_restore_directory_at_termination() {
  if (options_.operation == ModuleOperation::restore && remove_tmp_directory)
    register_work_path_for_termination(restore_directory);
}

int TsModuleUniversal::define_restore_directory() {
  static const char* const signature = "virtual int TsModuleUniversal::define_restore_directory()";
  try {
    if (!options_.archive_to_patch.empty()) {
      options_.tmp_operation_directory += "/" + options_.archive_to_patch + ".rest";
      restore_directory = options_.tmp_operation_directory;
      remove_all_but_a_directory(restore_directory, signature);
      if (!fs::exists(options_.tmp_operation_directory)) {
        TsLog(TsLogLvl::Error) << signature << ": catalog 'archive to patch' doesn't exist: "
                               << options_.tmp_operation_directory << std::endl;
        return 1;
      }
      return 0;
    }

    std::string name;
    if (options_.autonomous && client_defined_storages.empty()) {
      name = second_full_piece(fs::path(options_.archive_name).filename().stem().string());
    } else {
      name = options_.record_id;
    }
    options_.tmp_operation_directory += "/" + name + ".rest";
    restore_directory = options_.tmp_operation_directory;
    remove_all_but_a_directory(restore_directory, signature);
    if (!fs::exists(options_.tmp_operation_directory))
      fs::create_directories(options_.tmp_operation_directory);
    return 0;
  } catch (const fs::filesystem_error& error) {
    TsLog(TsLogLvl::Error) << signature << ": filesystem error: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": exception: " << error.what() << std::endl;
  }
  return 1;
}

int TsModuleUniversal::unpack_snapshot_file(const std::string& file) {
  static const char* const signature = "int TsModuleUniversal::unpack_snapshot_file(const string&)";
  TsLog(TsLogLvl::Debug) << signature << " : "
                         << "unpacking: " << file << std::endl;

  const std::string extension = fs::path(file).extension().string();
  if (extension == ".meta") {
    options_.reference_meta_file = file;
    return 0;
  }
  if (extension != ".snap") {
    TsLog(TsLogLvl::Error) << "Invalid snapshot file extension: " << quote(file) << std::endl;
    return module_exit::snapshot_failed;
  }

  options_.reference_meta_file.clear();
  std::string base = options_.tmp_operation_directory;
  if (base.empty()) {
    TsLog(TsLogLvl::Debug) << signature
                           << ": Temp operations directory is not specified: file system's root will be used"
                           << std::endl;
    base = "/";
  }
  try {
    create_directories_with_owner(base);
    fs::path directory;
    const std::vector<fs::path> files = unpack_snap(file, base, std::string(), &directory);
    for (const fs::path& path : files) {
      if (path.extension() != ".meta") continue;
      if (!fs::exists(path))
        throw std::runtime_error("Meta file does not exists: " + single_quote(path.string()));
      options_.reference_meta_file = path.string();
      break;
    }
    reference_snapshot_directory = directory.string();
    register_work_path_for_termination(reference_snapshot_directory);
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": Error while extract meta " << single_quote(file) << ":"
                           << error.what() << std::endl;
    return module_exit::snapshot_failed;
  }

  if (!(options_.autonomous && client_defined_storages.empty())) {
    try {
      TsLog(TsLogLvl::Info) << "Removing obsolete snapshot file: " << file << std::endl;
      fs::remove(file);
    } catch (const fs::filesystem_error& error) {
      TsLog(TsLogLvl::Error) << signature << ": filesystem error: " << error.what() << std::endl;
      return module_exit::snapshot_failed;
    }
  }
  return 0;
}

int TsModuleUniversal::pack_snapshot_file() const {
  static const char* const signature = "int TsModuleUniversal::pack_snapshot_file() const";
  auto& self = const_cast<TsModuleUniversal&>(*this);  // the path builders change nothing
  const std::string directory = self.snapshot_directory_path();
  const std::string file = self.snapshot_file_path();
  if (modules_common::has_control_character(directory) || modules_common::has_control_character(file)) {
    TsLog(TsLogLvl::Error) << "Unable to pack snapshot file: the path holds a control character" << std::endl;
    return module_exit::snapshot_failed;
  }
  // Absolute paths: the archive is written after the change of directory, and a relative temporary
  // directory would put it inside the directory being packed.
  std::string command;
  std::string output;
  int status = 0;
  // A termination from now on, also one stopped at its bound, removes what tar has written.
  snapshot_file_begun = true;
  register_work_path_for_termination(file);
  try {
    command =
        self.cd_prefix() + escaped_absolute(directory) + " && /bin/tar czf " + escaped_absolute(file) + " .";
    status = ts_utils_common::execute_command(command, output);
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << "Unable to pack snapshot file: " << error.what() << std::endl;
    return module_exit::snapshot_failed;
  }
  if (status == 0) return 0;
  TsLog(TsLogLvl::Debug) << signature << ": command: '" << command << "' returned code: " << status
                         << " result: " << output << std::endl;
  // tar killed by a termination, or never started, prints nothing: the line says why all the same.
  std::string reason = output;
  if (reason.find_first_not_of(" \t\r\n") == std::string::npos) {
    reason = "the packing command ended with code " + std::to_string(status) + " and printed nothing";
    if (termination_in_progress()) reason += ": the module is being terminated";
  }
  TsLog(TsLogLvl::Error) << "Unable to pack snapshot file: " << reason << std::endl;
  return module_exit::snapshot_failed;
}

void TsModuleUniversal::remove_packed_snapshot_file() {
  if (!snapshot_file_begun) return;
  boost::system::error_code error;
  fs::remove(snapshot_file_path(), error);
  if (error)
    TsLog(TsLogLvl::Error) << "void TsModuleUniversal::remove_packed_snapshot_file()"
                           << ": Can't remove the snapshot file " << quote(snapshot_file_path()) << ": "
                           << error.message() << std::endl;
}

void TsModuleUniversal::remove_reference_snapshot_directory() {
  static const char* const signature = "void TsModuleUniversal::remove_reference_snapshot_directory()";
  try {
    const std::string directory = reference_snapshot_directory_path();
    if (!directory.empty() && fs::exists(directory)) {
      TsLog(TsLogLvl::Info) << "Remove obsolete snapshot directory: " << directory << std::endl;
      fs::remove_all(directory);
    }
  } catch (const fs::filesystem_error& error) {
    TsLog(TsLogLvl::Error) << signature << ": boost::filesystem: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": exception: " << error.what() << std::endl;
  }
}

void TsModuleUniversal::remove_stale_snapshot_directories() {
  static const char* const signature = "void TsModuleUniversal::remove_stale_snapshot_directories()";
  static const std::string suffix = ".snap_dir";
  if (restore_directory.empty()) return;
  // The name that unpack_snapshot_file gives this run's own reference snapshot directory.
  const fs::path snapshot(options_.meta_file);
  const std::string own = snapshot.extension() == ".snap" ? snapshot.stem().string() + suffix : std::string();
  std::vector<fs::path> stale;
  try {
    // define_restore_directory has made sure that the restore directory is a directory of its own.
    for (fs::directory_iterator it(restore_directory), end; it != end; ++it) {
      const std::string name = it->path().filename().string();
      if (name == own || name.size() <= suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      stale.push_back(it->path());
    }
  } catch (const fs::filesystem_error& error) {
    TsLog(TsLogLvl::Error) << signature << ": filesystem error: " << error.what() << std::endl;
    return;
  }
  std::sort(stale.begin(), stale.end());
  for (const fs::path& path : stale) {
    // Looked at as the restore directory's own entry, never followed.
    const auto entry = voduvuva_common::OwnEntry::open(restore_directory, path.filename(),
                                                       voduvuva_common::OwnEntry::Type::directory);
    if (!entry && ts_status::is_not_found(entry.status())) continue;  // gone meanwhile
    TsLog(TsLogLvl::Warning) << signature << ": The restore directory holds " << quote(path.string()) << " ("
                             << (entry ? std::string("a directory")
                                       : voduvuva_common::what_stands(entry.status()))
                             << "), the reference snapshot directory of an earlier run that did not end: "
                                "removed, never followed"
                             << std::endl;
    try {
      const auto removed = voduvuva_common::remove_tree(path.string(), 1);
      if (!removed) TsLog(TsLogLvl::Error) << signature << ": " << removed.status().describe() << std::endl;
    } catch (const std::exception& error) {
      TsLog(TsLogLvl::Error) << signature << ": exception: " << error.what() << std::endl;
    }
  }
}

void TsModuleUniversal::close_restore(bool) {
  remove_reference_snapshot_directory();
  if (options_.operation != ModuleOperation::restore || !last || !remove_tmp_directory) return;
  remove_restore_directory(options_.tmp_operation_directory, restore_directory,
                           "virtual void TsModuleUniversal::close_restore(bool)");
}

// What a termination cleans up, operation by operation, decided here beside the clean-up of a restore
// that ends normally. An operation with nothing to clean up (a query) ends at once: its step (a call to
// the service, say) is not waited for. Otherwise nothing is cleaned up under the step that the
// termination interrupted.
bool TsModuleUniversal::on_terminate() {
  const int operation = options_.operation;
  const bool backup = ModuleOperation::is_backup_operation(operation);
  if (!backup && !ModuleOperation::is_restore_operation(operation)) return true;
  wait_for_interrupted_step();
  if (backup) {
    release_resource_after_backup();
    // A terminated backup keeps no snapshot of its own, packed or not, nor the reference it unpacked.
    boost::system::error_code error;
    fs::remove_all(snapshot_directory_path(), error);
    if (error)
      TsLog(TsLogLvl::Error) << "virtual bool TsModuleUniversal::on_terminate()"
                             << ": Can't remove the meta information directory "
                             << quote(snapshot_directory_path()) << ": " << error.message() << std::endl;
    remove_packed_snapshot_file();
    remove_reference_snapshot_directory();
    return true;
  }
  // A terminated restore loses its restore directory whichever run of the task made it.
  if (operation == ModuleOperation::restore && remove_tmp_directory)
    remove_restore_directory(options_.tmp_operation_directory, restore_directory,
                             "virtual bool TsModuleUniversal::on_terminate()");
  remove_reference_snapshot_directory();
  return true;
}

int TsModuleUniversal::check_file_to_restore_for_sparse(const std::string& file) const {
  static const char* const signature =
      "int TsModuleUniversal::check_file_to_restore_for_sparse(const string&) const";
  bool sparse = false;
  std::string error_text;
  if (!ts_utils_common::is_sparse_file(file, sparse, error_text)) {
    TsLog(TsLogLvl::Warning) << signature << ": unable to check sparse status of " << quote(file)
                             << " file, error: " << error_text << std::endl;
    return 0;
  }
  if (!sparse) return 0;

  const fs::path directory(options_.tmp_operation_directory);
  std::string figure = "Unknown";
  boost::system::error_code error;
  const fs::space_info space = fs::space(directory, error);
  if (error) {
    TsLog(TsLogLvl::Warning) << signature << ": unable to get space info of " << directory
                             << ", error: " << error.message() << std::endl;
  } else if (space.capacity != 0) {
    const float share = static_cast<float>(space.free) / static_cast<float>(space.capacity) * 100.0f;
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(share));
    figure = std::string(text) + "%";
  }
  TsLog(TsLogLvl::Error) << signature << ": file " << quote(file)
                         << " is a sparse file, i.e. it doesn't contain all the data required for restore."
                         << " Probably it is not enough free space in a " << directory
                         << " folder. Free space is: " << figure << std::endl;
  return module_exit::restore_failed;
}
