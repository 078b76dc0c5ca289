// The machine-bound encryption of stored secrets: the machine key, padding, round trips, and that no key
// or secret reaches the log.
#include "ts_include/ts_machine_crypt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "test_support/root.h"
#include "ts_include/ts_digest.h"
#include "ts_include/ts_paths.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace voduvuva_common;

// A fixed machine: node "test-node", machine id "0123abcd", system "Linux", no product UUID; the
// installation root is a temporary directory without setting files.
class MachineCrypt : public ::testing::Test {
 protected:
  // Only the first line of the machine id file enters the key; the second is there to show that.
  // The product UUID file is deliberately not created, so tests that need it write it themselves.
  // The previous sources are kept because the setting outlives a single test.
  void SetUp() override {
    test_support::write_file(dir_ / "machine-id", "0123abcd\nsecond line\n");
    MachineIdentitySources sources;
    sources.machine_id_path = dir_ / "machine-id";
    sources.product_uuid_path = dir_ / "product_uuid";
    sources.nodename = "test-node";
    sources.sysname = "Linux";
    saved_ = set_machine_identity_sources(sources);
  }
  void TearDown() override { set_machine_identity_sources(saved_); }
  // The setter returns the sources it replaces, which serves here as the way to read them. An
  // empty set is in force for a moment, until the changed copy is installed. saved_ is not
  // touched, so TearDown still restores the state from before the test.
  void change_sources(void (*change)(MachineIdentitySources&)) {
    MachineIdentitySources sources = set_machine_identity_sources(MachineIdentitySources());
    change(sources);
    set_machine_identity_sources(sources);
  }
  // Encryption works in place, so the text is taken by value; callers can then pass literals and
  // nest the calls.
  static std::string encrypted(std::string text) {
    encrypt_secret(text);
    return text;
  }
  static std::string decrypted(std::string text) {
    decrypt_secret(text);
    return text;
  }
  // The mode is set by chmod after writing, because the mode of a newly created file depends on
  // the umask, and the tests need the exact bits.
  void write_setting(const std::string& path, const std::string& value, mode_t mode) {
    test_support::write_file(path, value + "\n");
    chmod(path.c_str(), mode);
  }

  test_support::TempRoot root_;
  test_support::TempDir dir_;
  MachineIdentitySources saved_;
};

// The key is the hash in hexadecimal of node name, machine id, system name and extra text, joined
// in this order without separators. Both namespaces have to return the same key.
TEST_F(MachineCrypt, MachineKeyOfTheHostForm) {
  const std::string key = get_machine_key(false);
  // A literal in addition to the computed value below, which would change along with
  // hmac_sha256_hex and so could not reveal a change in it.
  EXPECT_EQ(key, "cc1ed118cf24ec69d59e3a581ff41793bc8576cbc9c9c2c89b1ed1b635238a98");
  EXPECT_EQ(ts_utils_common::get_machine_key(), key);
  EXPECT_EQ(get_machine_key(false, ""), key);
  EXPECT_EQ(key, hmac_sha256_hex("test-node0123abcdLinux", "", ""));
  EXPECT_EQ(get_machine_key(false, "extra"), hmac_sha256_hex("test-node0123abcdLinuxextra", "", ""));
  EXPECT_EQ(get_nodename(), "test-node");
  EXPECT_EQ(ts_utils_common::get_nodename(), "test-node");
}

TEST_F(MachineCrypt, MissingMachineIdContributesNothing) {
  change_sources([](MachineIdentitySources& s) { s.machine_id_path += ".missing"; });
  EXPECT_EQ(get_machine_key(false), hmac_sha256_hex("test-nodeLinux", "", ""));
}

