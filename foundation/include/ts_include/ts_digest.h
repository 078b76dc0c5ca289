#pragma once
// Digest functions over the crypto layer.
#include <string>

namespace voduvuva_common {

// Writes the digest of input[0, length) to output (64 bytes are enough for every case):
//   code 0, 1: Streebog of bits; 2: SHA-1 (20 bytes); 3: SHA-256 or SHA-512; 4: Skein-256 or Skein-512;
//   5: BLAKE2b of bits; any other code writes nothing.
// bits must be 256 or 512 whatever the code: std::runtime_error "invalid hash size" (or "hash size can't
// be zero" for 0) before anything is written.
void calculate_hash(int code, int bits, const unsigned char* input, unsigned long length,
                    unsigned char* output);

// HMAC-SHA-256 of first + second + third under the derivation key, as 64 lower-case hex characters.
std::string hmac_sha256_hex(const std::string& first, const std::string& second, const std::string& third);

}  // namespace voduvuva_common
