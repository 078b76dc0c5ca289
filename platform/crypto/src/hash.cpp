/*
 * Runs message digests as an init, update, final sequence: the public methods check the call order
 * and the arguments, then pass the work to the do_ hooks. evp_hash fills those hooks through
 * OpenSSL's EVP interface, and the concrete classes supply only a digest name, a length in bits
 * and whether the GOST provider is needed. The started_ flag links the steps, and OpenSSL failures
 * come out as exceptions from throw_openssl.
 */
#include "ts_crypto/hash.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "hash_sizes.h"
#include "openssl_context.h"

namespace ts_crypto {

hash_function::~hash_function() = default;

void hash_function::init() {
  // Cleared first, so that a do_init that throws leaves an object that refuses update and final
  // until a later init succeeds.
  started_ = false;
  do_init();
  started_ = true;
}

void hash_function::update(const unsigned char* data, size_t len) {
  if (!started_) throw std::logic_error("hash update without init");
  // Tested before the pointer, so an empty update may pass null.
  if (len == 0) return;
  if (data == nullptr) throw std::invalid_argument("hash update of a null buffer");
  do_update(data, len);
}

void hash_function::final(unsigned char* out) {
  if (!started_) throw std::logic_error("hash final without init");
  if (out == nullptr) throw std::invalid_argument("hash final into a null buffer");
  // Cleared before do_final runs, so the next message needs a new init even when do_final throws.
  started_ = false;
  do_final(out);
}

void hash_function::digest(const unsigned char* data, size_t len, unsigned char* out) {
  init();
  update(data, len);
  final(out);
}

std::vector<unsigned char> hash_function::digest(const std::string& data) {
  // hashsize() counts bits: 256 gives a 32-byte result.
  std::vector<unsigned char> out(hashsize() / 8);
  digest(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

namespace detail {

void check_hash_size(size_t bits) {
  if (bits == 0) throw std::runtime_error("hash size can't be zero");
  if (bits != 256 && bits != 512) throw std::runtime_error("invalid hash size");
}

struct evp_hash_state {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  ~evp_hash_state() {
    // Both frees accept null, so a state whose init stopped half-way is destroyed correctly.
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

evp_hash::evp_hash(const char* name, bool gost, size_t bits)
    : name_(name), gost_(gost), bits_(bits), state_(std::make_unique<evp_hash_state>()) {}

evp_hash::~evp_hash() = default;

size_t evp_hash::hashsize() const {
  return bits_;
}

void evp_hash::do_init() {
  // The digest is fetched at the first use, so that a missing provider fails the call that
  // needs it, not the construction.
  if (state_->md == nullptr) {
    state_->md = EVP_MD_fetch(openssl_context(gost_), name_, nullptr);
    if (state_->md == nullptr) throw_openssl(std::string("digest \"") + name_ + "\" is not available");
  }
  // The fetched digest and this context stay for later messages; only the init call below is
  // repeated, and it resets the context.
  if (state_->ctx == nullptr) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr) throw_openssl("digest context could not be created");
  }
  if (EVP_DigestInit_ex2(state_->ctx, state_->md, nullptr) != 1)
    throw_openssl(std::string("digest \"") + name_ + "\" init failed");
}

void evp_hash::do_update(const unsigned char* data, size_t len) {
  if (EVP_DigestUpdate(state_->ctx, data, len) != 1)
    throw_openssl(std::string("digest \"") + name_ + "\" update failed");
}

void evp_hash::do_final(unsigned char* out) {
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out, &written) != 1 || written * 8 != bits_)
    throw_openssl(std::string("digest \"") + name_ + "\" final failed");
}

}  // namespace detail

sha1::sha1() : evp_hash("SHA1", false, 160) {}
sha224::sha224() : evp_hash("SHA224", false, 224) {}
sha256::sha256() : evp_hash("SHA256", false, 256) {}
sha512::sha512() : evp_hash("SHA512", false, 512) {}
md5::md5() : evp_hash("MD5", false, 128) {}

// Called while the base class is being initialised, so a wrong size throws before the evp_hash
// part is built. It returns literals because evp_hash keeps just the pointer.
static const char* streebog_name(size_t bits) {
  detail::check_hash_size(bits);
  return bits == 256 ? "md_gost12_256" : "md_gost12_512";
}

streebog::streebog(size_t bits) : evp_hash(streebog_name(bits), true, bits) {}

}  // namespace ts_crypto