// With a readable UUID the key depends on that alone: it is put in upper case before hashing, so
// both spellings give one key, and the extra text has no effect. A missing or empty file falls
// back to the host form, where the extra text counts again.
TEST_F(MachineCrypt, ProductUuidForm) {
  const std::string host_with_extra = get_machine_key(false, "x");
  // Not readable: the host form with the extra text.
  EXPECT_EQ(get_machine_key(true, "x"), host_with_extra);
  test_support::write_file(dir_ / "product_uuid", "4c4c4544-0042-3510-8051-b4c04f395332\n");
  const std::string uuid_key = get_machine_key(true, "x");
  EXPECT_EQ(uuid_key, hmac_sha256_hex("4C4C4544-0042-3510-8051-B4C04F395332", "", ""));
  EXPECT_EQ(get_machine_key(true, "other extra"), uuid_key);
  EXPECT_EQ(get_machine_key(true), uuid_key);
  test_support::write_file(dir_ / "product_uuid", "4C4C4544-0042-3510-8051-B4C04F395332\n");
  EXPECT_EQ(get_machine_key(true, "x"), uuid_key);
  test_support::write_file(dir_ / "product_uuid", "");
  EXPECT_EQ(get_machine_key(true, "x"), host_with_extra);
}

// The third argument is the length wanted. The key has 64 characters, so 16 cuts it, 70 appends
// six zero bytes, and 0 gives an empty string.
TEST_F(MachineCrypt, ResizedMachineKey) {
  const std::string key = get_machine_key(false);
  EXPECT_EQ(get_machine_key(false, "", 16), key.substr(0, 16));
  EXPECT_EQ(get_machine_key(false, "", 70), key + std::string(6, '\0'));
  EXPECT_EQ(get_machine_key(false, "", 0), "");
}

// Fixed results guard values that are already stored: a change of key, padding or encoding would
// make them unreadable, though a round trip would still succeed. Hexadecimal digits are accepted
// in either case when decrypting.
TEST_F(MachineCrypt, StoredFormIsStableForAFixedMachine) {
  EXPECT_EQ(encrypted("secret"), "2a81b708579207e678a9b860b0345d6d");
  EXPECT_EQ(encrypted("0123456789abcdef"),
            "69e81cf9f92100ff5f5cde39d40d5a139fce9e4cb0d02ae61c3417663b4fb61d");
  EXPECT_EQ(decrypted("2a81b708579207e678a9b860b0345d6d"), "secret");
  EXPECT_EQ(decrypted("2A947304121D09123F000245DEE94A82"), "secret");
}

// Padding always adds at least one byte, so a text that fills its last 16-byte block gets another
// block. Each block takes 32 hexadecimal characters: 15 bytes give 32, 16 give 64 and 32 give 96.
TEST_F(MachineCrypt, PaddingLengths) {
  const std::vector<std::pair<std::size_t, std::size_t>> lengths{{0, 32},  {1, 32},  {15, 32}, {16, 64},
                                                                 {17, 64}, {31, 64}, {32, 96}};
  for (const auto& [plain, stored] : lengths) {
    const std::string text = encrypted(std::string(plain, 'p'));
    EXPECT_EQ(text.size(), stored) << plain;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(decrypted(text), std::string(plain, 'p'));
  }
}

// Each secret is encrypted through one namespace and decrypted through the other, in both
// directions, so the two have to agree on the stored form.
TEST_F(MachineCrypt, RoundTripsBetweenBothUnits) {
  for (const std::string& secret :
       std::vector<std::string>{"p@ssw0rd", "", "with blanks and \xC3\x9cTF-8", std::string(100, 'z')}) {
    std::string text = secret;
    ts_utils_common::encrypt_string(text);
    EXPECT_EQ(decrypted(text), secret);
    text = encrypted(secret);
    ts_utils_common::decrypt_string(text);
    EXPECT_EQ(text, secret);
  }
  // The length 5 is passed because the constructor would otherwise stop at the zero byte.
  // Decryption ends the text at the first zero byte, so "cd" is lost.
  EXPECT_EQ(decrypted(encrypted(std::string("ab\0cd", 5))), "ab");
}

TEST_F(MachineCrypt, AnotherMachineDecryptsToOtherBytes) {
  const std::string stored = encrypted("secret");
  change_sources([](MachineIdentitySources& s) { s.nodename = "renamed-node"; });
  EXPECT_NE(encrypted("secret"), stored);
  EXPECT_NE(decrypted(stored), "secret");
  // Puts the node name back, so that the next check depends on the changed machine id alone.
  change_sources([](MachineIdentitySources& s) { s.nodename = "test-node"; });
  test_support::write_file(dir_ / "machine-id", "ffffffff\n");
  EXPECT_NE(decrypted(stored), "secret");
}

