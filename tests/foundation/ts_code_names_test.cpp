// The texts of the code numbers: resource statuses, ciphers, backup types, task types, pools, compression.
#include "ts_include/ts_code_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace voduvuva_common;
using ts_utils_common::ResourceStatus;

// Pins the texts and numbers of the code tables, in both directions where a reverse function
// exists. Two tests walk an ordered list of names in which the position gives the code: statuses
// count from 0, ciphers from 1. The others spell out each pair, since their texts have no reverse
// or are few. Every group also probes numbers or texts outside its table, because each function
// has its own fallback and callers may see it.
TEST(CodeNames, ResourceStatus) {
  const std::vector<std::string> names{"NOT_READY", "READY",    "FROZEN",
                                       "SUSPENDED", "EXPORTED", "ERROR_STATUS"};
  // The index is the code, from 0 for "NOT_READY" to 5 for "ERROR_STATUS", so a name put in the
  // middle of the list would shift every later number.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto status = static_cast<ResourceStatus>(i);
    EXPECT_EQ(ts_utils_common::resource_status_to_string(status), names[i]);
    EXPECT_EQ(ts_utils_common::string_to_resource_status(names[i]), status);
    EXPECT_EQ(ts_utils_common::resource_status_number(status), std::to_string(i));
    EXPECT_EQ(ts_utils_common::resource_status_value(status), static_cast<int>(i));
  }
  // A number without a name comes back as its own digits.
  EXPECT_EQ(ts_utils_common::resource_status_to_string(static_cast<ResourceStatus>(7)), "7");
  EXPECT_EQ(ts_utils_common::resource_status_to_string(static_cast<ResourceStatus>(255)), "255");
  // The match is exact in case and blanks. Other texts give NOT_READY, so the result alone does
  // not tell an unknown text from a real "NOT_READY".
  for (const char* other : {"ready", "", "READY "})
    EXPECT_EQ(ts_utils_common::string_to_resource_status(other), ResourceStatus::NOT_READY) << other;
}

TEST(CodeNames, Ciphers) {
  const std::vector<std::string> names{"nocrypt", "anubis",     "aria",  "cast6",     "camellia",
                                       "kalyna",  "kuznyechik", "mars",  "rijndael",  "serpent",
                                       "simon",   "sm4",        "speck", "threefish", "twofish"};
  // Cipher codes start at 1, hence the + 1: "rijndael" at index 8 is cipher 9.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(string_to_cipher(names[i]), static_cast<int>(i) + 1) << names[i];
    EXPECT_EQ(cipher_to_string(static_cast<unsigned>(i) + 1), names[i]);
  }
  // "AES" is a second name for 9, but in capitals only: "aes" falls back to 1, the code of
  // "nocrypt".
  EXPECT_EQ(string_to_cipher("AES"), 9);
  EXPECT_EQ(string_to_cipher("aes"), 1);
  EXPECT_EQ(string_to_cipher("GOST_R_34_12_2015"), 7);
  // The literal is in two parts because a hex escape takes every hex digit after it; joined, the
  // "34" would become part of the last escape.
  EXPECT_EQ(string_to_cipher("\xD0\x93\xD0\x9E\xD0\xA1\xD0\xA2"
                             "34.12-2015"),
            7);
  EXPECT_EQ(string_to_cipher("Kuznyechik"), 1);
  EXPECT_EQ(string_to_cipher(""), 1);
  EXPECT_EQ(cipher_to_string(0), "nocrypt");
  EXPECT_EQ(cipher_to_string(16), "nocrypt");
}

TEST(CodeNames, BackupTypes) {
  EXPECT_EQ(backup_type_to_string(1), "full");
  EXPECT_EQ(backup_type_to_string(2), "incremental");
  EXPECT_EQ(backup_type_to_string(3), "differential");
  EXPECT_EQ(backup_type_to_string(0), "UNKNOWN");
  EXPECT_EQ(backup_type_to_string(4), "UNKNOWN");
  EXPECT_EQ(string_to_backup_type("full"), 1);
  EXPECT_EQ(string_to_backup_type("incremental"), 2);
  EXPECT_EQ(string_to_backup_type("differential"), 3);
  // An unknown text gives 0 here, outside the codes 1 to 3, unlike the cipher lookup, whose
  // fallback is a code in use.
  EXPECT_EQ(string_to_backup_type("Full"), 0);
  EXPECT_EQ(string_to_backup_type(""), 0);
}

TEST(CodeNames, TaskTypesPoolsCompressionAndStatuses) {
  struct Case {
    std::string (*name)(int);
    int code;
    std::string text;
  };
  // For -1 the expected text holds 4294967295, the same bits read as an unsigned 32-bit number.
  const std::vector<Case> cases{
      {task_type_to_string, 1, "Backup global"},
      {task_type_to_string, 8, "Granular restore"},
      {task_type_to_string, 12, "Move meta"},
      {task_type_to_string, 0, "Wrong"},
      {task_type_to_string, 13, "Wrong"},
      {pool_type_to_string, 1, "File system"},
      {pool_type_to_string, 2, "Tape library, LTFS"},
      {pool_type_to_string, 6, "Tape library, Native"},
      {pool_type_to_string, 0, "WRONG POOL TYPE"},
      {pool_type_to_string, 7, "WRONG POOL TYPE"},
      {compression_type_to_string, 1, "None"},
      {compression_type_to_string, 2, "fast"},
      {compression_type_to_string, 3, "optimal"},
      {compression_type_to_string, 4, "best"},
      {compression_type_to_string, 0, "Wrong or deprecated compression type: 0"},
      {compression_type_to_string, -1, "Wrong or deprecated compression type: 4294967295"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name(c.code), c.text) << c.code;

  EXPECT_EQ(task_status_to_string(1), "New");
  EXPECT_EQ(task_status_to_string(3), "At_Client");
  EXPECT_EQ(task_status_to_string(13), "On pause");
  EXPECT_EQ(task_status_to_string(15), "Done with a defect");
  EXPECT_EQ(task_status_to_string(0), "Wrong status");
  EXPECT_EQ(task_status_to_string(16), "Wrong status");
  EXPECT_EQ(task_status_to_string(4294967295u), "Wrong status");
}

}  // namespace
