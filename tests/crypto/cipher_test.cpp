// The block ciphers (Kuznyechik, Camellia-256) and the counter mode over them: known answers, the keystream
// carried over pieces, refused set-ups and a missing provider.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "test_support.h"
#include "ts_crypto/block_cipher.h"
#include "ts_crypto/ctr.h"
#include "ts_crypto/hash.h"

using namespace crypto_test;

namespace {

// GOST R 34.12-2015 / 34.13-2015 example values.
const std::string kuznyechik_key = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
const std::string kuznyechik_plain = "1122334455667700ffeeddccbbaa9988";

bytes ctr_apply(const ts_crypto::block_cipher& cipher, const bytes& key, const bytes& iv, const bytes& in) {
  ts_crypto::ctr mode(cipher);
  mode.init(key.data(), key.size(), iv.data(), iv.size());
  bytes out(in.size());
  mode.encrypt(in.data(), in.size(), out.data());
  return out;
}

bytes encrypt_block(ts_crypto::block_cipher& cipher, const bytes& key, const bytes& block) {
  cipher.set_key(key.data(), key.size());
  bytes out(block.size());
  cipher.encrypt_block(block.data(), out.data());
  return out;
}

using cipher_maker = std::function<std::unique_ptr<ts_crypto::block_cipher>()>;

const std::pair<const char*, cipher_maker> ciphers[] = {
    {"kuznyechik", [] { return std::make_unique<ts_crypto::kuznyechik>(); }},
    {"camellia256", [] { return std::make_unique<ts_crypto::camellia256>(); }},
};

}  // namespace

TEST(Kuznyechik, BlockKnownAnswer) {
  ts_crypto::kuznyechik cipher;
  EXPECT_EQ(cipher.keysize(), 256u);
  EXPECT_EQ(cipher.blocksize(), 128u);
  EXPECT_EQ(to_hex(encrypt_block(cipher, from_hex(kuznyechik_key), from_hex(kuznyechik_plain))),
            "7f679d90bebc24305a468d42b9d4edcd");
}

TEST(Kuznyechik, CounterModeKnownAnswer) {
  // The half-block IV of the standard's example, followed by zero bytes.
  const bytes cipher_text = ctr_apply(ts_crypto::kuznyechik(), from_hex(kuznyechik_key),
                                      from_hex("1234567890abcef0"), from_hex(kuznyechik_plain));
  EXPECT_EQ(to_hex(cipher_text), "f195d8bec10ed1dbd57b5fa240bda1b8");
}

TEST(Camellia256, CounterModeMatchesOpensslCommand) {
  const bytes key = sample_bytes(32);
  const bytes iv = from_hex("f0e1d2c3b4a5968778695a4b3c2dffff");  // carries at the second block
  const bytes plain = sample_bytes(1001);
  test_support::TempDir dir("crypto_test");
  write_file(dir / "plain", plain);
  run("openssl enc -camellia-256-ctr -K " + to_hex(key) + " -iv " + to_hex(iv) + " -nosalt -in " +
      (dir / "plain") + " -out " + (dir / "cipher"));
  EXPECT_EQ(to_hex(ctr_apply(ts_crypto::camellia256(), key, iv, plain)), to_hex(read_file(dir / "cipher")));
}

