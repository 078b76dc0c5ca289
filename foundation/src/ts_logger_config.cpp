#include "ts_include/ts_logger_config.h"

#include "ts_log_internal.h"

void TsLog::init_logger_config() {
  std::lock_guard<std::recursive_mutex> lock(ts_log_state::logger_mutex());
  // Loading of the configuration file follows.
  ts_log_detail::take_config_pending();
}
