// The hash of a buffer by the code of its algorithm, and the keyed HMAC-SHA256 of joined texts.
#include "ts_include/ts_digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "test_support/root.h"
#include "ts_include/ts_numbers.h"

namespace {

using voduvuva_common::calculate_hash;

// Turns each pair of hex digits into one byte: "616263" gives 0x61, 0x62, 0x63, and "" gives an
// empty vector. The test is i + 1 < size and not i < size - 1, because the unsigned size of an
// empty text minus one would wrap to a huge number. An odd last digit has no partner and is left
// out.
std::vector<unsigned char> bytes_of(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The digest as hex; the bytes of the buffer after it must still be the fill byte.
std::string digest_hex(int code, int bits, const std::vector<unsigned char>& message,
                       std::size_t expected_size) {
  // The buffer is 16 bytes longer than the longest digest expected here, 64 bytes, so a write that
  // runs on past the digest lands in memory this function can inspect.
  unsigned char buffer[80];
  std::memset(buffer, 0xA5, sizeof buffer);
  calculate_hash(code, bits, message.data(), message.size(), buffer);
  // With an expected size of 0 this loop covers the whole buffer, so the "" returned afterwards
  // means that no byte was changed. The error text is no hex, so it can't equal an expected digest
  // and shows up in the failed comparison.
  for (std::size_t i = expected_size; i < sizeof buffer; ++i)
    if (buffer[i] != 0xA5) return "wrote past the digest";
  return ts_utils_common::to_hex(buffer, static_cast<unsigned>(expected_size));
}

TEST(CalculateHash, KnownAnswers) {
  // The three ASCII letters abc, written as hex because the table keeps its messages in that form.
  const std::string abc_hex = "616263";
  // The 63-byte example message of the Streebog standard.
  const std::string streebog_m1 =
      ts_utils_common::to_hex(reinterpret_cast<const unsigned char*>(
                                  "012345678901234567890123456789012345678901234567890123456789012"),
                              63);
  // The length of the digest text also sets the expected size in bytes, so a row that gives a
  // digest of another length changes the overrun check with it.
  struct Case {
    int code;
    int bits;
    std::string message_hex;
    std::string digest;
  };
  // Codes 0 and 1 must agree for the same message and length. Code 2 gives the same 20-byte digest
  // for 256 and 512 bits, so there the length has to be valid but doesn't change the result. The
  // rows of code 4 with "" pass a message of zero bytes.
  const std::vector<Case> cases{
      {0, 256, streebog_m1, "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
      {1, 256, streebog_m1, "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
      {0, 512, streebog_m1,
       "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a48"
       "1332b08ef7f4"
       "1797891c1646f48"},
      {1, 512, streebog_m1,
       "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a48"
       "1332b08ef7f4"
       "1797891c1646f48"},
      {2, 256, abc_hex, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {2, 512, abc_hex, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {3, 256, abc_hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {3, 512, abc_hex,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423643ce80e"
       "2a9ac94fa54ca49f"},
      {4, 256, "", "c8877087da56e072870daa843f176e9453115929094c3a40c463a196c29bf7ba"},
      {4, 256, "ff", "0b98dcd198ea0e50a7a244c444e25c23da30c10fc9a1f270a6637f1f34e67ed2"},
      {4, 512, "",
       "bc5b4c50925519c290cc634277ae3d6257212395cba733bbad37a4af0fa06af41fca7903d06564fea7a2d3730dbdb80c1f855"
       "62dfcc0703"
       "34ea4d1d9e72cba7a"},
      {5, 256, abc_hex, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
      {5, 512, abc_hex,
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38"
       "aa8dbf1925"
       "ab92386edd4009923"},
  };
  // Two hex digits make a byte, so the digest texts of 40, 64 and 128 digits ask for 20, 32 and 64
  // bytes.
  for (const Case& c : cases)
    EXPECT_EQ(digest_hex(c.code, c.bits, bytes_of(c.message_hex), c.digest.size() / 2), c.digest)
        << "code " << c.code << ", bits " << c.bits;
}

TEST(CalculateHash, CodesOutsideTheTableWriteNothing) {
  // 6 is the first number above the codes with known answers, and -1 stands for the negative side.
  // With a valid length such a code is no error: the call returns normally and leaves the buffer
  // as it was.
  for (int code : {6, 7, -1, 1000}) {
    for (int bits : {256, 512}) EXPECT_EQ(digest_hex(code, bits, bytes_of("616263"), 0), "") << code;
  }
}

// A wrong length is an exception, while an unknown code with a valid length is silently ignored.
// Callers therefore can't take a normal return as proof that a digest was written.
TEST(CalculateHash, InvalidLengthsThrowBeforeWriting) {
  struct Case {
    int code;
    int bits;
    std::string message;
  };
  // The row {6, 128} shows that the length is checked whatever the code is, since code 6 with 256
  // bits returns quietly. The row {2, 160} is refused although 160 bits is the true size of the
  // 20-byte digest of code 2. Zero has a message of its own.
  const std::vector<Case> cases{
      {2, 160, "invalid hash size"},  {3, 384, "invalid hash size"},     {6, 128, "invalid hash size"},
      {5, -256, "invalid hash size"}, {0, 0, "hash size can't be zero"}, {4, 0, "hash size can't be zero"},
  };
  for (const Case& c : cases) {
    unsigned char buffer[64];
    std::memset(buffer, 0xA5, sizeof buffer);
    try {
      calculate_hash(c.code, c.bits, reinterpret_cast<const unsigned char*>("abc"), 3, buffer);
      // Reached only if the call returned, so a missing exception fails the test instead of
      // passing unnoticed.
      ADD_FAILURE() << "no exception for code " << c.code << ", bits " << c.bits;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << "code " << c.code << ", bits " << c.bits;
    }
    // A digest would start at the first byte, so finding the fill byte there shows that the
    // exception came before any output.
    EXPECT_EQ(buffer[0], 0xA5);
  }
}

TEST(HmacSha256Hex, UsesTheDerivationKeyOverTheJoinedTexts) {
  test_support::TempRoot root;  // no setting file: the built-in derivation key
  // HMAC-SHA-256 of the empty message under the built-in key.
  EXPECT_EQ(voduvuva_common::hmac_sha256_hex("", "", ""),
            "9c64a40107e89f03e5e2dd553494e230e5b0479307f5c2c2e0c2c6e476d6b899");
  // The three texts are joined without a separator into "moduleresource". The calls below split
  // the same 14 letters at other places, and must give the same result because the boundaries
  // don't enter the hash.
  const std::string joined = voduvuva_common::hmac_sha256_hex("module", "resource", "");
  // An HMAC-SHA-256 has 32 bytes, which makes 64 lower-case hex digits.
  EXPECT_EQ(joined.size(), 64u);
  EXPECT_EQ(joined.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(voduvuva_common::hmac_sha256_hex("mod", "uler", "esource"), joined);
  EXPECT_EQ(voduvuva_common::hmac_sha256_hex("", "", "moduleresource"), joined);
  // One changed letter at the end must change the result, which rules out a value that ignores its
  // input.
  EXPECT_NE(voduvuva_common::hmac_sha256_hex("module", "resourcf", ""), joined);
}

}  // namespace
