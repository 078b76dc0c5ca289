// Block ciphers of the crypto layer (encryption direction only, as counter mode needs).
#pragma once

#include <cstddef>
#include <memory>

namespace ts_crypto {

class block_cipher {
 public:
  virtual ~block_cipher();
  block_cipher(const block_cipher&) = delete;
  block_cipher& operator=(const block_cipher&) = delete;

  // Key and block size in bits.
  virtual size_t keysize() const = 0;
  virtual size_t blocksize() const = 0;
  // keylen in bytes must equal keysize() / 8 (std::invalid_argument otherwise).
  virtual void set_key(const unsigned char* key, size_t keylen) = 0;
  // Encrypts one block of blocksize() / 8 bytes; in and out may be the same buffer.
  virtual void encrypt_block(const unsigned char* in, unsigned char* out) = 0;
  // A new cipher of the same kind, without a key.
  virtual std::unique_ptr<block_cipher> clone() const = 0;

 protected:
  block_cipher() = default;
};

namespace detail {

struct evp_cipher_state;

// A cipher of the OpenSSL library context of this layer, used block by block.
class evp_block_cipher : public block_cipher {
 public:
  ~evp_block_cipher() override;
  size_t keysize() const override { return 256; }
  size_t blocksize() const override { return 128; }
  void set_key(const unsigned char* key, size_t keylen) override;
  void encrypt_block(const unsigned char* in, unsigned char* out) override;

 protected:
  evp_block_cipher(const char* name, bool gost);

 private:
  const char* name_;
  bool gost_;
  std::unique_ptr<evp_cipher_state> state_;
};

}  // namespace detail

// GOST R 34.12-2015 (RFC 7801): 128-bit block, 256-bit key.
class kuznyechik final : public detail::evp_block_cipher {
 public:
  kuznyechik();
  std::unique_ptr<block_cipher> clone() const override;
};

// Camellia (RFC 3713) with a 256-bit key.
class camellia256 final : public detail::evp_block_cipher {
 public:
  camellia256();
  std::unique_ptr<block_cipher> clone() const override;
};

}  // namespace ts_crypto
