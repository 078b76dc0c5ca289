// The removal of the data that the restore parameters switch off from the restored data tree, before
// the deployment's pushes; beside the removal of the tree's entries (restore_tree.h).
#include <boost/filesystem/operations.hpp>
#include <stdexcept>
#include <string>

#include "restore_tree.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail_module/restore_checks.h"
#include "vk_workmail_module/restore_planning.h"
#include "vk_workmail_module/user_data_kinds.h"

namespace restore_checks {

namespace {

namespace fs = boost::filesystem;
namespace names = vk_workmail::file_names;
using restore_planning::user_data_kinds;

// Removes one entry of the data tree (a link itself, never its target).
void remove_switched_off(const fs::path& path) {
  if (restore_tree::remove_entry(path, "the switched-off data ") > 0)
    TsLog(TsLogLvl::Debug) << "Switched off by the restore parameters, not deployed: " << path << std::endl;
}

// The status of path itself; a link is refused where the removal would have to look into it.
fs::file_status status_without_links(const fs::path& path) {
  boost::system::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && status.type() != fs::file_not_found) {
    throw std::runtime_error("cannot examine " + quote(path.string()) + ": " + error.message());
  }
  if (fs::is_symlink(status)) {
    throw std::runtime_error("the restored data holds a symbolic link: " + quote(path.string()));
  }
  return status;
}

}  // namespace

void remove_switched_off_data(const fs::path& data_tree, const vk_workmail::RestoreParameters& parameters) {
  const bool users_complete = restore_planning::every_user_kind_chosen(parameters);
  if (users_complete && parameters.restore_common_ab) return;
  if (!fs::is_directory(status_without_links(data_tree))) return;
  if (!parameters.restore_common_ab) remove_switched_off(names::contacts_directory(data_tree));
  if (users_complete) return;

  const fs::path users = names::users_directory(data_tree);
  if (!fs::is_directory(status_without_links(users))) return;
  for (const auto& entry : fs::directory_iterator(users)) {
    if (!fs::is_directory(status_without_links(entry.path()))) continue;
    for (const auto& kind : user_data_kinds) {
      if (parameters.*kind.chosen) continue;
      for (const char* name : kind.entries) remove_switched_off(entry.path() / name);
    }
  }
}

}  // namespace restore_checks
