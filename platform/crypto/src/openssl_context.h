// The OpenSSL library context of the crypto layer (internal).
#pragma once

#include <openssl/types.h>

#include <string>

namespace ts_crypto::detail {

// The layer's own library context with the "default" provider, and with "gostprov" as well when
// gost is true. Throws std::runtime_error when a provider cannot be loaded.
OSSL_LIB_CTX* openssl_context(bool gost);

// The queued OpenSSL error texts, emptied from the queue ("" when there are none).
std::string openssl_errors();

// Throws std::runtime_error with what, ": " and the queued OpenSSL errors when there are any.
[[noreturn]] void throw_openssl(const std::string& what);

// Wipes a buffer of secret bytes.
void wipe(void* data, size_t len);

}  // namespace ts_crypto::detail
