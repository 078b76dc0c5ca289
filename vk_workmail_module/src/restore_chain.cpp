// The record of a restore directory: the runs of the backup chain unpacked into it, kept as JSON beside
// the data tree with each run's catalogue.
#include "vk_workmail_module/restore_chain.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>

#include "module_framework/safe_values.h"
#include "restore_tree.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail_module/keys.h"
#include "vk_workmail_module/user_data_kinds.h"

namespace restore_chain {

namespace {

namespace fs = boost::filesystem;
namespace json = boost::json;
namespace names = vk_workmail::file_names;
using restore_planning::RestorePlan;
using restore_planning::user_data_kinds;
using restore_tree::exists_as_entry;
using restore_tree::move_entry;
using restore_tree::remove_entry;
using restore_tree::what_stands;

constexpr const char* key_runs = "runs";
constexpr const char* key_domain = "domain";
constexpr const char* key_host = "host";
constexpr const char* key_operation = "operation";
constexpr const char* key_start_ts = "start_ts";
constexpr const char* key_end_ts = "end_ts";
constexpr const char* key_plan = "plan";
constexpr const char* key_common_book = "common_book";
constexpr const char* key_whole_users = "whole_users";
constexpr const char* key_users = "users";
constexpr const char* key_kinds = "kinds";
constexpr const char* key_letters = "letters";
constexpr const char* key_findings = "findings";
constexpr const char* key_level = "level";
constexpr const char* key_line = "line";
constexpr const char* key_kind = "kind";
constexpr const char* key_contacts = "contacts";
constexpr const char* key_archive_checked = "archive_checked";
constexpr const char* key_joining_run = "joining_run";
constexpr const char* level_error = "Error";
constexpr const char* level_warning = "Warning";

const std::pair<const char*, RestorePlan::CommonBook> common_book_names[] = {
    {"none", RestorePlan::CommonBook::none},
    {"before_users", RestorePlan::CommonBook::before_users},
    {"after_users", RestorePlan::CommonBook::after_users},
};

// The largest record that is read: far above the record of a long chain of a large domain, which names
// each user once a run.
constexpr std::uint64_t max_record_bytes = 256 * 1024 * 1024;

// The record as it is stored: the runs, and whether the last of them was joining its data tree to the
// tree of the runs before it when the record was written (a run that ended then left the mark).
struct Record {
  std::vector<RecordedRun> runs;
  bool joining = false;
};

// What a catalogue is made of (file_names.h), with the backup's "info.json".
const char* const catalogue_files[] = {names::users_list_file_name, names::common_address_book_file_name,
                                       vk_workmail::keys::info_json};
const char* const catalogue_directories[] = {names::catalogue_folders_directory_name,
                                             names::catalogue_messages_directory_name,
                                             names::catalogue_users_directory_name};

json::value names_value(const std::optional<std::vector<std::string>>& values) {
  if (!values) return nullptr;
  json::array array;
  for (const auto& value : *values) array.emplace_back(value);
  return array;
}

// A list of e-mails or letter names read back: each becomes a path component again.
std::optional<std::vector<std::string>> names_of(const json::value& value, const char* what) {
  if (value.is_null()) return std::nullopt;
  std::vector<std::string> values;
  for (const auto& item : value.as_array()) {
    std::string text(item.as_string());
    if (!modules_common::is_single_path_component(text))
      throw std::runtime_error(std::string("the record holds ") + what + " " + printable_text(quote(text)) +
                               " that is not one path component");
    values.push_back(std::move(text));
  }
  return values;
}

json::object plan_value(const RestorePlan& plan) {
  json::object value;
  for (const auto& [name, book] : common_book_names)
    if (book == plan.common_book) value[key_common_book] = name;
  value[key_whole_users] = plan.whole_users;
  value[key_users] = names_value(plan.users);
  json::object kinds;
  for (const auto& kind : user_data_kinds) kinds[kind.key] = plan.kinds.*kind.planned;
  value[key_kinds] = std::move(kinds);
  value[key_letters] = names_value(plan.letters);
  return value;
}

RestorePlan plan_of(const json::object& value) {
  RestorePlan plan;
  const std::string book(value.at(key_common_book).as_string());
  const auto found = std::find_if(std::begin(common_book_names), std::end(common_book_names),
                                  [&](const auto& entry) { return book == entry.first; });
  if (found == std::end(common_book_names)) throw std::runtime_error("the record names no known common book");
  plan.common_book = found->second;
  plan.whole_users = value.at(key_whole_users).as_bool();
  plan.users = names_of(value.at(key_users), "an e-mail");
  const json::object& kinds = value.at(key_kinds).as_object();
  // A kind that the record does not name was not known to the build that wrote it, nor fetched.
  for (const auto& kind : user_data_kinds) {
    const json::value* chosen = kinds.if_contains(kind.key);
    plan.kinds.*kind.planned = chosen != nullptr && chosen->as_bool();
  }
  plan.letters = names_of(value.at(key_letters), "a letter name");
  return plan;
}

json::array findings_value(const std::vector<Finding>& findings) {
  json::array values;
  for (const auto& finding : findings) {
    json::object value;
    value[key_level] = finding.error ? level_error : level_warning;
    value[key_line] = finding.line;
    value[key_kind] = finding.kind;
    values.emplace_back(std::move(value));
  }
  return values;
}

std::vector<Finding> findings_of(const json::array& values) {
  std::vector<Finding> findings;
  for (const auto& item : values) {
    const json::object& value = item.as_object();
    Finding finding;
    const std::string level(value.at(key_level).as_string());
    if (level != level_error && level != level_warning)
      throw std::runtime_error("the record names no known level of a finding");
    finding.error = level == level_error;
    finding.line = std::string(value.at(key_line).as_string());
    finding.kind = std::string(value.at(key_kind).as_string());
    findings.push_back(std::move(finding));
  }
  return findings;
}

json::object run_value(const RecordedRun& run) {
  json::object value;
  value[key_domain] = run.backup.domain;
  value[key_host] = run.backup.host;
  value[key_operation] = run.backup.operation;
  value[key_start_ts] = run.backup.start_ts;
  value[key_end_ts] = run.backup.end_ts;
  value[key_plan] = plan_value(run.plan);
  // The findings are kept whatever checked them; the mark says that they come from a check of the run's
  // own archive, and a run without it stays not checked when the record is written again.
  value[key_findings] = findings_value(run.findings);
  if (run.checked) value[key_archive_checked] = true;
  if (run.contacts) value[key_contacts] = names_value(run.contacts);
  return value;
}

RecordedRun run_of(const json::object& value) {
  RecordedRun run;
  run.backup.domain = std::string(value.at(key_domain).as_string());
  run.backup.host = std::string(value.at(key_host).as_string());
  run.backup.operation = static_cast<int>(value.at(key_operation).to_number<std::int64_t>());
  run.backup.start_ts = value.at(key_start_ts).to_number<std::int64_t>();
  run.backup.end_ts = value.at(key_end_ts).to_number<std::int64_t>();
  run.plan = plan_of(value.at(key_plan).as_object());
  // A build before this one recorded a run without findings, or with findings of a check against the data
  // tree that the earlier runs had left, which cannot tell what the run's own archive lacked: such a run
  // was not checked. Only the mark of a check of the run's own archive says that it was.
  if (const json::value* findings = value.if_contains(key_findings))
    run.findings = findings_of(findings->as_array());
  const json::value* checked = value.if_contains(key_archive_checked);
  run.checked = checked != nullptr && checked->as_bool();
  if (const json::value* contacts = value.if_contains(key_contacts))
    run.contacts = names_of(*contacts, "a contact file name");
  // A run checked by this build that fetched the common book recorded what its archive brought of it: without
  // that list, what the archive lacked of the book is not known (chosen letters are looked for one by one).
  if (!run.plan.letters && run.plan.common_book != RestorePlan::CommonBook::none && !run.contacts)
    run.checked = false;
  return run;
}

void copy_regular_file(const fs::path& from, const fs::path& to) {
  boost::system::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error)
    throw std::runtime_error("cannot copy " + quote(from.string()) + " to " + quote(to.string()) + ": " +
                             error.message());
}

void make_directories(const fs::path& path) {
  boost::system::error_code error;
  fs::create_directories(path, error);
  if (error) throw std::runtime_error("cannot create " + quote(path.string()) + ": " + error.message());
}

// The regular files of the catalogue (links and anything else an unpacked snapshot may hold are left).
void copy_catalogue(const fs::path& meta_dir, const fs::path& to) {
  remove_entry(to);
  make_directories(to);
  boost::system::error_code ignored;
  for (const char* name : catalogue_files) {
    if (fs::is_regular_file(fs::symlink_status(meta_dir / name, ignored)))
      copy_regular_file(meta_dir / name, to / name);
  }
  for (const char* name : catalogue_directories) {
    const fs::path directory = meta_dir / name;
    if (!fs::is_directory(fs::symlink_status(directory, ignored))) continue;
    make_directories(to / name);
    for (const auto& entry : fs::directory_iterator(directory)) {
      if (fs::is_regular_file(fs::symlink_status(entry.path(), ignored)))
        copy_regular_file(entry.path(), to / name / entry.path().filename());
    }
  }
}

// The record replaced whole: written beside it, then renamed over it, so that a death at any moment
// leaves the record before or the record after. `joining` marks the last run as joining its data tree.
void write_record(const fs::path& restore_directory, const std::vector<RecordedRun>& runs, bool joining) {
  json::array values;
  for (const auto& run : runs) values.emplace_back(run_value(run));
  json::object record;
  record[key_runs] = std::move(values);
  if (joining) record[key_joining_run] = runs.size() - 1;
  const fs::path file = names::restore_chain_file(restore_directory);
  const fs::path partial = file.string() + ".partial";
  remove_entry(partial);
  const ts_status::Status written =
      voduvuva_common::write_file(partial.string(), json::serialize(record) + "\n");
  if (!written)
    throw std::runtime_error("cannot write the record of the restore directory: " + written.describe());
  boost::system::error_code error;
  fs::rename(partial, file, error);
  if (error) {
    boost::system::error_code ignored;
    fs::remove(partial, ignored);
    throw std::runtime_error("cannot replace " + quote(file.string()) + ": " + error.message());
  }
}

Record read_whole_record(const fs::path& restore_directory) {
  const fs::path file = names::restore_chain_file(restore_directory);
  Record record;
  // The record is used only as a regular file of the restore directory itself, and read with a bound.
  const auto entry = restore_tree::OwnEntry::open(restore_directory, names::restore_chain_file_name,
                                                  restore_tree::OwnEntry::Type::file);
  if (!entry) {
    if (ts_status::is_not_found(entry.status())) return record;
    throw std::runtime_error("the record of the restore directory " + quote(file.string()) + " is " +
                             what_stands(entry.status()) +
                             ", not a regular file of the directory: it is not read");
  }
  const auto text = voduvuva_common::read_regular_file(entry->path(), max_record_bytes);
  if (!text)
    throw std::runtime_error("cannot read the record of the restore directory " + quote(file.string()) +
                             ": " + text.status().reason());
  try {
    const json::object value = json::parse(*text).as_object();
    for (const auto& run : value.at(key_runs).as_array()) record.runs.push_back(run_of(run.as_object()));
    if (const json::value* joining = value.if_contains(key_joining_run)) {
      if (record.runs.empty() || joining->to_number<std::uint64_t>() != record.runs.size() - 1)
        throw std::runtime_error("it names as joining its data tree a run that is not its last");
      record.joining = true;
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("the record of the restore directory " + quote(file.string()) +
                             " is not usable: " + e.what());
  }
  return record;
}

// The catalogue of the run at `place` takes its place in restore_chain/ whole: it is copied aside, then
// exchanged with what stands in its place (the copy of a run repeated, or of a run that ended before its
// record) or renamed into an empty place, so that a death at any moment leaves in that place the copy
// before or the new one, never a part of one.
void place_catalogue(const fs::path& meta_dir, const fs::path& restore_directory, std::size_t place) {
  const fs::path partial =
      restore_directory / names::restore_chain_directory_name / names::restore_chain_partial_name;
  const fs::path target = names::restore_chain_catalogue(restore_directory, place);
  copy_catalogue(meta_dir, partial);
  if (!exists_as_entry(target)) {
    move_entry(partial, target);
    return;
  }
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    const int error = errno;
    if (error != EINVAL && error != ENOSYS)
      throw std::runtime_error("cannot move " + quote(partial.string()) + " to " + quote(target.string()) +
                               ": " + voduvuva_common::strerror_string(error));
    // A file system that cannot exchange two entries: the copy in the place goes first.
    remove_entry(target);
    move_entry(partial, target);
    return;
  }
  remove_entry(partial);
}

// Whether the data tree of the runs before this one is set aside (restore_chain.tree): anything but a
// directory of the restore directory's own in its place throws, with `whose` in the text.
bool tree_set_aside(const fs::path& restore_directory, const std::string& whose) {
  const auto entry = restore_tree::OwnEntry::open(restore_directory, names::restore_chain_tree_name,
                                                  restore_tree::OwnEntry::Type::directory);
  if (entry) return true;
  if (ts_status::is_not_found(entry.status())) return false;
  throw std::runtime_error("the restore directory holds " + what_stands(entry.status()) +
                           " in place of the data tree " +
                           quote((restore_directory / names::restore_chain_tree_name).string()) + whose);
}

// A time of the service as a date and time in UTC.
std::string date_of(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  char text[64];
  if (gmtime_r(&time, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0)
    return std::to_string(seconds);
  return text;
}

// The data tree that a run set aside and did not take back (it ended between the agent's run and its
// record) is the tree of the runs that the record names: it is taken back, and what that run's agent
// unpacked goes. Anything else in its place goes as an entry.
void take_back_set_aside_tree(const fs::path& restore_directory) {
  const fs::path set_aside = restore_directory / names::restore_chain_tree_name;
  if (!restore_tree::own_directory_or_removed(restore_directory, names::restore_chain_tree_name, "")) return;
  const fs::path data_tree = restore_directory / vk_workmail::keys::data_tree_name;
  remove_entry(data_tree);
  move_entry(set_aside, data_tree);
  TsLog(TsLogLvl::Warning) << "The restore directory " << quote(restore_directory.string())
                           << " holds the data tree of its recorded runs set aside in "
                           << quote(set_aside.string()) << " by a run that did not end: taken back as "
                           << quote(data_tree.string()) << ", and what that run unpacked removed"
                           << std::endl;
}

// The record of a run that ended while its data tree joined the tree of the runs before it names that run
// as joining: the run was checked and recorded, and part of its data may have joined the earlier runs'
// already, so the join is finished (what was moved stays, the rest follows) and the mark cleared. Without
// the mark, nothing of the run's data has moved, and a tree set aside is the recorded runs' own.
void settle_interrupted_run(const fs::path& restore_directory, Record& record) {
  if (!record.joining) {
    take_back_set_aside_tree(restore_directory);
    return;
  }
  const std::size_t n = record.runs.size() - 1;
  const std::string run = "its run " + std::to_string(n) + " (the " + describe(record.runs[n].backup) + ")";
  if (tree_set_aside(restore_directory, ", to which " + run +
                                            " was joining its data when it ended: the data of the runs "
                                            "before it is lost. Restore the chain from its full backup"))
    join_run_tree(restore_directory);
  write_record(restore_directory, record.runs, false);
  record.joining = false;
  TsLog(TsLogLvl::Warning)
      << "The restore directory " << quote(restore_directory.string()) << " holds " << run
      << ", whose data tree was joining the data tree of the runs before it when its run "
         "ended: the join is completed"
      << std::endl;
}

// The data tree of the runs before this one goes aside while the agent unpacks this run's archive; an
// entry that is not a directory in its place goes as an entry.
void set_data_tree_aside(const fs::path& restore_directory) {
  if (!restore_tree::own_directory_or_removed(restore_directory, vk_workmail::keys::data_tree_name,
                                              "its data tree "))
    return;
  move_entry(restore_directory / vk_workmail::keys::data_tree_name,
             restore_directory / names::restore_chain_tree_name);
}

}  // namespace

std::string describe(const BackupFacts& backup) {
  if (backup.operation == vk_workmail::full_backup)
    return "full backup of the domain " + quote(backup.domain) + " up to " + date_of(backup.end_ts);
  return "incremental backup of the domain " + quote(backup.domain) + " from " + date_of(backup.start_ts) +
         " to " + date_of(backup.end_ts);
}

std::vector<RecordedRun> read_record(const fs::path& restore_directory) {
  return read_whole_record(restore_directory).runs;
}

namespace {

// Where a run of `backup` goes in the chain that `runs` recorded: a full backup starts it; an incremental
// one follows its predecessor, or takes its own place when it repeats the last run; chosen letters of an
// incremental that continues nothing are a chain of their own, since its archive holds them. Nothing
// when the run continues nothing recorded.
std::optional<std::size_t> place_of(const std::vector<RecordedRun>& runs, const BackupFacts& backup,
                                    bool letters) {
  if (backup.operation == vk_workmail::full_backup) return 0;
  std::optional<std::size_t> place;
  if (!runs.empty()) {
    const BackupFacts& last = runs.back().backup;
    if (last.domain == backup.domain && last.end_ts == backup.start_ts) place = runs.size();
    if (last.domain == backup.domain && last.start_ts == backup.start_ts && last.end_ts == backup.end_ts &&
        last.operation == backup.operation)
      place = runs.size() - 1;
  }
  if (!place && letters) place = 0;
  return place;
}

// The Error line of a run that does not go into the directory's chain at `place` (what place_of gave);
// empty when it does.
std::string refusal(const fs::path& restore_directory, const std::vector<RecordedRun>& runs,
                    const BackupFacts& backup, bool letters, const std::optional<std::size_t>& place) {
  if (!place && !runs.empty())
    return "The restore directory " + quote(restore_directory.string()) + " holds the " +
           describe(runs.back().backup) + " as its last run, but the " + describe(backup) +
           " continues only the backup of " + quote(backup.domain) + " that ended at " +
           date_of(backup.start_ts) + " (or repeats itself): it is not restored into this directory";
  // A whole or per-user restore of an incremental needs the runs of its chain before it, from the full.
  const BackupFacts& first = !place || *place == 0 ? backup : runs.front().backup;
  if (!letters && first.operation != vk_workmail::full_backup)
    return "The restore directory " + quote(restore_directory.string()) + " holds " +
           (runs.empty() ? std::string("no recorded run of a backup chain")
                         : "a chain that begins with the " + describe(runs.front().backup)) +
           ", and the " + describe(backup) + " holds only what changed after the backup of " +
           quote(backup.domain) + " that ended at " + date_of(backup.start_ts) +
           ": it is not restored without the backups before it. Restore the chain from its full backup, "
           "then each later backup into the same restore directory (option -i)";
  // A whole or per-user run continues only such runs: a run of chosen letters fetched nothing else of its
  // backup, which the chain would then lack.
  for (std::size_t n = 0; !letters && n < *place; ++n) {
    if (!runs[n].plan.letters) continue;
    return "The restore directory " + quote(restore_directory.string()) + " holds a chain whose run " +
           std::to_string(n) + " restored only chosen letters of the " + describe(runs[n].backup) +
           ", and the " + describe(backup) +
           " is restored whole or by users: it is not restored into a chain of chosen letters. Restore the "
           "chain from its full backup, then each later backup into the same restore directory (option -i)";
  }
  return std::string();
}

// A run that starts a chain begins from an empty directory: nothing an earlier restore left is pushed.
void clear_for_chain(const fs::path& restore_directory, const BackupFacts& backup) {
  const fs::path held[] = {restore_directory / vk_workmail::keys::data_tree_name,
                           restore_directory / names::restore_chain_tree_name,
                           names::restore_chain_file(restore_directory),
                           restore_directory / names::restore_chain_directory_name};
  bool removed = false;
  for (const auto& path : held) {
    if (!exists_as_entry(path)) continue;
    remove_entry(path);
    removed = true;
  }
  if (removed)
    TsLog(TsLogLvl::Info) << "The restore directory " << quote(restore_directory.string())
                          << " held data of an earlier restore: removed, since the " << describe(backup)
                          << " starts a chain" << std::endl;
}

}  // namespace

std::optional<std::size_t> prepare_directory(const fs::path& restore_directory, const BackupFacts& backup,
                                             const RestorePlan& plan) {
  const bool letters = plan.letters.has_value();
  if (backup.operation != vk_workmail::full_backup && backup.operation != vk_workmail::incremental_backup)
    throw std::runtime_error("the backup's meta information names no backup operation");
  // A full backup starts afresh: what an earlier restore left, settled or not, goes.
  Record record;
  if (backup.operation != vk_workmail::full_backup) {
    record = read_whole_record(restore_directory);
    settle_interrupted_run(restore_directory, record);
  }
  const std::optional<std::size_t> place = place_of(record.runs, backup, letters);
  const std::string refused = refusal(restore_directory, record.runs, backup, letters, place);
  if (!refused.empty()) {
    TsLog(TsLogLvl::Error) << refused << std::endl;
    return std::nullopt;
  }
  if (*place == 0)
    clear_for_chain(restore_directory, backup);
  else
    set_data_tree_aside(restore_directory);
  return place;
}

void join_run_tree(const fs::path& restore_directory) {
  if (!tree_set_aside(restore_directory, " that its run set aside")) return;
  const fs::path data_tree = restore_directory / vk_workmail::keys::data_tree_name;
  const fs::path set_aside = restore_directory / names::restore_chain_tree_name;
  restore_tree::merge_tree(data_tree, set_aside);
  move_entry(set_aside, data_tree);
}

void record_run(const fs::path& restore_directory, const fs::path& meta_dir, std::size_t place,
                const RecordedRun& run) {
  std::vector<RecordedRun> runs = read_record(restore_directory);
  if (place > runs.size()) throw std::logic_error("the run's place lies beyond the recorded chain");
  runs.resize(place);
  runs.push_back(run);
  // The catalogues are written only into a directory of the restore directory's own, and an earlier
  // run's catalogue that is something else in its place goes as an entry: the deployment names it missing.
  restore_tree::make_own_directory(restore_directory, names::restore_chain_directory_name);
  for (std::size_t n = 0; n < place; ++n)
    restore_tree::own_directory_or_removed(restore_directory, names::restore_chain_catalogue(fs::path(), n),
                                           "the catalogue ");
  place_catalogue(meta_dir, restore_directory, place);
  // Until the record names the run, nothing of its data joins the earlier runs' (a run that ends before
  // has what it unpacked removed); once it names the run as joining, the next start finishes the join.
  if (tree_set_aside(restore_directory, " that its run set aside")) {
    write_record(restore_directory, runs, true);
    join_run_tree(restore_directory);
  }
  write_record(restore_directory, runs, false);
}

Chain read_chain(const fs::path& restore_directory) {
  Chain chain;
  chain.runs = read_record(restore_directory);
  for (std::size_t n = 0; n < chain.runs.size(); ++n)
    chain.catalogues.push_back(
        CatalogueDirectory{restore_directory, names::restore_chain_catalogue(fs::path(), n)});
  return chain;
}

Deployment deployment_of(const Chain& chain) {
  Deployment deployment;
  // Nothing recorded: nothing is walked.
  if (chain.runs.empty()) {
    deployment.selection.users.emplace();
    return deployment;
  }
  const bool letters = chain.runs.back().plan.letters.has_value();
  std::vector<std::string> users;
  std::set<std::string> listed;
  std::set<std::string> chosen_letters;
  bool every_user = false;
  for (std::size_t n = 0; n < chain.runs.size(); ++n) {
    const RestorePlan& plan = chain.runs[n].plan;
    if (plan.letters.has_value() != letters) continue;
    deployment.runs.push_back(n);
    if (plan.letters) chosen_letters.insert(plan.letters->begin(), plan.letters->end());
    if (!plan.users) {
      every_user = true;
      continue;
    }
    for (const auto& email : *plan.users) {
      if (listed.insert(email).second) users.push_back(email);
    }
  }
  if (letters) deployment.selection.letters = std::move(chosen_letters);
  if (!every_user) deployment.selection.users = std::move(users);
  return deployment;
}

}  // namespace restore_chain
