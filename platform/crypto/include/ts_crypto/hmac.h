// HMAC (RFC 2104) over one of the layer's OpenSSL-backed hash functions.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "ts_crypto/hash.h"

namespace ts_crypto {

namespace detail {
struct hmac_state;
}

// Used like any hash function: init(), update(), final() writes the MAC of hashsize() bits.
// Throws std::invalid_argument for a hash function that has no HMAC backing (Skein, BLAKE2b).
class hmac final : public hash_function {
 public:
  hmac(const hash_function& hash, const unsigned char* key, size_t keylen);
  hmac(const hash_function& hash, const std::string& key);
  ~hmac() override;

  size_t hashsize() const override;

 private:
  void do_init() override;
  void do_update(const unsigned char* data, size_t len) override;
  void do_final(unsigned char* out) override;
  std::unique_ptr<detail::hmac_state> state_;
};

}  // namespace ts_crypto
