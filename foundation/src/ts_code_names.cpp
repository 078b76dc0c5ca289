/*
 * Translates numeric codes to names and, for some kinds, back. Except for ciphers, a name's
 * position in its list determines its code, so inserting or reordering entries renumbers the ones
 * behind them. Ciphers use a table of explicit codes with several accepted spellings. Unknown
 * input raises no error but gives a fallback that differs from function to function.
 */
#include "ts_include/ts_code_names.h"

#include <utility>
#include <vector>

namespace {

// Text of code, counted from first; fallback outside the table.
std::string name_of(long long code, long long first, const std::vector<const char*>& names,
                    const std::string& fallback) {
  // With first 1 and three names, codes 1 to 3 are found while 0 and 4 give the fallback. The wide
  // signed type keeps negative ints negative and large unsigned codes large, so neither can wrap
  // into the table.
  if (code < first || code - first >= static_cast<long long>(names.size())) return fallback;
  return names[static_cast<std::size_t>(code - first)];
}

// The order must follow the values of ResourceStatus, because string_to_resource_status casts the
// position straight to the enum.
const std::vector<const char*> resource_status_names{"NOT_READY", "READY",    "FROZEN",
                                                     "SUSPENDED", "EXPORTED", "ERROR_STATUS"};

// Each cipher code with the names that read as it; the first one is the name it is written as.
const std::vector<std::pair<int, std::vector<std::string>>>& cipher_names() {
  // Built at the first call, so it is ready even for callers that run during static
  // initialization. One name is split into two literals because a \x escape would otherwise
  // swallow the digits "34" after it.
  static const std::vector<std::pair<int, std::vector<std::string>>> table{
      {1, {"nocrypt"}},
      {2, {"anubis"}},
      {3, {"aria"}},
      {4, {"cast6"}},
      {5, {"camellia"}},
      {6, {"kalyna"}},
      {7,
       {"kuznyechik", "GOST_R_34_12_2015",
        "\xD0\x93\xD0\x9E\xD0\xA1\xD0\xA2"
        "34.12-2015"}},
      {8, {"mars"}},
      {9, {"rijndael", "AES"}},
      {10, {"serpent"}},
      {11, {"simon"}},
      {12, {"sm4"}},
      {13, {"speck"}},
      {14, {"threefish"}},
      {15, {"twofish"}},
  };
  return table;
}

const std::vector<const char*> backup_type_names{"full", "incremental", "differential"};

}  // namespace

namespace ts_utils_common {

std::string resource_status_to_string(ResourceStatus status) {
  return name_of(resource_status_value(status), 0, resource_status_names, resource_status_number(status));
}

// Names must match exactly, including case. The number that resource_status_to_string gives for an
// unknown status is not read back: it ends as NOT_READY.
ResourceStatus string_to_resource_status(const std::string& name) {
  for (std::size_t i = 0; i < resource_status_names.size(); ++i)
    if (name == resource_status_names[i]) return static_cast<ResourceStatus>(i);
  return ResourceStatus::NOT_READY;
}

std::string resource_status_number(ResourceStatus status) {
  return std::to_string(resource_status_value(status));
}

int resource_status_value(ResourceStatus status) {
  return static_cast<int>(status);
}

}  // namespace ts_utils_common

namespace voduvuva_common {

// An unknown name gives 1, the same as "nocrypt"; a caller that must tell them apart has to check
// the name itself.
int string_to_cipher(const std::string& name) {
  for (const auto& [code, names] : cipher_names())
    for (const std::string& candidate : names)
      if (name == candidate) return code;
  return 1;
}

// Aliases do not survive a round trip: "AES" reads as 9, and 9 is written as "rijndael".
std::string cipher_to_string(unsigned int cipher) {
  for (const auto& [code, names] : cipher_names())
    if (static_cast<unsigned int>(code) == cipher) return names.front();
  return "nocrypt";
}

std::string backup_type_to_string(int type) {
  return name_of(type, 1, backup_type_names, "UNKNOWN");
}

// Codes start at 1, which leaves 0 free for an unknown name; backup_type_to_string turns that 0
// into "UNKNOWN".
int string_to_backup_type(const std::string& name) {
  for (std::size_t i = 0; i < backup_type_names.size(); ++i)
    if (name == backup_type_names[i]) return static_cast<int>(i) + 1;
  return 0;
}

std::string task_type_to_string(int type) {
  return name_of(type, 1,
                 {"Backup global", "Backup local", "Restore", "Archive", "Verify", "Delete", "Move",
                  "Granular restore", "Copy", "Create replica", "Apply replica", "Move meta"},
                 "Wrong");
}

std::string pool_type_to_string(int type) {
  return name_of(type, 1,
                 {"File system", "Tape library, LTFS", "Cloud", "Block device", "Client defined",
                  "Tape library, Native"},
                 "WRONG POOL TYPE");
}

// The number in the fallback is shown unsigned, so -1 appears as 4294967295.
std::string compression_type_to_string(int type) {
  return name_of(type, 1, {"None", "fast", "optimal", "best"},
                 "Wrong or deprecated compression type: " + std::to_string(static_cast<std::uint32_t>(type)));
}

std::string task_status_to_string(unsigned int status) {
  return name_of(
      status, 1,
      {"New", "Assigned", "At_Client", "Execution", "Done", "Broken", "Suspended", "Error", "Restarted",
       "Transmission", "Start_Transfer", "Finish_Transfer", "On pause", "Killed", "Done with a defect"},
      "Wrong status");
}

}  // namespace voduvuva_common
