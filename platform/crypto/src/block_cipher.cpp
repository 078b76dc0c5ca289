/*
 * Encrypts single blocks through OpenSSL's EVP interface, using ECB ciphers so that no block
 * depends on another. Construction only records the cipher name and which library context to use.
 * set_key() then fetches the algorithm, prepares the context and marks the state as keyed, and
 * encrypt_block() throws until that has succeeded. The state object owns both OpenSSL handles.
 */
#include "ts_crypto/block_cipher.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "openssl_context.h"

namespace ts_crypto {

block_cipher::~block_cipher() = default;

namespace detail {

struct evp_cipher_state {
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* ctx = nullptr;
  bool keyed = false;
  ~evp_cipher_state() {
    // Both free functions accept null, so a state whose cipher was never fetched can still be
    // destroyed.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

evp_block_cipher::evp_block_cipher(const char* name, bool gost)
    : name_(name), gost_(gost), state_(std::make_unique<evp_cipher_state>()) {}

evp_block_cipher::~evp_block_cipher() = default;

void evp_block_cipher::set_key(const unsigned char* key, size_t keylen) {
  if (key == nullptr || keylen != keysize() / 8)
    throw std::invalid_argument("cipher key must be " + std::to_string(keysize() / 8) + " bytes");
  evp_cipher_state& s = *state_;
  // Cleared before any OpenSSL call, so a setup that throws halfway leaves encrypt_block()
  // refusing to run. A key rejected by the check above leaves an earlier key in use.
  s.keyed = false;
  // Fetched at the first use, so that a missing provider fails the call that needs it.
  if (s.cipher == nullptr) {
    s.cipher = EVP_CIPHER_fetch(openssl_context(gost_), name_, nullptr);
    if (s.cipher == nullptr) throw_openssl(std::string("cipher \"") + name_ + "\" is not available");
  }
  // A fresh context for each key: the GOST provider refuses a second key on a used one.
  if (s.ctx == nullptr) {
    s.ctx = EVP_CIPHER_CTX_new();
    if (s.ctx == nullptr) throw_openssl("cipher context could not be created");
  } else if (EVP_CIPHER_CTX_reset(s.ctx) != 1) {
    throw_openssl("cipher context could not be reset");
  }
  // Padding is off because input comes only as whole blocks and no final call is made.
  if (EVP_EncryptInit_ex2(s.ctx, s.cipher, key, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(s.ctx, 0) != 1)
    throw_openssl(std::string("cipher \"") + name_ + "\" key setup failed");
  s.keyed = true;
}

void evp_block_cipher::encrypt_block(const unsigned char* in, unsigned char* out) {
  evp_cipher_state& s = *state_;
  if (!s.keyed) throw std::logic_error("block cipher used without a key");
  const int bytes = static_cast<int>(blocksize() / 8);
  int written = 0;
  // 128 / 8 = 16 bytes in must give 16 bytes out at once.
  if (EVP_EncryptUpdate(s.ctx, out, &written, in, bytes) != 1 || written != bytes)
    throw_openssl(std::string("cipher \"") + name_ + "\" failed");
}

}  // namespace detail

kuznyechik::kuznyechik() : evp_block_cipher("kuznyechik-ecb", true) {}

std::unique_ptr<block_cipher> kuznyechik::clone() const {
  return std::make_unique<kuznyechik>();
}

camellia256::camellia256() : evp_block_cipher("CAMELLIA-256-ECB", false) {}

std::unique_ptr<block_cipher> camellia256::clone() const {
  return std::make_unique<camellia256>();
}

}  // namespace ts_crypto
