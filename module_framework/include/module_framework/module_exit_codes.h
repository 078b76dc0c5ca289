#pragma once
// Exit codes of a module process: the client daemon takes them as the task's result. run() returns
// them, the program entry ends with wrong_combination when init fails, and a termination signal ends
// the process with terminated.
namespace module_exit {

inline constexpr int success = 0;        // success; a query answered yes
inline constexpr int no_operation = 1;   // no operation selected; a configuration upgrade failed
inline constexpr int not_available = 2;  // lock busy, no configuration, no resource, unpacking failed
inline constexpr int backup_type_unsupported = 3;  // -1, -2 or -3 for a backup type the module lacks
inline constexpr int no_tmp_directory = 4;         // backup or replica without a temporary directory
inline constexpr int no_archive_name = 5;          // backup or replica without an archive name
inline constexpr int backup_failed = 6;            // a step of a backup or replica failed
inline constexpr int restore_failed = 7;           // a step of a restore or an apply failed
inline constexpr int restricted = 11;              // refused by the local restriction list
inline constexpr int storage_failed = 12;          // delete or verify in a client-defined storage failed
inline constexpr int service_failed = 12;          // the client check or the resource listing failed
inline constexpr int exception = 13;               // an exception escaped the operation
inline constexpr int wrong_combination = 14;       // options that do not go together; no autonomous mode
inline constexpr int no_deduplication = 15;        // deduplication not supported
inline constexpr int no_archiving = 16;            // archiving not supported
inline constexpr int terminated = 17;              // ended by SIGINT, SIGTERM or SIGSEGV
inline constexpr int restore_unsupported = 21;     // restore not possible on this client
inline constexpr int agent_restore_failed = 22;    // the agent's restore ended with its restore failure
inline constexpr int defect = 100;                 // done, without a guarantee of completeness

// Not an exit code of the process: what unpack_snapshot_file and pack_snapshot_file return when a snapshot
// archive was not unpacked or not packed; the driver turns it into not_available or backup_failed.
inline constexpr int snapshot_failed = 12;

}  // namespace module_exit
