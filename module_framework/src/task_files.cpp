// The task secret, the module specials and the client-defined storages of a task.
#include "module_framework/task_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cctype>
#include <sstream>
#include <vector>

#include "module_framework/safe_values.h"
#include "module_framework/ts_module_universal.h"
#include "ts_crypto/block_cipher.h"
#include "ts_crypto/ctr.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_machine_crypt.h"
#include "ts_include/ts_paths.h"

namespace fs = boost::filesystem;

namespace {

// The built-in IV text of the module specials cipher.
const char* const builtin_specials_iv = "f8Kd2QmZr5Tx9LwB";

// The longest prefix plus suffix a task file adds to a task id or part.
constexpr std::size_t task_file_affix_bytes = 24;

// Runs the cipher in counter mode over the whole input; the output has the same length. The key is
// passed as a bare pointer, so it must hold at least keysize() / 8 bytes, while the IV is used at
// whatever length it has.
std::string apply_ctr(ts_crypto::block_cipher& cipher, const std::string& key, const std::string& iv,
                      const std::string& input) {
  ts_crypto::ctr mode(cipher);
  mode.init(reinterpret_cast<const unsigned char*>(key.data()), cipher.keysize() / 8,
            reinterpret_cast<const unsigned char*>(iv.data()), iv.size());
  std::string output(input.size(), '\0');
  // Empty input gives empty output without a call to the cipher.
  if (!input.empty())
    mode.decrypt(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                 reinterpret_cast<unsigned char*>(&output[0]));
  return output;
}

// What the Error line of a failed read adds to the path: why a file that is not regular was refused.
std::string refusal(const ts_status::Status& read) {
  return voduvuva_common::refused_as_not_regular(read) ? ": " + read.reason() : std::string();
}

// The cipher key from the first line of the task secret file; false, with an Error line behind the
// signature text, when the file cannot be read (a file that is not regular is refused without waiting)
// or its first line is empty.
bool read_task_key(const char* signature, const std::string& path, std::string& key) {
  const auto content = voduvuva_common::read_regular_file(path);
  if (!content) {
    TsLog(TsLogLvl::Error) << signature << ": can't open task secret file: " << path
                           << refusal(content.status()) << std::endl;
    return false;
  }
  // Without a line break find gives npos and the whole content is the line. A file that begins
  // with a line break has an empty first line and is refused below.
  const std::string line = content->substr(0, content->find('\n'));
  if (line.empty()) {
    TsLog(TsLogLvl::Error) << signature << ": task secret is empty" << std::endl;
    return false;
  }
  key = task_files::cipher_key(line);
  return true;
}

}  // namespace

namespace task_files {

// The name is a task id or a part. The path is only put together here; the loaders check that the
// name is a single path component before they touch the file.
std::string secret_path(const std::string& name) {
  return ts_paths::tasks_dir() + "//task_secret_" + name;
}

std::string specials_path(const std::string& name) {
  return ts_paths::tasks_dir() + "/module_specials_" + name;
}

std::string storages_path(const std::string& task_id) {
  // This suffix is 24 characters long and so sets the value of task_file_affix_bytes; a longer
  // prefix or suffix here needs a larger constant.
  return ts_paths::tasks_dir() + "/" + task_id + ".client_defined_storages";
}

// Brings the secret to exactly key_bytes: a longer line is cut and a shorter one is filled up with
// zero bytes. Characters beyond key_bytes therefore make no difference to the key.
std::string cipher_key(const std::string& secret_line) {
  std::string key = secret_line.substr(0, key_bytes);
  key.resize(key_bytes, '\0');
  return key;
}

std::string specials_iv_setting_path() {
  return ts_paths::keys_dir() + "/specials-iv";
}

std::string specials_iv_text() {
  // The check accepts only a text of exactly specials_iv_length characters as a setting.
  return voduvuva_common::root_only_setting(
      specials_iv_setting_path(), builtin_specials_iv,
      [](const std::string& value) { return value.size() == specials_iv_length; });
}

// Specials and storages share the key of the task but differ in cipher and IV, so neither function
// can read the other's files.
std::string decrypt_specials(const std::string& key, const std::string& cipher_text) {
  ts_crypto::camellia256 cipher;
  return apply_ctr(cipher, key, specials_iv_text().substr(0, specials_iv_length), cipher_text);
}

std::string decrypt_storages(const std::string& key, const std::string& cipher_text) {
  ts_crypto::kuznyechik cipher;
  // The substr only shortens the IV text; a shorter one is not filled up.
  return apply_ctr(cipher, key, voduvuva_common::secret_iv_text().substr(0, storages_iv_length), cipher_text);
}

std::string plaintext_as_text(const std::string& plaintext) {
  // Drops everything from the first zero byte on, so "a", zero, "b" gives "a". Without a zero byte
  // the whole plaintext is kept.
  return plaintext.substr(0, plaintext.find('\0'));
}

}  // namespace task_files

std::string TsModuleUniversal::task_secret_file_path() {
  // An empty id is only logged; the path is still returned, then without a name at its end. Both
  // loaders test the id before they call this.
  if (options_.task_id.empty()) TsLog(TsLogLvl::Error) << "Task ID is empty" << std::endl;
  return task_files::secret_path(options_.task_id);
}

