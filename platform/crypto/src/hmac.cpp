/*
 * Computes an HMAC through OpenSSL's EVP_MAC interface, over a digest taken from an existing hash
 * object. The constructor copies the digest's name, provider flag and size together with the key,
 * and do_init later turns them into a keyed context. do_update and do_final then work on that
 * context, so do_init has to come first. The same object can authenticate several messages, since
 * do_init keys the context afresh from the stored copy.
 */
#include "ts_crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>
#include <vector>

#include "openssl_context.h"

namespace ts_crypto {

namespace detail {

struct hmac_state {
  const char* digest = nullptr;
  bool gost = false;
  size_t bits = 0;
  // Own copy of the key, needed at each do_init and wiped by the destructor.
  std::vector<unsigned char> key;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;

  ~hmac_state() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    wipe(key.data(), key.size());
  }
};

}  // namespace detail

hmac::hmac(const hash_function& hash, const unsigned char* key, size_t keylen)
    : state_(std::make_unique<detail::hmac_state>()) {
  // The digest has to be one that OpenSSL can look up by name, so a hash that is not an evp_hash
  // is refused.
  const auto* evp = dynamic_cast<const detail::evp_hash*>(&hash);
  if (evp == nullptr) throw std::invalid_argument("hmac is not available for this hash function");
  // Null is accepted only with length 0; the assign below then copies an empty range.
  if (key == nullptr && keylen != 0) throw std::invalid_argument("hmac key is a null buffer");
  state_->digest = evp->name_;
  state_->gost = evp->gost_;
  state_->bits = evp->bits_;
  state_->key.assign(key, key + keylen);
}

hmac::hmac(const hash_function& hash, const std::string& key)
    : hmac(hash, reinterpret_cast<const unsigned char*>(key.data()), key.size()) {}

hmac::~hmac() = default;

size_t hmac::hashsize() const {
  return state_->bits;
}

void hmac::do_init() {
  detail::hmac_state& s = *state_;
  if (s.mac == nullptr) {
    s.mac = EVP_MAC_fetch(detail::openssl_context(s.gost), "HMAC", nullptr);
    if (s.mac == nullptr) detail::throw_openssl("hmac is not available");
  }
  // The MAC and its context are created once and reused; the init below sets key and digest for
  // each message.
  if (s.ctx == nullptr) {
    s.ctx = EVP_MAC_CTX_new(s.mac);
    if (s.ctx == nullptr) detail::throw_openssl("hmac context could not be created");
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(s.digest), 0),
      OSSL_PARAM_construct_end()};
  // An empty key still needs a pointer, or the previous key would be kept.
  static const unsigned char no_key = 0;
  const unsigned char* key = s.key.empty() ? &no_key : s.key.data();
  if (EVP_MAC_init(s.ctx, key, s.key.size(), params) != 1)
    detail::throw_openssl(std::string("hmac over \"") + s.digest + "\" init failed");
}

void hmac::do_update(const unsigned char* data, size_t len) {
  if (EVP_MAC_update(state_->ctx, data, len) != 1) detail::throw_openssl("hmac update failed");
}

void hmac::do_final(unsigned char* out) {
  size_t written = 0;
  // The third argument that follows written is the room in out: 256 bits means that the caller
  // provides 32 bytes. A MAC of another length counts as a failure.
  if (EVP_MAC_final(state_->ctx, out, &written, state_->bits / 8) != 1 || written * 8 != state_->bits)
    detail::throw_openssl("hmac final failed");
}

}  // namespace ts_crypto
