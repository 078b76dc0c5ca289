/*
 * Stores a backup's parameters as one JSON object and reads them back for two purposes. The writer
 * takes all values from the shared context. Before an incremental backup, the reader of the
 * previous file compares it with that same context and ends in one of three ways: it throws, it
 * sets the caller's backup type to full, or it turns the context into an incremental backup that
 * starts where the previous one ended. A file written from the context after that carries the new
 * start time. A separate reader returns the facts of one backup without a context.
 */
#include "vk_workmail_module/meta_info.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "module_framework/ts_module_options.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail_module/keys.h"

namespace {

const char* const write_signature =
    "void write_meta_info_file(const std::shared_ptr<vk_workmail::Context>&, const boost::filesystem::path&)";
const char* const read_signature =
    "void read_previous_meta_info_file(const std::shared_ptr<vk_workmail::Context>&, "
    "const boost::filesystem::path&, const string&, unsigned int&)";

// The writer and both readers share these names, so renaming one makes files already written
// unreadable: at() throws on a missing key.
constexpr const char* key_domain = "domain";
constexpr const char* key_operation = "operation";
constexpr const char* key_start_ts = "start_ts";
constexpr const char* key_end_ts = "end_ts";
constexpr const char* key_host = "host";

// The chain can only continue from a backup of the same domain taken from the same service: the start
// time of an incremental fetch is the previous end time on that service's clock.
bool is_same_source(const boost::json::object& previous, const vk_workmail::Context& context) {
  const std::string previous_domain(previous.at(key_domain).as_string());
  // The host is looked up without throwing, unlike the domain. A file that has no host, or a host
  // that is not a string, counts as another source and leads to a new chain instead of an error.
  const auto* host = previous.if_contains(key_host);
  const bool same_domain = previous_domain == context.get_domain();
  const bool same_host = host != nullptr && host->is_string() &&
                         std::string(host->get_string()) == context.get_connection_settings().url;
  if (same_domain && same_host) return true;
  TsLog(TsLogLvl::Warning) << "Can't use previous backup of another source. Previous domain: "
                           << quote(previous_domain) << ", previous host: "
                           << quote(host != nullptr && host->is_string() ? std::string(host->get_string())
                                                                         : std::string())
                           << ". Current domain: " << quote(context.get_domain())
                           << ", current host: " << quote(context.get_connection_settings().url)
                           << ". Starting a new backup chain." << std::endl;
  return false;
}

// Changes the caller's variable alone; the operation and start time in the context stay as they
// were.
void start_new_chain(unsigned int& backup_type) {
  backup_type = BackupType::full;
  std::cout << "SET BACKUP TYPE TO FULL" << std::endl;
}

}  // namespace

// An open side is shown as dots: an empty lower bound with upper "m" gives "(...-m)", and two
// empty bounds give an empty string.
std::string bounds_to_string(const std::string& lower, const std::string& upper) {
  if (lower.empty() && upper.empty()) return std::string();
  return "(" + (lower.empty() ? std::string("...") : lower) + "-" +
         (upper.empty() ? std::string("...") : upper) + ")";
}

// An empty bound means no limit on that side. The current range must lie within the previous one,
// equal bounds included, and strings compare byte by byte, so case matters. With previous "b" to
// "m", current "c" to "k" fits and gives false; current "c" with no upper bound gives true,
// because it reaches past "m".
bool is_outside_previous_bounds(const std::pair<std::string, std::string>& previous,
                                const std::pair<std::string, std::string>& current) {
  const bool lower_fits =
      previous.first.empty() || (!current.first.empty() && previous.first <= current.first);
  const bool upper_fits =
      previous.second.empty() || (!current.second.empty() && current.second <= previous.second);
  return !(lower_fits && upper_fits);
}

void write_meta_info_file(const std::shared_ptr<vk_workmail::Context>& context,
                          const boost::filesystem::path& file) {
  try {
    boost::json::object info;
    info[key_domain] = context->get_domain();
    info[key_operation] = static_cast<int>(context->get_operation());
    info[key_start_ts] = context->get_start_ts();
    info[key_end_ts] = context->get_end_ts();
    info[key_host] = context->get_connection_settings().url;
    // Both bounds are stored even when empty, since read_previous_meta_info_file requires both
    // keys to hold strings.
    info[vk_workmail::keys::left_bound_of_emails] = context->get_bounds().first;
    info[vk_workmail::keys::right_bound_of_emails] = context->get_bounds().second;

    const ts_status::Status written =
        voduvuva_common::write_file(file.string(), boost::json::serialize(info));
    // A failure to open the file is told apart from a later write failure for the message; either
    // one throws.
    if (written.failed_at(ts_status::Step::open)) {
      TsLog(TsLogLvl::Error) << write_signature << ": can't create meta information file "
                             << quote(file.string()) << ", errno: " << written.reason() << std::endl;
      throw std::runtime_error("can't create meta information file");
    }
    if (!written) {
      TsLog(TsLogLvl::Error) << write_signature << ": failed to serialize meta information in file "
                             << quote(file.string()) << ", errno: " << written.reason() << std::endl;
      throw std::runtime_error("stream writing failed");
    }
  } catch (const std::exception& e) {
    // The exceptions thrown above also pass through here, so such a failure is logged twice, first
    // with its detail. The bare throw keeps the exception's type.
    TsLog(TsLogLvl::Error) << write_signature << ": Can't write info file due to the error: " << e.what()
                           << std::endl;
    throw;
  }
}

