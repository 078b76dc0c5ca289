// The choice of a task's client-defined storage, and the check of archives in such storages against
// their electronic signatures.
#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>
#include <vector>

#include "module_framework/signature_digests.h"
#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_shell.h"

namespace fs = boost::filesystem;

namespace {

// A value as exactly one shell word: its special characters escaped, an empty value as ''.
std::string shell_word(const std::string& value) {
  // An empty word would vanish from the command line, and the next argument would move into its
  // place.
  if (value.empty()) return "''";
  std::string word = value;
  voduvuva_common::shell_escape(word);
  return word;
}

// A path given to openssl: one that begins with "-" would be read as an option.
std::string openssl_path_word(const std::string& path) {
  // "-key.pem" becomes "./-key.pem", which names the same file but no longer looks like an option.
  return shell_word(!path.empty() && path[0] == '-' ? "./" + path : path);
}

// kind brings its own leading dot: task 42 with ".archive.sign" gives the file name
// "task_42.archive.sign". The task id keeps the files of different tasks apart.
std::string signature_file(const std::string& task_id, const char* kind) {
  return ts_paths::tasks_dir() + "/task_" + task_id + kind;
}

const char* const prepare_signature = "bool TsModuleUniversal::client_defined_storage_prepare()";

// What became of one storage of the list: passed over for the next, or the end of the choice.
enum class StorageChoice { next, chosen, refused };

// Whether the directory of a local-directory storage is there; the Error line tells what it is not.
bool usable_directory(const std::string& directory) {
  // The overload with an error code does not throw, so an unreadable path becomes a passed-over
  // storage and does not break off the choice.
  boost::system::error_code error;
  const fs::file_status status = fs::status(directory, error);
  // The error code may be set for a missing path as well, so this test comes before the general
  // one to give that case its own message.
  if (status.type() == fs::file_not_found) {
    TsLog(TsLogLvl::Error) << directory << " doen't exist" << std::endl;
    return false;
  }
  if (error) {
    // Neither there nor missing for sure: the storage is passed over.
    TsLog(TsLogLvl::Error) << directory << " can't be examined: " << error.message() << std::endl;
    return false;
  }
  // fs::status follows symbolic links, so a link to a directory is accepted.
  if (status.type() != fs::directory_file) {
    TsLog(TsLogLvl::Error) << directory << " is not a directory" << std::endl;
    return false;
  }
  return true;
}

// A backup into a local directory: no remote host, and a storage-qualified reference snapshot by its
// name inside the storage.
void use_local_directory_for_backup(TsModuleOptions& options) {
  ClientDefinedStorageInfo named;
  if (!options.remote_backup_host.empty()) {
    TsLog(TsLogLvl::Info) << "Unable to use remote backup host while you use client defined storage"
                          << std::endl;
    options.remote_backup_host.clear();
  }
  // parseStorageName serves as the test here: "local-directory-3@snap1" is cut down to "snap1",
  // while a plain snapshot name does not parse and stays as it is. named may be half filled after
  // a failed parse, so it is read after a success alone.
  if (!options.reference_snapshot.empty() &&
      ClientDefinedStorageInfo::parseStorageName(options.reference_snapshot, named)) {
    options.reference_snapshot = named.json;
    TsLog(TsLogLvl::Info) << "Rename reference snapshot to: " << options.reference_snapshot << std::endl;
  }
}

// The names of the operation's files in a local directory; false after the Info line of an operation
// that cannot work with one.
bool use_local_directory_for_operation(TsModuleOptions& options) {
  ClientDefinedStorageInfo named;
  switch (options.operation) {
    case ModuleOperation::backup:
      use_local_directory_for_backup(options);
      return true;
    case ModuleOperation::restore:
      // Same rule as for the reference snapshot of a backup: a storage-qualified name loses its
      // prefix and a plain one is kept.
      if (!options.meta_file.empty() &&
          ClientDefinedStorageInfo::parseStorageName(options.meta_file, named)) {
        options.meta_file = named.json;
        TsLog(TsLogLvl::Info) << "Rename snapshot to: " << options.meta_file << std::endl;
      }
      return true;
    // Nothing is renamed for these two operations; the directory set by take_local_directory is
    // enough.
    case ModuleOperation::delete_from_client_defined_storage:
    case ModuleOperation::verify_in_client_defined_storage:
      return true;
    default:
      TsLog(TsLogLvl::Info) << prepare_signature << ", line: " << 1046
                            << ": unsupported operation: " << options.operation << std::endl;
      return false;
  }
}

// A directory that cannot be used yields next, so another storage of the list gets its turn. A
// module without autonomous mode, or an operation that cannot work with a directory, ends the
// choice.
StorageChoice take_local_directory(TsModuleOptions& options, const std::string& directory) {
  TsLog(TsLogLvl::Info) << "Use client defined storage '"
                        << "local-directory"
                        << "'@" << directory << std::endl;
  if (!usable_directory(directory)) return StorageChoice::next;
  // A restore keeps the tmp_operation_directory it came with. The other operations are pointed at
  // the storage itself, even if the choice is refused further down.
  if (options.operation != ModuleOperation::restore) options.tmp_operation_directory = directory;
  if (!options.supports_autonomous) {
    TsLog(TsLogLvl::Error) << "To use client defined storage the module MUST support autonomous mode"
                           << std::endl;
    return StorageChoice::refused;
  }
  options.autonomous = true;
  return use_local_directory_for_operation(options) ? StorageChoice::chosen : StorageChoice::refused;
}

// The settings of a cloud storage; they hold credentials, so no text of theirs reaches a line.
StorageChoice take_cloud(TsModuleOptions& options, ClientDefinedCloudInfo& cloud, const std::string& json) {
  TsLog(TsLogLvl::Info) << "Using module client storage type: "
                        << "cloud" << std::endl;
  try {
    // Both a syntax error here and a value that is no string in fillFromJson throw, and both end
    // in the catch below. Its message leaves out the exception's text.
    const boost::json::value settings = boost::json::parse(json);
    if (!settings.is_object()) {
      TsLog(TsLogLvl::Error) << prepare_signature << ": cloud storage settings are not a JSON object"
                             << std::endl;
      return StorageChoice::refused;
    }
    // fillFromJson touches just the fields whose keys are present, so values from an earlier
    // storage would survive without this.
    cloud.clear();
    cloud.fillFromJson(settings.get_object());
  } catch (const std::exception&) {
    TsLog(TsLogLvl::Error) << prepare_signature
                           << ": cloud storage settings are not a JSON object of string values" << std::endl;
    // The filling may have stopped half way; clearing leaves no partial set of host and
    // credentials behind.
    cloud.clear();
    return StorageChoice::refused;
  }
  options.autonomous = true;
  return StorageChoice::chosen;
}

// Hands the storage to the code for its type. The default storage needs no settings, so it just
// switches on autonomous mode and leaves the directory and the cloud settings alone.
StorageChoice take_storage(TsModuleOptions& options, ClientDefinedCloudInfo& cloud,
                           const ClientDefinedStorageInfo& storage) {
  switch (storage.type) {
    case 1:
      return take_local_directory(options, storage.json);
    case 2:
      return take_cloud(options, cloud, storage.json);
    case 3:
      TsLog(TsLogLvl::Info) << prepare_signature << " Using module default storage." << std::endl;
      options.autonomous = true;
      return StorageChoice::chosen;
    // A type outside 1 to 3 ends the choice; it is not passed over for the next storage.
    default:
      TsLog(TsLogLvl::Error) << prepare_signature
                             << ": unsupported client defined storage type: " << storage.type << std::endl;
      return StorageChoice::refused;
  }
}

// Gives 0 to 15 for a hexadecimal digit of either case, so 'b' and 'B' both give 11. For other
// characters the result is -1, which callers must test before they calculate with it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace signature_digests {

// The names that check_filename_by_esing may put behind a "-" on the openssl command line. A name
// from outside the list could be read there as a different option. The list is built at the first
// call and shared by reference afterwards.
const std::vector<std::string>& allowed_names() {
  static const std::vector<std::string> names = {
      "md5",        "sha1",     "sha224",   "sha256",   "sha384",   "sha512",        "sha512-224",
      "sha512-256", "sha3-224", "sha3-256", "sha3-384", "sha3-512", "md_gost12_256", "md_gost12_512"};
  return names;
}

// The whole name must match, including case: "sha256" is accepted and "SHA256" is not.
bool is_allowed(const std::string& name) {
  const auto& names = allowed_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace signature_digests

// Walks the list in its given order and settles on the first storage that can be used. An empty
// list counts as success and leaves the options unchanged; a list in which each directory was
// passed over is a failure.
bool TsModuleUniversal::client_defined_storage_prepare() {
  if (client_defined_storages.empty()) {
    TsLog(TsLogLvl::Warning) << prepare_signature << "No client defined storage" << std::endl;
    return true;
  }
  // The loop walks a copy, so a change to the member list during the calls below could not
  // invalidate the iteration.
  const std::vector<ClientDefinedStorageInfo> storages = client_defined_storages;
  for (const ClientDefinedStorageInfo& storage : storages) {
    // An unsupported type ends the preparation at once, even if a later storage in the list would
    // be supported.
    if (!is_client_defined_storage_supported(storage.type)) {
      TsLog(TsLogLvl::Info) << "The module doesn't support client defined storage type: " << storage.type
                            << std::endl;
      return false;
    }
    // Set before the storage is tried, so after a failure these fields name the last storage that
    // was tried. The storage's text is not copied here; it goes to the options or to cloud_info.
    client_defined_storage.type = storage.type;
    client_defined_storage.id = storage.id;
    const StorageChoice choice = take_storage(options_, cloud_info, storage);
    // Just next keeps the loop going; refused returns false without a look at the remaining
    // storages.
    if (choice != StorageChoice::next) return choice == StorageChoice::chosen;
  }
  TsLog(TsLogLvl::Error) << "There is no good client defined storage" << std::endl;
  return false;
}

std::string TsModuleUniversal::signature_file_name() {
  return archive_file_path() + ".signature";
}

// Deletes nothing: it names each storage in a Warning line and reports success, so the caller goes
// on.
bool TsModuleUniversal::delete_from_client_defined_storage(
    const std::vector<std::pair<int, std::string>>& storages) {
  TsLog(TsLogLvl::Warning) << "The module doesn't support deletion from client defined storage" << std::endl;
  for (const auto& storage : storages)
    TsLog(TsLogLvl::Warning) << "Type: " << storage.first << " " << storage.second << std::endl;
  return true;
}

// Writes both signatures from the e-sign JSON to files of the task, has the archive and the
// snapshot checked against them and removes the files. The verdict goes to standard output; the
// return value tells just whether the checks were carried out, so it is true for "Wrong status"
// too.
bool TsModuleUniversal::verify_in_client_defined_storage() {
  static const char* const signature = "virtual bool TsModuleUniversal::verify_in_client_defined_storage()";
  std::string archive_name;
  std::string archive_sign;
  std::string snapshot_sign;
  if (!parse_esign_json(options_.esign, archive_name, archive_sign, snapshot_sign)) {
    TsLog(TsLogLvl::Error) << signature << ": can't parse json: " << options_.esign << std::endl;
    return false;
  }
  ClientDefinedStorageInfo info;
  if (!ClientDefinedStorageInfo::parseStorageName(archive_name, info) || !info.isValidType()) {
    TsLog(TsLogLvl::Error) << signature
                           << ": unsupported client defined storage here: " << options_.archive_name
                           << std::endl;
    return false;
  }

  const std::string archive_signature = signature_file(options_.task_id, ".archive.sign");
  const std::string snapshot_signature = signature_file(options_.task_id, ".snapshot.sign");
  if (!write_esign(archive_sign, archive_signature)) return false;
  TsLog(TsLogLvl::Debug) << "Create e-sign " << archive_signature << std::endl;
  if (!write_esign(snapshot_sign, snapshot_signature)) {
    // The archive's signature file already exists at this point, so it is removed before the early
    // return.
    fs::remove(archive_signature);
    TsLog(TsLogLvl::Debug) << "Remove obsoleted e-sign " << archive_signature << std::endl;
    return false;
  }
  TsLog(TsLogLvl::Debug) << "Create e-sign " << snapshot_signature << std::endl;

  // Both results are stored before they are combined, so the snapshot is checked and logged even
  // when the archive has failed. The last argument picks the tool: tsfd for the archive, openssl
  // for the snapshot.
  const bool archive_ok =
      check_filename_by_esing(options_.key_file, options_.sign_hash, archive_signature, info.json, false);
  const bool snapshot_ok = check_filename_by_esing(options_.key_file, options_.sign_hash, snapshot_signature,
                                                   options_.meta_file, true);

  // The checks read the signature files by path, so these may go only after both have finished.
  fs::remove(archive_signature);
  TsLog(TsLogLvl::Debug) << "Remove obsoleted e-sign " << archive_signature << std::endl;
  fs::remove(snapshot_signature);
  TsLog(TsLogLvl::Debug) << "Remove obsoleted e-sign " << snapshot_signature << std::endl;

  std::cout << "VERIFICATION RESULT:" << (archive_ok && snapshot_ok ? "Trusted" : "Wrong status")
            << std::endl;
  return true;
}

// Copies the three known members into the output arguments and ignores other keys. A missing
// member leaves its argument as the caller had it and is still a success, so callers should pass
// in empty strings.
bool TsModuleUniversal::parse_esign_json(const std::string& json, std::string& archive_name,
                                         std::string& archive_sign, std::string& snapshot_sign) {
  static const char* const signature =
      "virtual bool TsModuleUniversal::parse_esign_json(const string&, std::__cxx11::string&, "
      "std::__cxx11::string&, "
      "std::__cxx11::string&)";
  try {
    boost::json::parse_options options;
    // Limits how deeply arrays and objects may nest; a deeper text is reported through error like
    // a syntax error.
    options.max_depth = 32;
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(json, error, boost::json::storage_ptr(), options);
    if (error || !value.is_object()) {
      TsLog(TsLogLvl::Error) << signature << ": json value is not an object" << std::endl;
      return false;
    }
    const boost::json::object& object = value.get_object();
    if (object.empty()) {
      TsLog(TsLogLvl::Error) << signature << ": json object value is empty" << std::endl;
      return false;
    }
    for (const auto& member : object) {
      std::string key(member.key());
      // Serializing works for values of any kind, so a number is accepted as text too. A string
      // comes out in quotes, which are erased below: "4a6f" in quotes becomes plain 4a6f.
      std::string text = boost::json::serialize(member.value());
      key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
      text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
      if (key == "archive_name")
        archive_name = text;
      else if (key == "archive_sign")
        archive_sign = text;
      else if (key == "snapshot_sign")
        snapshot_sign = text;
    }
    return true;
  } catch (const std::bad_alloc& error) {
    TsLog(TsLogLvl::Error) << signature << ": json parsing failed: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": " << error.what() << std::endl;
  }
  return false;
}

// Turns hexadecimal text into the raw bytes that the verifying tools read: "4a6F" becomes the two
// bytes 74 (4*16+10) and 111 (6*16+15). An empty text makes an empty file and still returns true.
bool TsModuleUniversal::write_esign(const std::string& hex_text, const std::string& path) {
  static const char* const signature = "bool TsModuleUniversal::write_esign(const string&, const string&)";
  try {
    std::string bytes;
    bytes.reserve(hex_text.size() / 2);
    // The condition demands a full pair, so the last character of a text of odd length is ignored:
    // "4a6" gives one byte.
    for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2) {
      const int high = hex_digit(hex_text[i]);
      if (high < 0) continue;  // a pair that does not begin with a digit gives nothing
      const int low = hex_digit(hex_text[i + 1]);
      // When the second character is no digit, the first counts alone: "4g" gives the byte 4.
      bytes.push_back(static_cast<char>(low < 0 ? high : high * 16 + low));
    }
    // Binary mode keeps the bytes untranslated, and truncation drops the content of an earlier
    // file with this name.
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) {
      TsLog(TsLogLvl::Error) << signature << ": can't create: " << path << std::endl;
      return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write error such as a full disk may show only now; fail()
    // has to be asked after it.
    out.close();
    if (out.fail()) {
      TsLog(TsLogLvl::Error) << signature << ": can't write: " << path << std::endl;
      return false;
    }
    return true;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": " << error.what() << std::endl;
    return false;
  }
}

// Builds one shell command for the chosen tool and takes its exit status as the verdict. Paths and
// the digest name pass through shell_word, so a blank or a quote in them cannot split the command.
bool TsModuleUniversal::check_filename_by_esing(const std::string& public_key, const std::string& hash,
                                                const std::string& signature_file_path,
                                                const std::string& file, bool use_openssl) {
  static const char* const signature =
      "bool TsModuleUniversal::check_filename_by_esing(const string&, const string&, const string&, const "
      "string&, "
      "bool)";
  try {
    TsLog(TsLogLvl::Debug) << "Verify the file: " << file << " by e-sing located in " << signature_file_path
                           << ", public key: " << public_key << std::endl;
    std::string command;
    if (use_openssl) {
      // Tested in this branch alone, because tsfd is not given a digest name.
      if (!signature_digests::is_allowed(hash)) {
        TsLog(TsLogLvl::Error) << signature << ": digest name " << quote(hash)
                               << " is not one of the allowed digests" << std::endl;
        TsLog(TsLogLvl::Error) << ": Verification of: '" << file << "': [ failed ]" << std::endl;
        return false;
      }
      // With the digest sha256 the command reads: openssl dgst -signature SIGNATURE -sha256
      // -verify KEY FILE. The file is a bare operand, so it comes after the options.
      command = "/usr/bin/openssl dgst -signature " + openssl_path_word(signature_file_path) + " " +
                shell_word("-" + hash) + " -verify " + openssl_path_word(public_key) + " " +
                openssl_path_word(file);
    } else {
      command = shell_word(ts_paths::tsfd_path()) + " -n " + shell_word(file) + " -g " +
                shell_word(signature_file_path) + " --verify --public-key " + shell_word(public_key);
    }
    std::string output;
    // Status 0 alone means verified. The tool's output is collected but not examined, so the log
    // does not tell why a check failed.
    if (ts_utils_common::execute_command(command, output) != 0) {
      TsLog(TsLogLvl::Error) << ": Verification of: '" << file << "': [ failed ]" << std::endl;
      return false;
    }
    TsLog(TsLogLvl::Info) << "Verification of: '" << file << "': [ ok ]" << std::endl;
    return true;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": " << error.what() << std::endl;
    return false;
  }
}
