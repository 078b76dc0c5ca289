// Counter mode (NIST SP 800-38A) over a block cipher.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "ts_crypto/block_cipher.h"

namespace ts_crypto {

// The first counter block is the IV followed by zero bytes up to the block size; each keystream
// block is the encryption of the counter block, which is then incremented as one big-endian
// number. Data of any length is XORed with the keystream, so encrypt and decrypt are the same;
// successive calls continue the keystream.
class ctr {
 public:
  explicit ctr(const block_cipher& cipher);
  ~ctr();
  ctr(const ctr&) = delete;
  ctr& operator=(const ctr&) = delete;

  // keylen must match the cipher's key size in bytes, ivlen must not exceed its block size.
  void init(const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen);
  // in and out may be the same buffer. Throws std::logic_error before init().
  void encrypt(const unsigned char* in, size_t len, unsigned char* out);
  void decrypt(const unsigned char* in, size_t len, unsigned char* out);

 private:
  std::unique_ptr<block_cipher> cipher_;
  std::vector<unsigned char> counter_;
  std::vector<unsigned char> keystream_;
  size_t used_;
  bool ready_;
};

}  // namespace ts_crypto
