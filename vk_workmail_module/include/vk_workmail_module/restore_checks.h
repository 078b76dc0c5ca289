#pragma once
// What the deployment of a restore sets the restored data against before it pushes anything: what was
// asked for (the users and letters of the selection) and what the catalogues of the backups record as
// backed up; and the removal of the kinds of data that the restore parameters switch off. Every finding
// gets its line here and leaves the restore incomplete (the caller raises the defect flag).
#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "vk_workmail/context.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail_module/restore_chain.h"

namespace restore_checks {

// The entry point of the deployment: the restored data below restore_directory against what the
// deployment of the chain walks (entries_not_restored, with an Error line each), each of its users
// against the catalogue of the last run that fetched it (check_against_catalogue), and, when this run's
// plan fetches the common address book, the book against this run's catalogue meta_dir. Gives the number
// of findings.
std::size_t check_deployment(const boost::filesystem::path& restore_directory,
                             const restore_chain::Chain& chain, const restore_chain::Deployment& deployment,
                             const boost::filesystem::path& meta_dir,
                             const vk_workmail::RestoreParameters& parameters);

// Sets the restored data tree `data_tree` against the catalogue in meta_dir for one user (`email`, one
// path component) and each kind of data the restore pushes. A user without a status record failed at
// backup (Warning). A kind that the record calls failed gets a Warning: after a first failure there is
// nothing to restore; after an earlier success the earlier archives of the chain hold it, but its changes
// since may be missing. A kind backed up by some run of the chain (recorded as a success, or as failed
// after a success) must have its entries in the tree, and every letter that the catalogue lists for the
// user (the letter list of "messages" and the mailbox record) must be a file of the user's "letters"
// directory: each one that is not gets an Error line. A user whose user record was not restored is left to
// entries_not_restored. The catalogue records nothing finer about calendars, events and index databases:
// of them only the "calendars" and "xindex_db" directories are looked for. Gives the number of findings:
// each leaves the restore incomplete.
std::size_t check_user_against_catalogue(const boost::filesystem::path& data_tree,
                                         const boost::filesystem::path& meta_dir, const std::string& email,
                                         const vk_workmail::RestoreParameters& parameters);

// check_user_against_catalogue for each deployed user of the backup's users list, all against meta_dir;
// nothing for a restore of chosen letters (entries_not_restored looks for each).
std::size_t check_against_catalogue(const boost::filesystem::path& data_tree,
                                    const boost::filesystem::path& meta_dir,
                                    const std::set<email::User>& backup_users,
                                    const vk_workmail::RestoreSelection& selection,
                                    const vk_workmail::RestoreParameters& parameters);

// The common address book's record in the catalogue ("common_address_book.txt") against the restored
// data tree: recorded as failed, a Warning as for a user's kind; backed up by some run, the "contacts"
// directory must be in the tree (an Error line). Single contacts are not recorded and not looked for; a
// catalogue without the record is not checked. Gives the number of findings.
std::size_t check_common_book_against_catalogue(const boost::filesystem::path& data_tree,
                                                const boost::filesystem::path& meta_dir);

// The archive paths of what a deployment walks that are not in the restore directory once the agent has
// run: each selected user's record and each selected letter of the user, in selection order; what the
// agent did not bring back. Whole directories are not looked at, since a backup need not hold every kind
// of data (check_against_catalogue says which it holds). Nothing without selected users.
std::vector<std::string> entries_not_restored(const boost::filesystem::path& restore_directory,
                                              const vk_workmail::RestoreSelection& selection);

// Removes from the restored data tree what the parameters switch off (the common address book, and per
// user the profile, the personal address book, the calendars, the mailbox), so that the deployment never
// pushes it, whatever the agent fetched. Symbolic links are never followed: a link in place of the users
// directory or of a user directory, while something is switched off, throws, as does a failed removal.
void remove_switched_off_data(const boost::filesystem::path& data_tree,
                              const vk_workmail::RestoreParameters& parameters);

}  // namespace restore_checks
