// TEMPORARY: the backup through a remote host is not in the tree yet. Nothing sets a remote backup host
// today; should one be set, the backup fails with a clear line instead of passing for a success.
#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_log.h"

bool TsModuleUniversal::make_backup_remotely() {
  TsLog(TsLogLvl::Error) << "bool TsModuleUniversal::make_backup_remotely(): backup through a remote host is not "
                            "available in this build"
                         << std::endl;
  return false;
}
