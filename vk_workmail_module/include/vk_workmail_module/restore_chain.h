#pragma once
// The record of a restore directory: which runs of a backup chain were unpacked into it (file_names.h),
// so that a run continues only the chain the directory holds, and the deployment walks every user that
// the chain's runs fetched, each checked against the catalogue of the last run that holds a record of it
// (restore_checks.h).
#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vk_workmail/context.h"
#include "vk_workmail_module/meta_info.h"
#include "vk_workmail_module/restore_planning.h"

namespace restore_chain {

// What the check of a run against its own catalogue found when the run was recorded
// (restore_checks::check_recorded_run), kept for the deployment to raise.
struct Finding {
  bool error = true;  // an Error line, else a Warning
  std::string line;   // the line, the signature text of the check first
  // The kind of data it concerns by its name in the record (the key of its row of user_data_kinds[], or
  // "common_book"); empty for none in particular.
  std::string kind;
};
inline bool operator==(const Finding& a, const Finding& b) {
  return a.error == b.error && a.line == b.line && a.kind == b.kind;
}

// One run of the chain: the facts of its backup, what the run planned and what its check found.
struct RecordedRun {
  BackupFacts backup;
  restore_planning::RestorePlan plan;
  std::vector<Finding> findings;
  // The files of the common address book's directory that the run's archive brought, by name; unset
  // when the run did not fetch the book (or a build recorded it that kept no such list).
  std::optional<std::vector<std::string>> contacts;
  // Whether the run's own archive was checked against its catalogue when the run was recorded (the record
  // marks it): not for a run that an earlier build recorded, without findings or with findings of a check
  // against the tree the earlier runs had left; such a run stays so when the record is written again.
  bool checked = true;
};

// "full backup of the domain "d" up to <date>", "incremental backup of the domain "d" from <date> to
// <date>", the dates in UTC, for the lines that name a run.
std::string describe(const BackupFacts& backup);

// The runs recorded in restore_directory, in chain order; none when nothing is recorded. Throws
// std::runtime_error when the record cannot be read or holds an e-mail or a letter name that is not one
// path component.
std::vector<RecordedRun> read_record(const boost::filesystem::path& restore_directory);

// Makes the restore directory ready for a run of `backup` with `plan` before the agent unpacks into it,
// and gives the run's place in the record. A full backup starts the chain. An incremental backup continues
// only a directory whose last recorded run is its predecessor (the same domain, that run's end time the
// start time of this one) or itself (a run repeated); a run of chosen letters that continues nothing is a
// chain of its own, since its archive holds what it restores. A run that starts a chain removes what an
// earlier restore left (the data tree, the record, the catalogues), with an Info line. Any other run, a
// whole or per-user run of a chain that would not begin with a full backup, and one that would continue a
// chain holding a run of chosen letters (which fetched nothing else of its backup), is refused with an
// Error line that says what the directory holds and what was expected (that the chain is restored from
// its full backup), and the result is empty. A run that continues the chain sets the data tree of the runs
// before it aside (restore_chain.tree), so that the agent unpacks its archive into an empty data tree,
// which then holds what that archive brought and nothing else, until record_run joins it. An incremental
// run first settles what a run that ended in this directory left: a record that names its last run as
// joining its data tree has that join finished and the mark cleared, with a Warning (the run was checked
// and recorded); else a data tree left set aside is taken back, with a Warning, and what that run unpacked
// goes (nothing of it had joined). Throws when the directory cannot be examined, cleared or made ready.
std::optional<std::size_t> prepare_directory(const boost::filesystem::path& restore_directory,
                                             const BackupFacts& backup,
                                             const restore_planning::RestorePlan& plan);

// The data tree that the agent unpacked is merged into the data tree set aside (an entry of this run's takes
// the place of the earlier one of the same name, directories are merged, as the agent unpacks over a tree),
// which becomes the data tree again. Nothing to do when nothing was set aside. Each step can be taken again
// after a death at any moment: what was moved stays, the rest follows. Throws on any failure.
void join_run_tree(const boost::filesystem::path& restore_directory);

// Records the run at `place` once the agent has unpacked it and it is checked, and joins its data tree to
// the tree set aside: the catalogue of meta_dir copied into the restore directory (beside its place, then
// moved into it whole); then, when a tree is set aside, the record replaced by the runs before `place`
// followed by this one, marked as joining, the trees joined (join_run_tree), and the record written again
// without the mark; without a tree set aside, the record written once. A death at any moment leaves the
// directory holding the runs its record names, or a record that names this run as joining, whose join the
// next run finishes (prepare_directory). Throws on any failure; a partial record file is removed.
void record_run(const boost::filesystem::path& restore_directory, const boost::filesystem::path& meta_dir,
                std::size_t place, const RecordedRun& run);

// A catalogue directory: `directory` below `base`, which nothing of the catalogue may lead out of.
struct CatalogueDirectory {
  boost::filesystem::path base;
  boost::filesystem::path directory;  // relative to base; empty: base itself
  boost::filesystem::path path() const { return directory.empty() ? base : base / directory; }
};

// The runs of a chain with the catalogue of each, in chain order.
struct Chain {
  std::vector<RecordedRun> runs;
  std::vector<CatalogueDirectory> catalogues;
};
// The chain recorded in restore_directory, each run with its catalogue copy (restore_chain/<n>/); throws
// as read_record does.
Chain read_chain(const boost::filesystem::path& restore_directory);

// What the deployment of a chain walks, and the runs that count for it.
struct Deployment {
  vk_workmail::RestoreSelection selection;
  // The places of the runs whose data is deployed, in chain order.
  std::vector<std::size_t> runs;
};
// The users are those of every run, each once in the order of its first run; every user directory when
// a run fetched the users tree without a users list. When the last run chose letters, only the runs that
// chose letters count, and their letters.
Deployment deployment_of(const Chain& chain);

}  // namespace restore_chain
