#include "openssl_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>
#include <stdexcept>

namespace ts_crypto::detail {

namespace {

class library_context {
 public:
  library_context() : ctx_(OSSL_LIB_CTX_new()) {}

  OSSL_LIB_CTX* get(bool gost) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ctx_ == nullptr) throw_openssl("crypto library context could not be created");
    load(default_, "default");
    if (gost) load(gost_, "gostprov");
    return ctx_;
  }

 private:
  // A provider that is missing now is tried again at the next call.
  void load(OSSL_PROVIDER*& provider, const char* name) {
    if (provider != nullptr) return;
    provider = OSSL_PROVIDER_load(ctx_, name);
    if (provider == nullptr) throw_openssl(std::string("crypto provider \"") + name + "\" is not available");
  }

  std::mutex mutex_;
  OSSL_LIB_CTX* ctx_;
  OSSL_PROVIDER* default_ = nullptr;
  OSSL_PROVIDER* gost_ = nullptr;
};

}  // namespace

OSSL_LIB_CTX* openssl_context(bool gost) {
  // Lives until the process ends: freeing it from an exit handler could run after OpenSSL's
  // own clean-up, which the GOST provider's unloading does not survive.
  static library_context* const context = new library_context;
  return context->get(gost);
}

std::string openssl_errors() {
  std::string text;
  char buf[256];
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

void throw_openssl(const std::string& what) {
  const std::string errors = openssl_errors();
  throw std::runtime_error(errors.empty() ? what : what + ": " + errors);
}

void wipe(void* data, size_t len) {
  if (data != nullptr && len != 0) OPENSSL_cleanse(data, len);
}

}  // namespace ts_crypto::detail
