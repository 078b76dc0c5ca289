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
  if (value.empty()) return "''";
  std::string word = value;
  voduvuva_common::shell_escape(word);
  return word;
}

// A path given to openssl: one that begins with "-" would be read as an option.
std::string openssl_path_word(const std::string& path) {
  return shell_word(!path.empty() && path[0] == '-' ? "./" + path : path);
}

std::string signature_file(const std::string& task_id, const char* kind) {
  return ts_paths::tasks_dir() + "/task_" + task_id + kind;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace signature_digests {

const std::vector<std::string>& allowed_names() {
  static const std::vector<std::string> names = {
      "md5",        "sha1",     "sha224",   "sha256",   "sha384",   "sha512",        "sha512-224",
      "sha512-256", "sha3-224", "sha3-256", "sha3-384", "sha3-512", "md_gost12_256", "md_gost12_512"};
  return names;
}

bool is_allowed(const std::string& name) {
  const auto& names = allowed_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace signature_digests

bool TsModuleUniversal::client_defined_storage_prepare() {
  static const char* const signature = "bool TsModuleUniversal::client_defined_storage_prepare()";
  if (client_defined_storages.empty()) {
    TsLog(TsLogLvl::Warning) << signature << "No client defined storage" << std::endl;
    return true;
  }
  const std::vector<ClientDefinedStorageInfo> storages = client_defined_storages;
  for (const ClientDefinedStorageInfo& storage : storages) {
    if (!is_client_defined_storage_supported(storage.type)) {
      TsLog(TsLogLvl::Info) << "The module doesn't support client defined storage type: " << storage.type
                            << std::endl;
      return false;
    }
    client_defined_storage.type = storage.type;
    client_defined_storage.id = storage.id;

    switch (storage.type) {
      case 1: {
        const std::string& directory = storage.json;
        TsLog(TsLogLvl::Info) << "Use client defined storage '"
                              << "local-directory"
                              << "'@" << directory << std::endl;
        boost::system::error_code error;
        const fs::file_status status = fs::status(directory, error);
        if (status.type() == fs::file_not_found) {
          TsLog(TsLogLvl::Error) << directory << " doen't exist" << std::endl;
          continue;
        }
        if (error) {
          // Neither there nor missing for sure: the storage is passed over.
          TsLog(TsLogLvl::Error) << directory << " can't be examined: " << error.message() << std::endl;
          continue;
        }
        if (status.type() != fs::directory_file) {
          TsLog(TsLogLvl::Error) << directory << " is not a directory" << std::endl;
          continue;
        }
        if (options_.operation != ModuleOperation::restore) options_.tmp_operation_directory = directory;
        if (!options_.supports_autonomous) {
          TsLog(TsLogLvl::Error) << "To use client defined storage the module MUST support autonomous mode"
                                 << std::endl;
          return false;
        }
        options_.autonomous = true;
        ClientDefinedStorageInfo named;
        switch (options_.operation) {
          case ModuleOperation::backup:
            if (!options_.remote_backup_host.empty()) {
              TsLog(TsLogLvl::Info) << "Unable to use remote backup host while you use client defined storage"
                                    << std::endl;
              options_.remote_backup_host.clear();
            }
            if (!options_.reference_snapshot.empty() &&
                ClientDefinedStorageInfo::parseStorageName(options_.reference_snapshot, named)) {
              options_.reference_snapshot = named.json;
              TsLog(TsLogLvl::Info) << "Rename reference snapshot to: " << options_.reference_snapshot
                                    << std::endl;
            }
            break;
          case ModuleOperation::restore:
            if (!options_.meta_file.empty() &&
                ClientDefinedStorageInfo::parseStorageName(options_.meta_file, named)) {
              options_.meta_file = named.json;
              TsLog(TsLogLvl::Info) << "Rename snapshot to: " << options_.meta_file << std::endl;
            }
            break;
          case ModuleOperation::delete_from_client_defined_storage:
          case ModuleOperation::verify_in_client_defined_storage:
            break;
          default:
            TsLog(TsLogLvl::Info) << signature << ", line: " << 1046
                                  << ": unsupported operation: " << options_.operation << std::endl;
            return false;
        }
        return true;
      }
      case 2: {
        TsLog(TsLogLvl::Info) << "Using module client storage type: "
                              << "cloud" << std::endl;
        try {
          const boost::json::value settings = boost::json::parse(storage.json);
          if (!settings.is_object()) {
            TsLog(TsLogLvl::Error) << signature << ": cloud storage settings are not a JSON object"
                                   << std::endl;
            return false;
          }
          cloud_info.clear();
          cloud_info.fillFromJson(settings.get_object());
        } catch (const std::exception&) {
          // The settings hold credentials: the text stays out of the line.
          TsLog(TsLogLvl::Error) << signature
                                 << ": cloud storage settings are not a JSON object of string values"
                                 << std::endl;
          cloud_info.clear();
          return false;
        }
        options_.autonomous = true;
        return true;
      }
      case 3:
        TsLog(TsLogLvl::Info) << signature << " Using module default storage." << std::endl;
        options_.autonomous = true;
        return true;
      default:
        TsLog(TsLogLvl::Error) << signature << ": unsupported client defined storage type: " << storage.type
                               << std::endl;
        return false;
    }
  }
  TsLog(TsLogLvl::Error) << "There is no good client defined storage" << std::endl;
  return false;
}

std::string TsModuleUniversal::signature_file_name() {
  return archive_file_path() + ".signature";
}

bool TsModuleUniversal::delete_from_client_defined_storage(
    const std::vector<std::pair<int, std::string>>& storages) {
  TsLog(TsLogLvl::Warning) << "The module doesn't support deletion from client defined storage" << std::endl;
  for (const auto& storage : storages)
    TsLog(TsLogLvl::Warning) << "Type: " << storage.first << " " << storage.second << std::endl;
  return true;
}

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
    fs::remove(archive_signature);
    TsLog(TsLogLvl::Debug) << "Remove obsoleted e-sign " << archive_signature << std::endl;
    return false;
  }
  TsLog(TsLogLvl::Debug) << "Create e-sign " << snapshot_signature << std::endl;

  const bool archive_ok =
      check_filename_by_esing(options_.key_file, options_.sign_hash, archive_signature, info.json, false);
  const bool snapshot_ok = check_filename_by_esing(options_.key_file, options_.sign_hash, snapshot_signature,
                                                   options_.meta_file, true);

  fs::remove(archive_signature);
  TsLog(TsLogLvl::Debug) << "Remove obsoleted e-sign " << archive_signature << std::endl;
  fs::remove(snapshot_signature);
  TsLog(TsLogLvl::Debug) << "Remove obsoleted e-sign " << snapshot_signature << std::endl;

  std::cout << "VERIFICATION RESULT:" << (archive_ok && snapshot_ok ? "Trusted" : "Wrong status")
            << std::endl;
  return true;
}

bool TsModuleUniversal::parse_esign_json(const std::string& json, std::string& archive_name,
                                         std::string& archive_sign, std::string& snapshot_sign) {
  static const char* const signature =
      "virtual bool TsModuleUniversal::parse_esign_json(const string&, std::__cxx11::string&, "
      "std::__cxx11::string&, "
      "std::__cxx11::string&)";
  try {
    boost::json::parse_options options;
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

bool TsModuleUniversal::write_esign(const std::string& hex_text, const std::string& path) {
  static const char* const signature = "bool TsModuleUniversal::write_esign(const string&, const string&)";
  try {
    std::string bytes;
    bytes.reserve(hex_text.size() / 2);
    for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2) {
      const int high = hex_digit(hex_text[i]);
      if (high < 0) continue;  // a pair that does not begin with a digit gives nothing
      const int low = hex_digit(hex_text[i + 1]);
      bytes.push_back(static_cast<char>(low < 0 ? high : high * 16 + low));
    }
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) {
      TsLog(TsLogLvl::Error) << signature << ": can't create: " << path << std::endl;
      return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
      if (!signature_digests::is_allowed(hash)) {
        TsLog(TsLogLvl::Error) << signature << ": digest name " << quote(hash)
                               << " is not one of the allowed digests" << std::endl;
        TsLog(TsLogLvl::Error) << ": Verification of: '" << file << "': [ failed ]" << std::endl;
        return false;
      }
      command = "/usr/bin/openssl dgst -signature " + openssl_path_word(signature_file_path) + " " +
                shell_word("-" + hash) + " -verify " + openssl_path_word(public_key) + " " +
                openssl_path_word(file);
    } else {
      command = shell_word(ts_paths::tsfd_path()) + " -n " + shell_word(file) + " -g " +
                shell_word(signature_file_path) + " --verify --public-key " + shell_word(public_key);
    }
    std::string output;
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
