/*
 * Backs BLAKE2b and Skein-512 with a Botan hash object, created by name at construction and reused
 * for each message.
 */
#include <botan/hash.h>

#include "hash_sizes.h"
#include "ts_crypto/hash.h"

namespace ts_crypto {

namespace detail {

struct botan_hash_state {
  std::unique_ptr<Botan::HashFunction> hash;
};

botan_hash::botan_hash(const char* name, size_t bits)
    : bits_(bits), state_(std::make_unique<botan_hash_state>()) {
  state_->hash = Botan::HashFunction::create_or_throw(name);
}

botan_hash::~botan_hash() = default;

size_t botan_hash::hashsize() const {
  return bits_;
}

void botan_hash::do_init() {
  // Drops input left by a message that was never finished.
  state_->hash->clear();
}

void botan_hash::do_update(const unsigned char* data, size_t len) {
  state_->hash->update(data, len);
}

void botan_hash::do_final(unsigned char* out) {
  state_->hash->final(out);
}

}  // namespace detail

static const char* blake2b_name(size_t bits) {
  // Checked here because the base constructor needs the name before the body of blake2b could run.
  detail::check_hash_size(bits);
  return bits == 256 ? "BLAKE2b(256)" : "BLAKE2b(512)";
}

blake2b::blake2b(size_t bits) : botan_hash(blake2b_name(bits), bits) {}

skein512::skein512() : botan_hash("Skein-512(512)", 512) {}

}  // namespace ts_crypto
