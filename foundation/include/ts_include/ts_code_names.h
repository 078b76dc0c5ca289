#pragma once
// Texts of the backup system's small integer codes: resource states, ciphers, backup kinds, task types
// and statuses, pool types and compression levels. Texts compare exactly (case and blanks included).
#include <cstdint>
#include <string>

namespace ts_utils_common {

// The state of a backup resource.
enum class ResourceStatus : std::uint8_t {
  NOT_READY = 0,
  READY = 1,
  FROZEN = 2,
  SUSPENDED = 3,
  EXPORTED = 4,
  ERROR_STATUS = 5,
};

// The name of the state; the value in decimal above 5.
std::string resource_status_to_string(ResourceStatus status);
// The state of a name; NOT_READY for any other text.
ResourceStatus string_to_resource_status(const std::string& name);
// The value in decimal.
std::string resource_status_number(ResourceStatus status);
int resource_status_value(ResourceStatus status);

}  // namespace ts_utils_common

namespace voduvuva_common {

// Cipher codes 1 ("nocrypt") to 15; a name that is not known gives 1.
int string_to_cipher(const std::string& name);
// "nocrypt" for 0, 1 and every code above 15.
std::string cipher_to_string(unsigned int cipher);
// 1 "full", 2 "incremental", 3 "differential"; "UNKNOWN" / 0 otherwise.
std::string backup_type_to_string(int type);
int string_to_backup_type(const std::string& name);
// "Backup global" ... "Move meta" for 1 to 12, "Wrong" otherwise.
std::string task_type_to_string(int type);
// "File system" ... "Tape library, Native" for 1 to 6, "WRONG POOL TYPE" otherwise.
std::string pool_type_to_string(int type);
// The agent's compression words "None", "fast", "optimal", "best" for 1 to 4.
std::string compression_type_to_string(int type);
// "New" ... "Done with a defect" for 1 to 15, "Wrong status" otherwise.
std::string task_status_to_string(unsigned int status);

}  // namespace voduvuva_common
