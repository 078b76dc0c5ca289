#pragma once
// Machine-bound encryption of stored secrets. The key is the HMAC-SHA-256 (under the system's derivation
// key) of the machine's identity: node name, first line of the machine id file and operating-system name
// (optionally the firmware's product UUID instead). The stored form is the secret padded with zero bytes
// to the next whole 16-byte block, encrypted with Kuznyechik in counter mode and written in lower-case
// hexadecimal; only the machine that made it can turn it back. Keys and secrets are never logged.
#include <optional>
#include <string>

namespace voduvuva_common {

// The derivation key (93 decimal digits) and the IV text (15 characters) shared by every program of the
// backup system: read from ts_paths::derivation_key_path() and ts_paths::secret_iv_path() when such a file
// is present and root-only (a regular file of root or of the running user without group or other
// permissions) and holds a value of that form, else the built-in values.
std::string derivation_key();
std::string secret_iv_text();

// Where the machine identity comes from. The defaults read the running system; tests fix it.
struct MachineIdentitySources {
  std::string machine_id_path = "/etc/machine-id";
  std::string product_uuid_path = "/sys/class/dmi/id/product_uuid";
  std::optional<std::string> nodename;  // uname's when not set
  std::optional<std::string> sysname;   // uname's when not set
};
// Replaces the identity sources for the whole process and returns the ones in force before.
MachineIdentitySources set_machine_identity_sources(const MachineIdentitySources& sources);

std::string get_nodename();
// 64 lower-case hex characters: the firmware form when use_product_uuid is set and the product UUID is
// readable and not empty, else the host form with extra appended.
std::string get_machine_key(bool use_product_uuid, const std::string& extra);
std::string get_machine_key(bool use_product_uuid);
// The key resized to length characters (cut, or extended with zero characters).
std::string get_machine_key(bool use_product_uuid, const std::string& extra, unsigned length);

// In place: plaintext into the stored form and back (the plaintext up to its first zero byte).
void encrypt_secret(std::string& text);
void decrypt_secret(std::string& text);

}  // namespace voduvuva_common

namespace ts_utils_common {

std::string get_nodename();
// The host form without extra text: the same key as voduvuva_common::get_machine_key(false).
std::string get_machine_key();
// The same stored form as voduvuva_common::encrypt_secret / decrypt_secret.
void encrypt_string(std::string& text);
void decrypt_string(std::string& text);

}  // namespace ts_utils_common
