// The hash functions and HMAC: known answers, piecewise and one-shot use, selectable sizes, refused use.
#include "ts_crypto/hash.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "test_support.h"
#include "ts_crypto/hmac.h"

using namespace crypto_test;

namespace {

// One-shot digest as hex. hashsize() counts bits, so 256 gives a buffer of 32 bytes and a text of
// 64 digits. The buffer must have the full size before the call, because digest writes through a
// bare pointer.
std::string hash_hex(ts_crypto::hash_function& hash, const bytes& message) {
  bytes out(hash.hashsize() / 8);
  hash.digest(message.data(), message.size(), out.data());
  return to_hex(out);
}

// One hash with a message and its expected digest. The row keeps a factory instead of an object,
// so a test can create several independent instances from it.
struct known_answer {
  const char* name;
  std::function<std::unique_ptr<ts_crypto::hash_function>()> make;
  std::string message;  // as text, or as hex when hex is set
  bool hex;
  const char* digest;
};

// Returns a factory for H with fixed constructor arguments. They are captured by value, so the
// factory outlives this call. H is built only when the factory runs, so an exception for a bad
// size appears at that point and not while a table is being set up.
template <typename H, typename... A>
std::function<std::unique_ptr<ts_crypto::hash_function>()> maker(A... args) {
  return [=] { return std::make_unique<H>(args...); };
}

// Has to be defined above known_answers, as does the Skein text: objects at namespace scope are
// initialised in order of definition, and the table copies both.
const std::string digits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// 64 hex digits are 32 bytes, exactly one 256-bit Skein block; the last row appends another 32
// bytes to fill two.
const std::string skein_256_bytes = "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0";

// Also drives the piecewise test, so a row added here covers buffering and reuse as well.
const known_answer known_answers[] = {
    // RFC 1321, appendix A.5.
    {"md5 empty", maker<ts_crypto::md5>(), "", false, "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5 a", maker<ts_crypto::md5>(), "a", false, "0cc175b9c0f1b6a831c399e269772661"},
    {"md5 abc", maker<ts_crypto::md5>(), "abc", false, "900150983cd24fb0d6963f7d28e17f72"},
    {"md5 message digest", maker<ts_crypto::md5>(), "message digest", false,
     "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5 alphabet", maker<ts_crypto::md5>(), "abcdefghijklmnopqrstuvwxyz", false,
     "c3fcd3d76192e4007dfb496cca67e13b"},
    {"md5 alphanumeric", maker<ts_crypto::md5>(),
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", false,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"md5 digits", maker<ts_crypto::md5>(), digits80, false, "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180 examples.
    {"sha1 abc", maker<ts_crypto::sha1>(), "abc", false, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha224 abc", maker<ts_crypto::sha224>(), "abc", false,
     "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"sha256 abc", maker<ts_crypto::sha256>(), "abc", false,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha512 abc", maker<ts_crypto::sha512>(), "abc", false,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    // GOST R 34.11-2012, example 1 (digest bytes in output order).
    {"streebog-256 M1", maker<ts_crypto::streebog>(256),
     "012345678901234567890123456789012345678901234567890123456789012", false,
     "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
    {"streebog-512 M1", maker<ts_crypto::streebog>(512),
     "012345678901234567890123456789012345678901234567890123456789012", false,
     "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa"
     "00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48"},
    // RFC 7693, appendix A.
    {"blake2b-512 abc", maker<ts_crypto::blake2b>(512), "abc", false,
     "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
     "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
    // Skein 1.3 known answers.
    {"skein512 ff", maker<ts_crypto::skein512>(), "ff", true,
     "71b7bce6fe6452227b9ced6014249e5bf9a9754c3ad618ccc4e0aae16b316cc8"
     "ca698d864307ed3e80b6ef1570812ac5272dc409b5a012df2a579102f340617a"},
    {"skein256 empty", maker<ts_crypto::skein256>(), "", true,
     "c8877087da56e072870daa843f176e9453115929094c3a40c463a196c29bf7ba"},
    {"skein256 ff", maker<ts_crypto::skein256>(), "ff", true,
     "0b98dcd198ea0e50a7a244c444e25c23da30c10fc9a1f270a6637f1f34e67ed2"},
    {"skein256 one block", maker<ts_crypto::skein256>(), skein_256_bytes, true,
     "8d0fa4ef777fd759dfd4044e6f6a5ac3c774aec943dcfc07927b723b5dbf408b"},
    {"skein256 two blocks", maker<ts_crypto::skein256>(),
     skein_256_bytes + "dfdedddcdbdad9d8d7d6d5d4d3d2d1d0cfcecdcccbcac9c8c7c6c5c4c3c2c1c0", true,
     "df28e916630d0b44c4a849dc9a02f07a07cb30f732318256b15d865ac4ae162f"},
};

}  // namespace

TEST(Hash, KnownAnswers) {
  for (const auto& ka : known_answers) {
    SCOPED_TRACE(ka.name);
    auto hash = ka.make();
    const bytes message = ka.hex ? from_hex(ka.message) : from_text(ka.message);
    EXPECT_EQ(hash_hex(*hash, message), ka.digest);
    // A hex digit stands for 4 bits, so a 64-digit answer requires a hashsize() of 256. This ties
    // the reported size to the algorithm.
    EXPECT_EQ(hash->hashsize(), std::string(ka.digest).size() * 4);
  }
}

// Feeding a message in uneven pieces, and reusing the object, gives the one-shot digest: this
// catches buffering faults at block borders (Skein holds back its last block).
TEST(Hash, PiecewiseAndReusedObjectsMatchOneShot) {
  // 200 bytes cross block borders for each hash in the table and end inside a block: with 64-byte
  // blocks that is three full blocks and 8 bytes, with 128-byte blocks one and 72 bytes.
  const bytes message = sample_bytes(200);
  for (const auto& ka : known_answers) {
    SCOPED_TRACE(ka.name);
    auto whole = ka.make();
    // The reference comes from a separate object of the same class, so this test shows only that
    // both ways agree; that the digest is right rests on the known answers.
    const std::string expected = hash_hex(*whole, message);
    auto pieces = ka.make();
    // The second round runs on an object that has already been finalised, and fails if init()
    // leaves anything of the first message behind.
    for (int round = 0; round < 2; ++round) {
      pieces->init();
      size_t at = 0;
      // The steps are 1, 3, 7, 15, 31 and 63, which reach offset 120; the next step of 127 is cut
      // to the remaining 80. Pieces thus start at odd places and run across block borders.
      for (size_t step = 1; at < message.size(); step = step * 2 + 1) {
        const size_t n = std::min(step, message.size() - at);
        pieces->update(message.data() + at, n);
        at += n;
      }
      bytes out(pieces->hashsize() / 8);
      pieces->final(out.data());
      EXPECT_EQ(to_hex(out), expected);
    }
  }
}

TEST(Hash, SelectableSizesRejectOtherLengths) {
  struct size_case {
    size_t bits;
    const char* error;
  };
  // Zero has its own message. 160 and 384 are whole numbers of bytes and still refused, so the
  // rule is a fixed choice of sizes and not just divisibility by 8.
  const size_case cases[] = {{0, "hash size can't be zero"},
                             {160, "invalid hash size"},
                             {384, "invalid hash size"},
                             {257, "invalid hash size"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    // Both factories have the same std::function type, which lets two different classes share one
    // list.
    for (auto make : {maker<ts_crypto::streebog>(c.bits), maker<ts_crypto::blake2b>(c.bits)}) {
      try {
        make();
        // Without this line a constructor that accepted the size would let the test pass silently.
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
  EXPECT_EQ(ts_crypto::blake2b(256).digest("abc").size(), 32u);
}

// Misuse of the call order is reported as std::logic_error, while a bad size above is a
// std::runtime_error. An object needs init() before update() or final().
TEST(Hash, UseWithoutInitIsRefused) {
  ts_crypto::sha256 hash;
  unsigned char out[32];
  EXPECT_THROW(hash.update(out, 1), std::logic_error);
  EXPECT_THROW(hash.final(out), std::logic_error);
  // The one-shot call starts and finishes a message by itself, so it works without init(), and a
  // null pointer is accepted with length 0.
  hash.digest(nullptr, 0, out);
  EXPECT_THROW(hash.final(out), std::logic_error);  // final ends the message
}

TEST(Hmac, Sha256MatchesOpensslCommand) {
  const std::string key =
      "314159265358979323846264338327950288419716939937510582097494459230781640628620899862803482534";
  // The length matters: a key longer than the 64-byte SHA-256 block is hashed before HMAC uses it,
  // and 93 bytes take that path. Being digits only, the key also needs no quoting in the shell
  // command.
  ASSERT_EQ(key.size(), 93u);
  test_support::TempDir dir("crypto_test");
  ts_crypto::hmac mac(ts_crypto::sha256(), key);
  EXPECT_EQ(mac.hashsize(), 256u);
  // The same object twice: the key must hold for the second message too.
  for (const bytes& message : {from_text("module-a/resource"), sample_bytes(1000)}) {
    const std::string path = dir / "message";
    write_file(path, message);
    // With -r the command prints the digest first and the file name after it, so the first 64
    // characters are the 32 digest bytes in hex.
    const std::string reference = run("openssl dgst -sha256 -hmac " + key + " -r " + path).substr(0, 64);
    bytes out(32);
    mac.digest(message.data(), message.size(), out.data());
    EXPECT_EQ(to_hex(out), reference);
  }
}

// Both ways of passing a key must give the same result. This 4-byte key is shorter than a block
// and is padded with zeros, the opposite case to the 93-byte key above.
TEST(Hmac, KeyedOverBytesAndText) {
  // RFC 4231, test case 2.
  const bytes key = from_text("Jefe");
  ts_crypto::hmac from_bytes(ts_crypto::sha256(), key.data(), key.size());
  ts_crypto::hmac from_string(ts_crypto::sha256(), "Jefe");
  const char* expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  EXPECT_EQ(to_hex(from_bytes.digest("what do ya want for nothing?")), expected);
  EXPECT_EQ(to_hex(from_string.digest("what do ya want for nothing?")), expected);
}

// Both hashes can be constructed and used on their own, as the known answers show, so the
// exception comes from the hmac constructor and not from a later digest call.
TEST(Hmac, HashWithoutBackingIsRefused) {
  EXPECT_THROW(ts_crypto::hmac(ts_crypto::skein256(), "key"), std::invalid_argument);
  EXPECT_THROW(ts_crypto::hmac(ts_crypto::blake2b(512), "key"), std::invalid_argument);
}
