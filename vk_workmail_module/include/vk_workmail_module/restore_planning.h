#pragma once
// Restore planning: the archive paths that the transfer agent fetches for a restore, built from the
// backup's users list ("users.txt" of the reference snapshot directory) or from a granular recovery
// list (option -g). What the deployment then checks and removes is restore_checks.h.
//
// Archive paths are relative to the archive and begin with "vk_workmail", the name under which a backup
// stores its data tree; their components are joined with "/". E-mails and letter names become path
// components: each must be exactly one file name, and a list that holds another is refused.
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vk_workmail/context.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail_module/user_data_kinds.h"

namespace restore_planning {

// The agent's restore list, written into the reference snapshot directory.
inline constexpr const char* restore_list_file_name = "granular_list.tsfdlist";
// The largest granular recovery list that is read.
inline constexpr std::size_t max_granular_list_bytes = 64 * 1024 * 1024;

// The granular recovery list as a property tree (members in file order, repeated names kept). The file
// is opened without waiting (a FIFO never blocks), must be a regular file of at most
// max_granular_list_bytes and is parsed here and nowhere else. Every failure logs an Error line that
// begins with signature and throws std::runtime_error; a text that is not JSON throws the reader's error.
boost::property_tree::ptree read_granular_list(const boost::filesystem::path& file, const char* signature);

// The "type" member of the list's "info"; throws when either is missing.
std::string list_type(const boost::property_tree::ptree& tree);

// "users.txt" of the reference snapshot directory meta_dir: every user that the backup queued, also
// one whose backup failed. Nothing when it is not there or cannot be read (load_struct logs why).
std::optional<std::set<email::User>> read_users_list(const boost::filesystem::path& meta_dir);

// What a restore run fetches and deploys, in one value: the agent's restore list is written from it and
// the deployment takes its selection from it, so that the two cannot drift apart.
struct RestorePlan {
  // Where the common address book's entry goes in the list: not at all, before the users (a restore
  // without a granular recovery list) or after them (one from a users list).
  enum class CommonBook { none, before_users, after_users };
  CommonBook common_book = CommonBook::none;
  // The users tree is fetched whole (one entry) instead of user by user.
  bool whole_users = false;
  // The users fetched and walked, each once, in list order; every e-mail is one path component. Unset:
  // every user directory of the tree (a whole users tree without a users list).
  std::optional<std::vector<std::string>> users;
  // The kinds of the users' data fetched (not listed for chosen letters).
  UserKinds kinds;
  // Set for a list of chosen letters: of the users' mailboxes only these letter files, in list order.
  std::optional<std::vector<std::string>> letters;
};

// The plan without a granular recovery list, and from one; what get_file_list_full and
// get_file_list_granular below describe, which write the agent's list of these plans.
RestorePlan plan_without_list(const boost::filesystem::path& meta_dir,
                              const vk_workmail::RestoreParameters& parameters,
                              std::size_t* skipped_users = nullptr);
RestorePlan plan_from_list(const boost::filesystem::path& granular_list,
                           const boost::filesystem::path& meta_dir,
                           const vk_workmail::RestoreParameters& parameters);

// The agent's restore list of a plan: the domain entry first, then the entries of the plan.
std::list<std::string> archive_paths(const RestorePlan& plan);

// What the deployment walks for a plan: its users, and its chosen letters.
vk_workmail::RestoreSelection selection_of(const RestorePlan& plan);

}  // namespace restore_planning

// Archive paths without a granular recovery list. meta_dir is the reference snapshot directory; throws
// when it is empty. The users are those of "users.txt" (for the whole users tree too, so that the
// deployment walks them); without it, every user directory, with a Warning. A user of "users.txt" whose
// e-mail cannot be one path component (the backup refused it and holds nothing of it) is left out with an
// Error line and counted in *skipped_users.
std::list<std::string> get_file_list_full(const boost::filesystem::path& meta_dir,
                                          const vk_workmail::RestoreParameters& parameters,
                                          std::size_t* skipped_users = nullptr);

// Archive paths from the granular recovery list; throws when the list cannot be read, is of the wrong
// type, misses a member or names an entry that cannot be one path component.
std::list<std::string> get_file_list_granular(const boost::filesystem::path& granular_list,
                                              const boost::filesystem::path& meta_dir,
                                              const vk_workmail::RestoreParameters& parameters);

// The users of a list of the type "list_of_email_users" (one "user" member per user) and the letters of
// one of the type "list_of_mailbox_messages" (one member per letter, named after the letter's file)
// taken into the plan.
void add_users_for_granular_restore(restore_planning::RestorePlan& plan,
                                    const boost::property_tree::ptree& tree,
                                    const vk_workmail::RestoreParameters& parameters);
void add_letters_for_granular_restore(restore_planning::RestorePlan& plan,
                                      const boost::property_tree::ptree& tree,
                                      const vk_workmail::RestoreParameters& parameters);
