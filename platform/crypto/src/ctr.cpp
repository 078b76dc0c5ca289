/*
 * Turns a block cipher into a stream cipher, working on its own clone so that the caller's object
 * keeps its key. init() sets the key and counter, then encrypt() makes keystream one block at a
 * time and keeps the unused rest for the next call.
 */
#include "ts_crypto/ctr.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "openssl_context.h"

namespace ts_crypto {

ctr::ctr(const block_cipher& cipher)
    : cipher_(cipher.clone()),
      counter_(cipher.blocksize() / 8),
      keystream_(counter_.size()),
      used_(keystream_.size()),
      ready_(false) {}

ctr::~ctr() {
  detail::wipe(counter_.data(), counter_.size());
  detail::wipe(keystream_.data(), keystream_.size());
}

void ctr::init(const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen) {
  // Stays false if anything below throws, so encrypt() refuses to run after a failed init().
  ready_ = false;
  if (ivlen > counter_.size())
    throw std::invalid_argument("ctr iv longer than the block (" + std::to_string(counter_.size()) +
                                " bytes)");
  if (iv == nullptr && ivlen != 0) throw std::invalid_argument("ctr iv is a null buffer");
  cipher_->set_key(key, keylen);
  std::fill(counter_.begin(), counter_.end(), 0);
  std::copy(iv, iv + ivlen, counter_.begin());
  // A full count means no keystream is left, so the first byte forces a new block.
  used_ = keystream_.size();
  ready_ = true;
}

void ctr::encrypt(const unsigned char* in, size_t len, unsigned char* out) {
  if (!ready_) throw std::logic_error("ctr used before init");
  if (len == 0) return;
  if (in == nullptr || out == nullptr) throw std::invalid_argument("ctr of a null buffer");
  for (size_t i = 0; i < len; ++i) {
    if (used_ == keystream_.size()) {
      // Encrypted before the increment, so the first block uses the IV itself. A counter ending 00
      // ff then becomes 01 00.
      cipher_->encrypt_block(counter_.data(), keystream_.data());
      // The whole block counts as one big-endian number, wrapping at its end.
      for (size_t j = counter_.size(); j-- > 0;)
        if (++counter_[j] != 0) break;
      used_ = 0;
    }
    out[i] = in[i] ^ keystream_[used_++];
  }
}

void ctr::decrypt(const unsigned char* in, size_t len, unsigned char* out) {
  encrypt(in, len, out);
}

}  // namespace ts_crypto
