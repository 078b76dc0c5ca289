#pragma once
// Internal parts of the logger shared by its source files.
#include <string>

#include "ts_include/ts_log.h"

namespace ts_log_detail {

// Writes one line to every destination of the list, coloured where the destination and level allow.
void write_to_loggers(const std::string& text, int level, const TsLoggerList& loggers, bool colored);
// Calls flush_log on every destination of the list.
void flush_loggers(const TsLoggerList& loggers);
// Selects the writer of every line destroyed from now on: 0 synchronous, 1 queued.
void set_async_writer_index(std::uint8_t index);
// Clears the first-line flag; true when it was still set.
bool take_config_pending();
// A rebuild of the default destinations that could not run yet; tried again by a later line.
bool apply_pending();
void set_apply_pending(bool pending);
// The default destinations, for the rebuild that the logger configuration asks for.
TsLoggerList& default_loggers();
// Runs the postponed rebuild when no line is in flight.
void retry_pending_apply();

}  // namespace ts_log_detail
