// The archive paths of a restore and the entries of a restore directory.
#include "restore_tree.h"

#include <boost/filesystem/operations.hpp>
#include <stdexcept>

#include "ts_include/ts_quote.h"
#include "vk_workmail/file_names.h"
#include "vk_workmail_module/keys.h"

namespace restore_tree {

namespace {

namespace fs = boost::filesystem;
namespace names = vk_workmail::file_names;

fs::path archive_root() {
  return vk_workmail::keys::data_tree_name;
}

fs::path archive_user_directory(const std::string& email) {
  return names::user_directory(archive_root(), email);
}

}  // namespace

std::string archive_path(fs::path (*entry)(const fs::path& root)) {
  return entry(archive_root()).string();
}

std::string user_path(const std::string& email, const char* entry) {
  return (archive_user_directory(email) / entry).string();
}

std::string user_record_path(const std::string& email) {
  return names::user_record_file(archive_user_directory(email)).string();
}

std::string letter_path(const std::string& email, const std::string& letter) {
  return names::letter_file(names::letters_directory(archive_user_directory(email)), letter).string();
}

bool exists_as_entry(const fs::path& path) {
  boost::system::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

std::uintmax_t remove_entry(const fs::path& path, const std::string& what) {
  boost::system::error_code error;
  const std::uintmax_t removed = fs::remove_all(path, error);
  if (error)
    throw std::runtime_error("cannot remove " + what + quote(path.string()) + ": " + error.message());
  return removed;
}

}  // namespace restore_tree
