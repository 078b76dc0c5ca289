#pragma once
// The task files that the client daemon leaves in the tasks directory for one task: the task secret in
// plain text, whose first line keys the other two; the module specials, a JSON object encrypted with
// Camellia-256 in counter mode; the client-defined storages, text lines encrypted with Kuznyechik in
// counter mode. Neither cipher text has a header, padding or check value.
#include <cstddef>
#include <string>

namespace task_files {

// Key size of both ciphers in bytes.
inline constexpr std::size_t key_bytes = 32;
// Length of the IV text of the module specials cipher.
inline constexpr std::size_t specials_iv_length = 16;
// Bytes of the machine-bound encryption's IV text given to the storages cipher.
inline constexpr std::size_t storages_iv_length = 2;

// "<tasks>//task_secret_" + name (the two slashes are what the agent is given as well).
std::string secret_path(const std::string& name);
// "<tasks>/module_specials_" + name.
std::string specials_path(const std::string& name);
// "<tasks>/" + task id + ".client_defined_storages".
std::string storages_path(const std::string& task_id);

// The cipher key from the first line of the task secret: cut to key_bytes, or filled up with zero
// bytes.
std::string cipher_key(const std::string& secret_line);

// The IV text of the module specials cipher, shared with the client daemon: read from
// specials_iv_setting_path() when that is a root-only file holding 16 characters, else the built-in
// value.
std::string specials_iv_text();
std::string specials_iv_setting_path();

// Decryption of the whole content of each file; the result has the length of the input.
std::string decrypt_specials(const std::string& key, const std::string& cipher_text);
std::string decrypt_storages(const std::string& key, const std::string& cipher_text);

// The plaintext as text: up to its first zero byte, or all of it.
std::string plaintext_as_text(const std::string& plaintext);

}  // namespace task_files
