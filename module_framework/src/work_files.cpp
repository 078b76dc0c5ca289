// The work files of an operation, named after the archive in the temporary operation directory, the
// agent's list file and the shell escaping of paths.
#include <fstream>

#include "module_framework/safe_values.h"
#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_shell.h"

std::string TsModuleUniversal::archive_file_path() {
  std::string path = options_.tmp_operation_directory + "/" + options_.archive_name;
  if (options_.autonomous) path += ".tsfd";
  return path;
}

std::string TsModuleUniversal::snapshot_directory_path() {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir";
}

std::string TsModuleUniversal::leveldb_directory_path() {
  return snapshot_directory_path() + "/leveldb";
}

std::string TsModuleUniversal::meta_file_path() {
  return snapshot_directory_path() + "/" + options_.archive_name + ".meta";
}

std::string TsModuleUniversal::snapshot_file_path() {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap";
}

std::string TsModuleUniversal::reference_snapshot_directory_path() const {
  TsLog(TsLogLvl::Debug)
      << "std::__cxx11::string TsModuleUniversal::reference_snapshot_directory_path() const"
      << " : " << reference_snapshot_directory << std::endl;
  return reference_snapshot_directory;
}

std::string TsModuleUniversal::cd_prefix() {
  return "cd ";
}

void TsModuleUniversal::escape_shell_string(std::string& text) {
  voduvuva_common::shell_escape(text);
}

bool TsModuleUniversal::add_to_tsfd_list_file(const std::string& path,
                                              const std::map<std::string, std::string>& entries,
                                              bool append) {
  static const char* const signature =
      "bool TsModuleUniversal::add_to_tsfd_list_file(const string&, const "
      "std::map<std::__cxx11::basic_string<char>, "
      "std::__cxx11::basic_string<char> >&, bool)";
  static const char* const header = "TSFD file list:";
  static const char* const adding = "Adding record to tsfd file list: ";

  // A record is one line: a line end or another control character inside it would give the agent
  // records nobody asked for.
  for (const auto& entry : entries) {
    if (modules_common::has_control_character(entry.first) ||
        modules_common::has_control_character(entry.second)) {
      TsLog(TsLogLvl::Error) << signature << ": "
                             << "a record of the tsfd file list holds a control character, nothing written"
                             << std::endl;
      return false;
    }
  }

  std::ofstream out(path, append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    TsLog(TsLogLvl::Error) << signature << ": "
                           << "can't create tsfd list file" << std::endl;
    return false;
  }
  if (!append) {
    TsLog(TsLogLvl::Info) << adding << header << std::endl;
    out << header << "\n";
  }
  for (const auto& entry : entries) {
    TsLog(TsLogLvl::Info) << adding << entry.first << " : " << entry.second << std::endl;
    out << "   " << entry.first << " : " << entry.second << "\n";
  }
  out.close();
  if (out.fail()) {
    // A list that did not reach the disk whole must not be taken for the whole list.
    TsLog(TsLogLvl::Error) << signature << ": "
                           << "can't write tsfd list file" << std::endl;
    return false;
  }
  return true;
}
