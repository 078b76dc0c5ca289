#pragma once
// What the deployment of a restore sets the restored data against while it pushes: what was asked for
// (the users and letters of the selection) and what the catalogues of the chain's backups record as
// backed up; what each run's archive brought against that run's own catalogue, when the run is
// recorded; and the removal of the kinds of data that the restore parameters switch off, before the
// pushes. Each finding leaves the restore incomplete (the caller raises the defect flag).
#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vk_workmail/context.h"
#include "vk_workmail_module/restore_chain.h"
#include "vk_workmail_module/restore_planning.h"

namespace restore_checks {

using Findings = std::vector<restore_chain::Finding>;

// The entry point of the deployment, with the chain of the restore directory and what its deployment
// walks; logs every finding, each line once, and gives their number (each missing letter counts, also
// those that one line counts past the hundredth of a user):
// - what the runs' own checks found when they were recorded (check_recorded_run), of the kinds pushed;
// - each selected user's record and letter that is not in the restore directory (entries_not_restored);
// - unless letters were chosen: a run whose catalogue copy is missing; a run recorded without the check
//   of its archive (by a build before the runs kept their findings), a Warning; each deployed user (those
//   of the selection, or every user directory of the tree) against the catalogue of the last run that
//   fetched it and holds its status record (check_user_against_catalogue), a Warning for each later run
//   whose catalogue names the user (its letter list or its users list) without one, and for a user that
//   no catalogue of the chain records; for each deployed user, every run that fetched it but left out a
//   kind that is pushed, which the run's catalogue records as fetched by its backup (a later archive
//   holds only what changed since); the users that a run of every user directory recorded and the
//   tree does not hold; when the last run fetched the common address book: every run whose catalogue
//   records the book as backed up in that backup must have fetched it, every contact file that a run's
//   archive brought (RecordedRun::contacts) must be a regular file of the tree's contacts directory (what
//   the deployment pushes; a link is not followed), and the book against the last run's catalogue
//   (check_common_book_against_catalogue).
// Once a termination of the module has begun (termination_in_progress()), the check is given up between
// users, runs, letters and contacts: it throws std::runtime_error and logs none of its findings, so that
// a given-up check is never taken for a clean one.
std::size_t check_deployment(const boost::filesystem::path& restore_directory,
                             const restore_chain::Chain& chain, const restore_chain::Deployment& deployment,
                             const vk_workmail::RestoreParameters& parameters);

// check_deployment beside the deployment's own work: the check runs on a thread of its own while
// `deploy` (the removal of the switched-off data, then the pushes) runs on the calling thread, and the
// number of findings is given once both are done. Neither changes what the other reads: the check looks
// only at what the deployment pushes (the kinds that the parameters choose, and the users' records),
// the removal only at the other kinds, and the pushes only read. What `deploy` throws goes on once the
// check is done, its lines logged; what the check throws, once `deploy` has returned. When no thread
// can be started, the check runs first on the calling thread. A termination gives the check up (see
// check_deployment), so that it holds the deployment's end no longer than the pushes. `chain`,
// `deployment` and `parameters` must not change until it returns.
std::size_t check_beside_deployment(const boost::filesystem::path& restore_directory,
                                    const restore_chain::Chain& chain,
                                    const restore_chain::Deployment& deployment,
                                    const vk_workmail::RestoreParameters& parameters,
                                    const std::function<void()>& deploy);

// When a run is recorded, what its archive brought against the run's own catalogue. data_tree is the
// tree that the agent unpacked the run's archive into, which holds that archive alone (the tree of the
// runs before it is set aside, restore_chain::prepare_directory). For each user the run fetched (every
// user its catalogue records when it fetched every user directory) whose status record the catalogue
// holds, the entries of each kind fetched that the record says that backup fetched (recorded as a
// success then, and started then: not a kind that failed, nor a profile or book found unchanged); the
// common address book's directory when the run fetched the book and that backup did. A catalogue file
// that cannot be read is a finding too. Nothing for chosen letters. The findings are for the record to
// keep until the deployment raises them: an entry that another run brings cannot hide what this run's
// archive lacked.
Findings check_recorded_run(const boost::filesystem::path& data_tree,
                            const restore_chain::CatalogueDirectory& catalogue,
                            const restore_chain::RecordedRun& run);

// The regular files of the common address book's directory of a data tree, by name, in name order (the
// contacts that a run's archive brought); none without the directory. Throws when it cannot be listed.
std::vector<std::string> contact_files(const boost::filesystem::path& data_tree);

// Logs each finding whose line is not in `raised` yet, as an Error or a Warning line, and adds its line.
void raise(const Findings& findings, std::set<std::string>& raised);

// Sets the restored data tree `data_tree` against a catalogue for one user (`email`, one path component)
// and each kind of `kinds`. A user without a status record failed at backup (Warning). A kind that the
// record calls failed gets a Warning: after a first failure there is nothing to restore; after an
// earlier success the earlier archives of the chain hold it, but its changes since may be missing. A kind
// backed up by some run of the chain (recorded as a success, or as failed after a success) must have its
// entries in the tree, and every letter that the catalogue lists for the user (the letter list of
// "messages" and the mailbox record) must be a file of the user's "letters" directory: each one that is
// not gets an Error line. A user whose user record was not restored is left to entries_not_restored. The
// catalogue records nothing finer about calendars, events and index databases: of them only the
// "calendars" and "xindex_db" directories are looked for. Adds the lines to findings (past a hundred
// missing letters, the rest in one line) and gives the number of findings, each missing letter one of
// them: past a hundred letters the number is larger than that of the lines added. Given up inside the letters
// once a termination has begun (throws std::runtime_error).
std::size_t check_user_against_catalogue(const boost::filesystem::path& data_tree,
                                         const restore_chain::CatalogueDirectory& catalogue,
                                         const std::string& email, const restore_planning::UserKinds& kinds,
                                         Findings& findings);

// The common address book's record in the catalogue ("common_address_book.txt") against the restored
// data tree: recorded as failed, a Warning as for a user's kind; backed up by some run, the "contacts"
// directory must be in the tree (an Error line). Single contacts are not recorded and not looked for; a
// catalogue without the record is not checked. Adds the lines and gives the number of findings.
std::size_t check_common_book_against_catalogue(const boost::filesystem::path& data_tree,
                                                const restore_chain::CatalogueDirectory& catalogue,
                                                Findings& findings);

// The archive paths of what a deployment walks that are not in the restore directory once the agent has
// run: each selected user's record and each selected letter of the user, in selection order; what the
// agent did not bring back. Whole directories are not looked at, since a backup need not hold every kind
// of data (the catalogue says which it holds). Nothing without selected users.
std::vector<std::string> entries_not_restored(const boost::filesystem::path& restore_directory,
                                              const vk_workmail::RestoreSelection& selection);

// Removes from the restored data tree what the parameters switch off (the common address book, and per
// user the profile, the personal address book, the calendars, the mailbox), so that the deployment never
// pushes it, whatever the agent fetched. Symbolic links are never followed: a link in place of the users
// directory or of a user directory, while something is switched off, throws, as does a failed removal.
void remove_switched_off_data(const boost::filesystem::path& data_tree,
                              const vk_workmail::RestoreParameters& parameters);

}  // namespace restore_checks
