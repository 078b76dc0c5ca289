#pragma once
// Sets of operations that several parts of the framework and the modules ask about.
#include <initializer_list>

#include "module_framework/ts_module_options.h"

namespace ModuleOperation {

// Whether code is one of codes.
inline bool is_one_of(int code, std::initializer_list<int> codes) {
  for (int candidate : codes)
    if (code == candidate) return true;
  return false;
}

// The backups and the replicas, of one resource or of a list: 9, 10, 12 and 13.
inline bool is_backup_operation(int code) {
  return is_one_of(code, {backup, backup_list, create_replica, create_replica_list});
}

// The operations that fetch data back and may deploy it: the restore and the applied replica, 11 and 14.
inline bool is_restore_operation(int code) {
  return is_one_of(code, {restore, apply_replica});
}

}  // namespace ModuleOperation