// An empty directory means there is no previous backup to continue, and nothing is changed. The
// context is modified after the last check, so an error or a new chain leaves it untouched.
void read_previous_meta_info_file(const std::shared_ptr<vk_workmail::Context>& context,
                                  const boost::filesystem::path& directory, const std::string& file_name,
                                  unsigned int& backup_type) {
  if (directory.empty()) return;
  try {
    const boost::filesystem::path file = directory / file_name;
    if (!boost::filesystem::exists(file)) {
      TsLog(TsLogLvl::Error) << read_signature << ": Previous meta info file " << quote(file.string())
                             << " not found" << std::endl;
      throw std::runtime_error("previous meta info file not found");
    }
    // An unpacked snapshot may hold anything: only a regular file is read, without waiting.
    const auto text = voduvuva_common::read_regular_file(file.string());
    if (!text) {
      TsLog(TsLogLvl::Error) << read_signature << ": Can't open previous meta info file "
                             << quote(file.string()) << ", errno: " << text.status().reason() << std::endl;
      throw std::runtime_error("can't open previous meta info file");
    }
    const boost::json::value document = boost::json::parse(*text);
    // This refers into the parsed document, which must stay alive as long as the reference is
    // used.
    const boost::json::object& previous = document.as_object();

    previous.at(key_domain).as_string();
    if (!is_same_source(previous, *context)) {
      start_new_chain(backup_type);
      return;
    }

    // The times are compared after the source check, because end times from different services are
    // not on one clock. as_int64 throws for a value written as 5.0.
    const int64_t previous_end = previous.at(key_end_ts).as_int64();
    // Equal times are refused too: with a current end of 100, a previous end of 100 throws, while
    // 99 leaves the interval from 99 to 100.
    if (previous_end >= context->get_end_ts()) {
      TsLog(TsLogLvl::Error) << read_signature << ": Previous timestamp "
                             << quote(std::to_string(previous_end)) << " is greater then current one "
                             << quote(std::to_string(context->get_end_ts())) << std::endl;
      throw std::logic_error("previous timestamp greater than next");
    }

    const std::pair<std::string, std::string> previous_bounds(
        std::string(previous.at(vk_workmail::keys::left_bound_of_emails).as_string()),
        std::string(previous.at(vk_workmail::keys::right_bound_of_emails).as_string()));
    // The order is checked when both bounds are set, because an empty right bound would sort
    // before any left one and look reversed.
    if (!previous_bounds.first.empty() && !previous_bounds.second.empty() &&
        previous_bounds.first > previous_bounds.second) {
      TsLog(TsLogLvl::Error) << read_signature << ": Previous bounds are incorrect. Left bound: "
                             << quote(previous_bounds.first)
                             << ", right bound: " << quote(previous_bounds.second) << std::endl;
      throw std::logic_error("previous left bound is greater than the right one");
    }

    const auto& current_bounds = context->get_bounds();
    // A narrower range may continue the chain; a wider one may not, as the previous backup was not
    // bounded to cover it.
    if (is_outside_previous_bounds(previous_bounds, current_bounds)) {
      TsLog(TsLogLvl::Warning) << "Can't use previous backup with new bounds. Previous bounds: "
                               << quote(bounds_to_string(previous_bounds.first, previous_bounds.second))
                               << ". Current bounds: "
                               << quote(bounds_to_string(current_bounds.first, current_bounds.second))
                               << ". Starting a new backup chain." << std::endl;
      start_new_chain(backup_type);
      return;
    }

    context->set_operation(vk_workmail::incremental_backup);
    // The new interval begins exactly at the previous end. The restore chain relies on this:
    // place_of appends a run when its start equals the end of the last recorded one.
    context->set_start_ts(previous_end);
    TsLog(TsLogLvl::Info) << "Incremental backup. Previous timestamp: " << previous_end << std::endl;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << read_signature << ": Failed to parse backup parameters due to: " << e.what()
                           << std::endl;
    throw;
  }
}

// Bounds are not read here, so a file without them is still accepted. Errors are not logged but
// thrown with the file's path in the text.
BackupFacts read_backup_facts(const boost::filesystem::path& directory) {
  const boost::filesystem::path file = directory / vk_workmail::keys::info_json;
  const auto text = voduvuva_common::read_regular_file(file.string());
  if (!text)
    throw std::runtime_error("cannot read the backup's meta information " + quote(file.string()) + ": " +
                             text.status().reason());
  try {
    // The object is held by value because the parsed document is a temporary that ends with this
    // statement.
    const boost::json::object info = boost::json::parse(*text).as_object();
    BackupFacts facts;
    facts.domain = std::string(info.at(key_domain).as_string());
    // A missing host is not an error: the field keeps its initial value.
    const auto* host = info.if_contains(key_host);
    if (host != nullptr && host->is_string()) facts.host = std::string(host->get_string());
    // to_number accepts any stored number that converts exactly, so 5.0 passes here, and it throws
    // otherwise.
    facts.operation = static_cast<int>(info.at(key_operation).to_number<std::int64_t>());
    facts.start_ts = info.at(key_start_ts).to_number<std::int64_t>();
    facts.end_ts = info.at(key_end_ts).to_number<std::int64_t>();
    return facts;
  } catch (const std::exception& e) {
    // Parsing errors, missing keys and wrong types all leave as one runtime_error, so callers
    // cannot tell them apart by type.
    throw std::runtime_error("the backup's meta information " + quote(file.string()) +
                             " is not usable: " + e.what());
  }
}