// Each keystream block is checked against the block cipher applied to the counter block written
// out by hand: a short IV is followed by zero bytes, and the increment carries over the whole
// 128-bit block. The data is a block and a part, so the last block is used only in part.
TEST(Ctr, CounterBlocksAndCarries) {
  struct counter_case {
    const char* iv;
    const char* first;
    const char* second;
  };
  const counter_case cases[] = {
      {"", "00000000000000000000000000000000", "00000000000000000000000000000001"},
      {"1234", "12340000000000000000000000000000", "12340000000000000000000000000001"},
      {"000102030405060708090a0b0c0d0eff", "000102030405060708090a0b0c0d0eff",
       "000102030405060708090a0b0c0d0f00"},
      {"0001020304050607ffffffffffffffff", "0001020304050607ffffffffffffffff",
       "00010203040506080000000000000000"},
      {"ffffffffffffffffffffffffffffffff", "ffffffffffffffffffffffffffffffff",
       "00000000000000000000000000000000"},
  };
  const bytes key = sample_bytes(32);
  const bytes plain = sample_bytes(27);
  for (const auto& [name, make] : ciphers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " iv " + c.iv);
      auto block = make();
      bytes expected = encrypt_block(*block, key, from_hex(c.first));
      const bytes next = encrypt_block(*block, key, from_hex(c.second));
      expected.insert(expected.end(), next.begin(), next.end());
      expected.resize(plain.size());
      for (size_t i = 0; i < plain.size(); ++i) expected[i] ^= plain[i];
      EXPECT_EQ(to_hex(ctr_apply(*make(), key, from_hex(c.iv), plain)), to_hex(expected));
    }
  }
}

// Calls in uneven pieces continue the keystream; decryption in place restores the data.
TEST(Ctr, PiecesContinueTheKeystreamAndDecryptInPlace) {
  const bytes key = sample_bytes(32);
  const bytes iv = from_hex("a1b2c3d4e5f6");
  const bytes plain = sample_bytes(300);
  for (const auto& [name, make] : ciphers) {
    SCOPED_TRACE(name);
    const bytes whole = ctr_apply(*make(), key, iv, plain);
    ts_crypto::ctr mode(*make());
    mode.init(key.data(), key.size(), iv.data(), iv.size());
    bytes pieces(plain.size());
    size_t at = 0;
    for (size_t step : {1, 15, 17, 16, 100}) {
      mode.encrypt(plain.data() + at, step, pieces.data() + at);
      at += step;
    }
    mode.encrypt(plain.data() + at, plain.size() - at, pieces.data() + at);
    EXPECT_EQ(pieces, whole);

    mode.init(key.data(), key.size(), iv.data(), iv.size());
    mode.decrypt(pieces.data(), pieces.size(), pieces.data());
    EXPECT_EQ(pieces, plain);
  }
}

TEST(Ctr, BadSetupIsRefused) {
  const bytes key = sample_bytes(33);
  const bytes iv = sample_bytes(17);
  ts_crypto::ctr mode{ts_crypto::camellia256()};
  unsigned char buf[4] = {};
  EXPECT_THROW(mode.encrypt(buf, sizeof buf, buf), std::logic_error);
  EXPECT_THROW(mode.init(key.data(), 32, iv.data(), 17), std::invalid_argument);
  EXPECT_THROW(mode.init(key.data(), 16, iv.data(), 16), std::invalid_argument);
  EXPECT_THROW(mode.init(key.data(), 33, iv.data(), 16), std::invalid_argument);
  EXPECT_THROW(mode.encrypt(buf, sizeof buf, buf), std::logic_error);  // a failed init leaves it unusable
  ts_crypto::kuznyechik cipher;
  EXPECT_THROW(cipher.encrypt_block(buf, buf), std::logic_error);
}

// Without the GOST provider the GOST algorithms fail at their first use with a clear error,
// while the other algorithms keep working. Runs in a fresh process that cannot find the provider.
TEST(CryptoProviderDeathTest, MissingGostProviderIsAnErrorAtTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    setenv("OPENSSL_MODULES", "/nonexistent-provider-directory", 1);
    ts_crypto::streebog digest(256);  // construction needs no provider
    const bytes key = from_hex(kuznyechik_key);
    ts_crypto::kuznyechik cipher;
    try {
      cipher.set_key(key.data(), key.size());
      std::fprintf(stderr, "no error\n");
      std::exit(1);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    try {
      digest.digest("abc");
      std::exit(1);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    std::exit(to_hex(ts_crypto::sha256().digest("abc")).substr(0, 8) == "ba7816bf" ? 3 : 1);
  };
  EXPECT_EXIT(
      child(), testing::ExitedWithCode(3),
      "crypto provider \"gostprov\" is not available(.|\n)*crypto provider \"gostprov\" is not available");
}
