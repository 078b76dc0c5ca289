// Skein-256 with 256-bit output (Skein 1.3): Threefish-256 in the UBI chaining mode.
#include <cstdint>
#include <cstring>

#include "openssl_context.h"
#include "ts_crypto/hash.h"

namespace ts_crypto {

namespace detail {

namespace {

constexpr size_t block_bytes = 32;
constexpr int rounds = 72;
constexpr uint64_t key_schedule_parity = 0x1BD11BDAA9FC1A22ULL;
// The row is the round number modulo 8; the first column rotates x[1], the second x[3].
constexpr unsigned rotations[8][2] = {{14, 16}, {52, 57}, {23, 40}, {5, 37},
                                      {25, 33}, {46, 12}, {58, 22}, {32, 32}};

// Block types of the UBI tweak.
constexpr uint64_t type_config = 4;
constexpr uint64_t type_message = 48;
constexpr uint64_t type_output = 63;
constexpr uint64_t flag_first = 1ULL << 62;
constexpr uint64_t flag_final = 1ULL << 63;

// n must lie between 1 and 63, as a shift by 64 is undefined; the table's values run from 5 to 58.
uint64_t rotl(uint64_t x, unsigned n) {
  return (x << n) | (x >> (64 - n));
}

// Little-endian whatever the host's byte order: bytes 01 02 followed by six zeros load as 0x0201.
// store64 is the inverse.
uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Threefish-256 encryption of words x under key k and tweak t.
void threefish256(const uint64_t k[4], const uint64_t t[2], uint64_t x[4]) {
  // The fifth key word and the third tweak word are XOR sums of the others; subkeys are picked by
  // cycling through these five and three words.
  const uint64_t ks[5] = {k[0], k[1], k[2], k[3], key_schedule_parity ^ k[0] ^ k[1] ^ k[2] ^ k[3]};
  const uint64_t ts[3] = {t[0], t[1], t[0] ^ t[1]};
  auto inject = [&](int s) {
    for (int i = 0; i < 4; ++i) x[i] += ks[(s + i) % 5];
    // For s = 18 the key words start at ks[3], and the tweak words are ts[0] here and ts[1] on the
    // next line. Adding s itself keeps subkeys apart when the indexes repeat.
    x[1] += ts[s % 3];
    x[2] += ts[(s + 1) % 3];
    x[3] += static_cast<uint64_t>(s);
  };
  for (int d = 0; d < rounds; ++d) {
    // Subkeys 0 to 17 go in before rounds 0, 4, up to 68; the call after the loop adds the
    // nineteenth, number 18.
    if (d % 4 == 0) inject(d / 4);
    const unsigned* r = rotations[d % 8];
    x[0] += x[1];
    x[1] = rotl(x[1], r[0]) ^ x[0];
    x[2] += x[3];
    x[3] = rotl(x[3], r[1]) ^ x[2];
    const uint64_t swap = x[1];
    x[1] = x[3];
    x[3] = swap;
  }
  inject(rounds / 4);
}

}  // namespace

struct skein256_state {
  uint64_t chain[4] = {};
  uint64_t position = 0;  // bytes of the current UBI message processed so far
  uint64_t type = 0;
  bool first = true;
  unsigned char buffer[block_bytes] = {};
  size_t buffered = 0;

  // The chain and the buffer depend on the message, so the whole state is wiped on destruction.
  ~skein256_state() { wipe(this, sizeof *this); }

  // Begins another UBI message but leaves chain alone, because the result of one message is the
  // chaining input of the next.
  void start(uint64_t block_type) {
    position = 0;
    type = block_type;
    first = true;
    buffered = 0;
  }

  // One UBI block of `bytes` message bytes (zero-padded in `block`).
  void compress(const unsigned char* block, size_t bytes, bool last) {
    position += bytes;
    // The tweak holds the byte count including this block, the type and the position flags. A
    // 40-byte message gives position 32 with flag_first, then position 40 with flag_final; the top
    // bytes are 0x70 and 0xB0.
    const uint64_t tweak[2] = {position, (type << 56) | (first ? flag_first : 0) | (last ? flag_final : 0)};
    uint64_t words[4];
    for (int i = 0; i < 4; ++i) words[i] = load64(block + 8 * i);
    uint64_t x[4] = {words[0], words[1], words[2], words[3]};
    threefish256(chain, tweak, x);
    // XORing the plaintext back in keeps the step from being undone by decrypting, which is why
    // words stays unchanged beside x.
    for (int i = 0; i < 4; ++i) chain[i] = x[i] ^ words[i];
    first = false;
  }

  // The last block of a message is held back until final, since its tweak is marked.
  void feed(const unsigned char* data, size_t len) {
    while (len > 0) {
      // A full buffer is compressed only when more data follows. After exactly 32 bytes it stays
      // full, and finish sends it with the final flag.
      if (buffered == block_bytes) {
        compress(buffer, block_bytes, false);
        buffered = 0;
      }
      const size_t take = len < block_bytes - buffered ? len : block_bytes - buffered;
      std::memcpy(buffer + buffered, data, take);
      buffered += take;
      data += take;
      len -= take;
    }
  }

  // Also correct for an empty message: one zero block is compressed at position 0. Only real bytes
  // are counted, so padding differs from zeros that belong to the message.
  void finish() {
    std::memset(buffer + buffered, 0, block_bytes - buffered);
    compress(buffer, buffered, true);
  }
};

}  // namespace detail

skein256::skein256() : state_(std::make_unique<detail::skein256_state>()) {}

skein256::~skein256() = default;

void skein256::do_init() {
  detail::skein256_state& s = *state_;
  // Each hash starts from a zero chain; the configuration block, which carries the output length
  // in bits, then turns it into the starting value for the message.
  std::memset(s.chain, 0, sizeof s.chain);
  unsigned char config[detail::block_bytes] = {'S', 'H', 'A', '3', 1, 0, 0, 0};
  detail::store64(config + 8, hashsize());
  s.start(detail::type_config);
  s.feed(config, sizeof config);
  s.finish();
  s.start(detail::type_message);
}

void skein256::do_update(const unsigned char* data, size_t len) {
  state_->feed(data, len);
}

void skein256::do_final(unsigned char* out) {
  detail::skein256_state& s = *state_;
  s.finish();
  // The output stage hashes an 8-byte block counter of zero. One block yields 32 bytes, the full
  // 256 bits, so no further counter value is needed.
  const unsigned char counter[8] = {};
  s.start(detail::type_output);
  s.feed(counter, sizeof counter);
  s.finish();
  for (int i = 0; i < 4; ++i) detail::store64(out + 8 * i, s.chain[i]);
}

}  // namespace ts_crypto
