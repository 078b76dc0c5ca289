/*
 * Derives a key from strings that identify the machine and uses it to turn secrets into hex text
 * and back. The strings are hashed by hmac_sha256_hex, and apply_cipher keys the cipher with the
 * start of the result. Where the strings come from is held in one process-wide object guarded by
 * sources_mutex; readers work on copies of it. A secret decrypts to its text only while the
 * identity strings and the IV text are those it was encrypted with.
 */
#include "ts_include/ts_machine_crypt.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "ts_crypto/block_cipher.h"
#include "ts_crypto/ctr.h"
#include "ts_include/ts_digest.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_numbers.h"
#include "ts_include/ts_paths.h"

namespace {

// The built-in values of the two system-wide settings.
const char* const builtin_derivation_key =
    "862876493323893644817276351248857558875255801594985058083192639409852718499518120247046470430";
const char* const builtin_secret_iv = "UeuVeHsHTebx2hV";

std::mutex sources_mutex;
// Built on first use. The reference is to the shared object itself, so sources_mutex must be held
// while it is used.
voduvuva_common::MachineIdentitySources& identity_sources() {
  static voduvuva_common::MachineIdentitySources sources;
  return sources;
}

// Returns a copy, so callers can read files afterwards without holding the lock.
voduvuva_common::MachineIdentitySources current_sources() {
  std::lock_guard<std::mutex> lock(sources_mutex);
  return identity_sources();
}

// The first line of a file without its line end; empty when it does not open.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// The first line of a setting file when the file is root-only; empty otherwise (with a Warning when a
// file is there but may be changed or read by others). The value itself is never logged.
std::string root_only_line(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::string();
  const bool owner_ok = status.st_uid == 0 || status.st_uid == geteuid();
  // The mask 077 covers all group and other bits: mode 0600 passes, while 0640 leaves 040 and is
  // refused.
  if (!S_ISREG(status.st_mode) || !owner_ok || (status.st_mode & 077) != 0) {
    TsLog(TsLogLvl::Warning) << "Setting file " << path
                             << " is not a root-only file (owner root, no group or other access); "
                                "the built-in value is used"
                             << std::endl;
    return std::string();
  }
  std::string line = first_line(path);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

}  // namespace

// A missing file, a refused one and a blank first line all arrive as an empty value and give
// builtin, so valid is never called with an empty string.
std::string voduvuva_common::root_only_setting(const std::string& path, const std::string& builtin,
                                               const std::function<bool(const std::string&)>& valid) {
  const std::string value = root_only_line(path);
  if (value.empty()) return builtin;
  if (valid(value)) return value;
  TsLog(TsLogLvl::Warning) << "Setting file " << path << " does not hold a value of the expected form; "
                           << "the built-in value is used" << std::endl;
  return builtin;
}

namespace {

std::string machine_key(bool use_product_uuid, const std::string& extra) {
  const voduvuva_common::MachineIdentitySources sources = current_sources();
  // get_nodename takes sources_mutex itself, which works because current_sources has already
  // released it; the mutex is not recursive.
  const std::string nodename = voduvuva_common::get_nodename();
  std::string message;
  if (use_product_uuid && boost::filesystem::exists(sources.product_uuid_path)) {
    message = first_line(sources.product_uuid_path);
    for (char& c : message) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Also reached when the UUID was asked for but its file is missing, unreadable or empty. A UUID
  // that was read is the whole message, and extra is then left out.
  if (message.empty()) {
    std::string sysname;
    if (sources.sysname) {
      sysname = *sources.sysname;
    } else {
      utsname names{};
      uname(&names);
      sysname = names.sysname;
    }
    // Joined without separators, for example "node1" + "ab12" + "Linux" gives "node1ab12Linux".
    // Changing the order or a part changes the key, and with it what decrypt_secret can read.
    message = nodename + first_line(sources.machine_id_path) + sysname + extra;
  }
  return voduvuva_common::hmac_sha256_hex(message, std::string(), std::string());
}

// Kuznyechik in counter mode with the first 32 characters of the machine key and two bytes of the IV
// text; encryption and decryption are the same.
std::vector<unsigned char> apply_cipher(const std::vector<unsigned char>& input) {
  // The hex characters themselves serve as key bytes, undecoded: 32 characters make 256 bits.
  const std::string key = machine_key(false, std::string()).substr(0, 32);
  const std::string iv = voduvuva_common::secret_iv_text();
  ts_crypto::kuznyechik cipher;
  ts_crypto::ctr mode(cipher);
  mode.init(reinterpret_cast<const unsigned char*>(key.data()), cipher.keysize() / 8,
            reinterpret_cast<const unsigned char*>(iv.data()), 2);
  std::vector<unsigned char> output(input.size(), 0);
  if (!input.empty()) mode.encrypt(input.data(), input.size(), output.data());
  return output;
}

}  // namespace

namespace voduvuva_common {

std::string derivation_key() {
  return root_only_setting(
      ts_paths::derivation_key_path(), builtin_derivation_key, [](const std::string& value) {
        // Exactly 93 ASCII digits, counted after root_only_line has cut trailing white space.
        return value.size() == 93 &&
               std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      });
}

std::string secret_iv_text() {
  return root_only_setting(ts_paths::secret_iv_path(), builtin_secret_iv,
                           [](const std::string& value) { return value.size() == 15; });
}

// Reads the old sources and stores the new ones under one lock, so no other change falls between;
// the caller can pass the result back in to restore them.
MachineIdentitySources set_machine_identity_sources(const MachineIdentitySources& sources) {
  std::lock_guard<std::mutex> lock(sources_mutex);
  MachineIdentitySources previous = identity_sources();
  identity_sources() = sources;
  return previous;
}

std::string get_nodename() {
  const MachineIdentitySources sources = current_sources();
  if (sources.nodename) return *sources.nodename;
  utsname names{};
  uname(&names);
  return names.nodename;
}

std::string get_machine_key(bool use_product_uuid, const std::string& extra) {
  return machine_key(use_product_uuid, extra);
}

std::string get_machine_key(bool use_product_uuid) {
  return get_machine_key(use_product_uuid, std::string());
}

// Cuts or extends the 64 hex characters to length: 16 keeps the first 16, and 80 appends 16 zero
// bytes.
std::string get_machine_key(bool use_product_uuid, const std::string& extra, unsigned length) {
  std::string key = get_machine_key(use_product_uuid, extra);
  key.resize(length, '\0');
  return key;
}

void encrypt_secret(std::string& text) {
  // Zero bytes up to the next whole block; a whole block of them when the text fills its last one.
  std::vector<unsigned char> padded(text.begin(), text.end());
  // Clearing the low four bits rounds down to a block: 5 bytes become 0 + 16 = 16, and 16 bytes
  // become 16 + 16 = 32, which is 64 hex characters.
  padded.resize((text.size() & ~static_cast<std::size_t>(15)) + 16, 0);
  const std::vector<unsigned char> encrypted = apply_cipher(padded);
  text = ts_utils_common::to_hex(encrypted.data(), static_cast<unsigned int>(encrypted.size()));
}

void decrypt_secret(std::string& text) {
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 2);
  // The bound i + 1 keeps each pair inside the text; a single digit left at the end is not read.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    bytes.push_back(static_cast<unsigned char>(std::strtoul(pair.c_str(), nullptr, 16)));
  }
  const std::vector<unsigned char> plain = apply_cipher(bytes);
  // Drops the padding by ending the text at the first zero byte.
  const auto end = std::find(plain.begin(), plain.end(), 0);
  text.assign(plain.begin(), end);
}

}  // namespace voduvuva_common

namespace ts_utils_common {

std::string get_nodename() {
  return voduvuva_common::get_nodename();
}

// The first 32 characters of this key are the ones apply_cipher uses.
std::string get_machine_key() {
  return voduvuva_common::get_machine_key(false);
}

void encrypt_string(std::string& text) {
  voduvuva_common::encrypt_secret(text);
}

void decrypt_string(std::string& text) {
  voduvuva_common::decrypt_secret(text);
}

}  // namespace ts_utils_common