// The stored text has 33 characters here; the first 32 form whole bytes and the single digit left
// over is ignored.
TEST_F(MachineCrypt, OddLengthDropsTheLastCharacter) {
  EXPECT_EQ(decrypted("2a81b708579207e678a9b860b0345d6d" + std::string("7")), "secret");
}

// Built-in values apply as long as the setting files are absent. Once written, the files take
// effect on the next call within the same process, and the encrypted form of the same secret
// changes with them.
TEST_F(MachineCrypt, DerivationKeyAndIvComeFromRootOnlySettingFiles) {
  EXPECT_EQ(derivation_key(),
            "862876493323893644817276351248857558875255801594985058083192639409852718499518120247046470430");
  EXPECT_EQ(secret_iv_text(), "UeuVeHsHTebx2hV");
  write_setting(ts_paths::derivation_key_path(), std::string(93, '1'), 0600);
  // Mode 0400 is accepted as well as 0600, and the text has the same 15 characters as the built-in
  // one.
  write_setting(ts_paths::secret_iv_path(), "Zz3456789012345", 0400);
  EXPECT_EQ(derivation_key(), std::string(93, '1'));
  EXPECT_EQ(secret_iv_text(), "Zz3456789012345");
  EXPECT_EQ(encrypted("secret"), "3d4a547cbe8bd50ea9992e61d6685314");
}

// The first two cases hold a well-formed key but give group or others access. The last two have a
// proper mode but a wrong form: one is a digit short, the other has the right length of 93 with a
// letter at the end. In each case the built-in value is used.
TEST_F(MachineCrypt, SettingFilesThatAreNotRootOnlyOrMalformedAreIgnored) {
  struct Case {
    std::string key;
    mode_t mode;
    std::string warning;
  };
  const std::vector<Case> cases{
      {std::string(93, '1'), 0644, "is not a root-only file"},
      {std::string(93, '1'), 0660, "is not a root-only file"},
      {std::string(92, '1'), 0600, "does not hold a value of the expected form"},
      {std::string(92, '1') + "x", 0600, "does not hold a value of the expected form"},
  };
  for (const Case& c : cases) {
    write_setting(ts_paths::derivation_key_path(), c.key, c.mode);
    test_support::LogCapture log(TsLogLvl::Debug4Mask, TsDestination::File);
    EXPECT_EQ(
        derivation_key(),
        "862876493323893644817276351248857558875255801594985058083192639409852718499518120247046470430");
    EXPECT_THAT(log.text(), HasSubstr(c.warning));
    // The warning may name the problem but must not repeat the rejected value.
    EXPECT_THAT(log.text(), Not(HasSubstr(c.key)));
  }
  write_setting(ts_paths::secret_iv_path(), "short", 0600);
  EXPECT_EQ(secret_iv_text(), "UeuVeHsHTebx2hV");
}

TEST_F(MachineCrypt, KeysAndSecretsAreNeverLogged) {
  // The mask sets the bits 0 to 19 and so takes in every level, including the function traces
  // (0xF00) and SqlReq (0x20000).
  test_support::LogCapture log(0xFFFFF, TsDestination::File);
  const std::string key = get_machine_key(false);
  std::string text = "top-secret-value";
  encrypt_secret(text);
  decrypt_secret(text);
  ts_utils_common::encrypt_string(text);
  ts_utils_common::decrypt_string(text);
  // Shows that both pairs of calls really worked on the secret, without which its absence from the
  // log would prove nothing.
  EXPECT_EQ(text, "top-secret-value");
  const std::string logged = log.text();
  EXPECT_THAT(logged, Not(HasSubstr("top-secret-value")));
  // Looking for the first half of the key also catches a message that prints it shortened to 32
  // characters or more.
  EXPECT_THAT(logged, Not(HasSubstr(key.substr(0, 32))));
  EXPECT_THAT(logged, Not(HasSubstr(derivation_key())));
}

}  // namespace
