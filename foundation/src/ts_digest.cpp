/*
 * Computes digests picked by a numeric code, and a keyed SHA-256 digest written as hexadecimal
 * text. Both functions work only on their arguments and a key fetched at each call.
 */
#include "ts_include/ts_digest.h"

#include "ts_crypto/hash.h"
#include "ts_crypto/hmac.h"
#include "ts_include/ts_machine_crypt.h"
#include "ts_include/ts_numbers.h"

namespace voduvuva_common {

// Codes 0 and 1 select the same hasher. The output size is not checked, so the caller must provide
// room for the chosen digest, such as 20 bytes for code 2.
void calculate_hash(int code, int bits, const unsigned char* input, unsigned long length,
                    unsigned char* output) {
  // Every hasher is set up first, so a size other than 256 or 512 fails whatever the code.
  const auto size = static_cast<std::size_t>(static_cast<unsigned>(bits));
  ts_crypto::streebog streebog(size);
  ts_crypto::sha1 sha1;
  ts_crypto::sha512 sha512;
  ts_crypto::sha256 sha256;
  ts_crypto::skein512 skein512;
  ts_crypto::skein256 skein256;
  ts_crypto::blake2b blake2b(size);

  ts_crypto::hash_function* chosen = nullptr;
  switch (static_cast<unsigned>(code)) {
    case 0:
    case 1:
      chosen = &streebog;
      break;
    case 2:
      chosen = &sha1;
      break;
    case 3:
      // The two hashers are unrelated pointer types to the conditional operator, so one is cast to
      // the shared base.
      chosen = bits == 256 ? static_cast<ts_crypto::hash_function*>(&sha256) : &sha512;
      break;
    case 4:
      chosen = bits == 256 ? static_cast<ts_crypto::hash_function*>(&skein256) : &skein512;
      break;
    case 5:
      chosen = &blake2b;
      break;
    default:
      // An unknown code, negative ones included, leaves output unwritten and reports nothing.
      return;
  }
  chosen->digest(input, length, output);
}

std::string hmac_sha256_hex(const std::string& first, const std::string& second, const std::string& third) {
  ts_crypto::hmac mac(ts_crypto::sha256(), derivation_key());
  // The texts are joined in argument order with nothing between them, so changing the order
  // changes the result.
  const std::vector<unsigned char> digest = mac.digest(first + second + third);
  return ts_utils_common::to_hex(digest.data(), static_cast<unsigned>(digest.size()));
}

}  // namespace voduvuva_common