// Decrypts the module specials into specials_text and module_specials. The task id takes
// precedence and part is used only without one; with neither there is nothing to load and the
// result is true. A missing secret file is a failure, whereas a missing specials file is not.
bool TsModuleUniversal::load_specials(const std::string& part) {
  static const char* const signature = "bool TsModuleUniversal::load_specials(const string&)";
  try {
    std::string name;
    std::string secret;
    if (!options_.task_id.empty()) {
      name = options_.task_id;
      secret = task_secret_file_path();
    } else if (part.empty()) {
      return true;
    } else {
      name = part;
      secret = task_files::secret_path(part);
    }
    // The name becomes part of file names, so it is checked before the first file access. The
    // affix size leaves room for what the path functions add to it.
    if (!modules_common::is_single_path_component(name, task_file_affix_bytes)) {
      TsLog(TsLogLvl::Error) << signature << ": the task id or part is not one file name" << std::endl;
      return false;
    }
    TsLog(TsLogLvl::Debug) << "Check module specials: " << secret << std::endl;
    if (!fs::exists(secret)) return false;

    std::string key;
    // read_task_key has already logged the reason.
    if (!read_task_key(signature, secret, key)) return false;

    const std::string specials = task_files::specials_path(name);
    if (!fs::exists(specials)) return true;
    // A file that is not regular counts as one that does not open.
    const auto cipher_text = voduvuva_common::read_regular_file(specials);
    if (!cipher_text) {
      // The two cases differ only in the log text: unlike the storages loader, this one fails for
      // both.
      if (cipher_text.status().failed_at(ts_status::Step::open)) {
        TsLog(TsLogLvl::Error) << signature << ": can't open module specials: " << specials
                               << refusal(cipher_text.status()) << std::endl;
      } else {
        TsLog(TsLogLvl::Error) << signature << ": read error of: " << specials << std::endl;
      }
      return false;
    }
    // The text is kept as well as the map parsed from it. An empty map is reported at Debug level
    // and still counts as success.
    specials_text = task_files::plaintext_as_text(task_files::decrypt_specials(key, *cipher_text));
    module_specials = voduvuva_common::parse_json_string_map(specials_text);
    if (module_specials.empty())
      TsLog(TsLogLvl::Debug) << signature << ": no module specials" << std::endl;
    else
      TsLog(TsLogLvl::Debug) << "Module specials exists: " << module_specials.size() << std::endl;
    return true;
  } catch (const std::exception& error) {
    // Exceptions end here as false, among them those fs::exists throws when the state of a path
    // cannot be determined.
    TsLog(TsLogLvl::Error) << signature << ": " << error.what() << std::endl;
    return false;
  }
}

// Decrypts the storages file of the task and appends its records to client_defined_storages,
// behind those already there. It is more lenient than load_specials: an unusable secret or a
// storages file that does not open gives true with nothing added. False remains for a bad task id,
// a missing secret file, a read error after opening and exceptions.
bool TsModuleUniversal::load_client_defined_storages() {
  static const char* const signature = "bool TsModuleUniversal::load_client_defined_storages()";
  try {
    if (options_.task_id.empty()) {
      TsLog(TsLogLvl::Debug) << "No task id -  client defined storages loading skipped" << std::endl;
      return true;
    }
    if (!modules_common::is_single_path_component(options_.task_id, task_file_affix_bytes)) {
      TsLog(TsLogLvl::Error) << signature << ": the task id is not one file name" << std::endl;
      return false;
    }
    const std::string secret = task_secret_file_path();
    TsLog(TsLogLvl::Debug) << "Check method of access to client defined storage" << std::endl;
    // Only a secret file that does not exist is a failure; one that exists but cannot be used is
    // tolerated below.
    if (!fs::exists(secret)) {
      TsLog(TsLogLvl::Error) << signature << ": task secret file doesn't exist: " << secret << std::endl;
      return false;
    }
    // A secret that cannot be used means no storages, not a failure.
    std::string key;
    if (!read_task_key(signature, secret, key)) return true;

    const std::string storages = task_files::storages_path(options_.task_id);
    if (!fs::exists(storages)) return true;
    // Not fs::file_size: it refuses a file that is not regular, which is told below like one that
    // does not open.
    struct stat status {};
    // The size serves the Debug line alone, so a failed stat just shows 0 and the read below
    // decides.
    const std::uintmax_t size =
        ::stat(storages.c_str(), &status) == 0 ? static_cast<std::uintmax_t>(status.st_size) : 0;
    TsLog(TsLogLvl::Debug) << "Found the file of methods: " << storages << ", size: " << size << std::endl;
    const auto cipher_text = voduvuva_common::read_regular_file(storages);
    if (!cipher_text) {
      // A file that opened but could not be read to its end is a failure, so no partial list of
      // storages is taken over.
      if (!cipher_text.status().failed_at(ts_status::Step::open)) {
        TsLog(TsLogLvl::Error) << signature << ": read error from " << storages << std::endl;
        return false;
      }
      TsLog(TsLogLvl::Error) << signature << ": can't open: " << storages << refusal(cipher_text.status())
                             << std::endl;
      return true;
    }
    const std::string text = task_files::plaintext_as_text(task_files::decrypt_storages(key, *cipher_text));

    std::istringstream records(text);
    // Each line is one record. Blank lines are skipped, and a line that the split function rejects
    // is left out without ending the loop.
    for (std::string record; std::getline(records, record);) {
      if (record.empty()) continue;
      ClientDefinedStorageInfo info;
      if (ClientDefinedStorageInfo::splitClientDefinedStorageRecord(record, info))
        client_defined_storages.push_back(info);
    }
    if (!client_defined_storages.empty())
      TsLog(TsLogLvl::Debug) << "CLient defined methods of access to the storage: "
                             << client_defined_storages.size() << std::endl;
    else
      TsLog(TsLogLvl::Debug) << client_defined_storages.size()
                             << " methods of access to client defined storage loaded" << std::endl;
    return true;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << signature << ": " << error.what() << std::endl;
    return false;
  }
}
