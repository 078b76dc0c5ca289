// The stored catalogue: a user's status record as the next incremental backup reads it back and writes
// it again, and the users file of a restore.
#include <boost/filesystem.hpp>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "vk_workmail/catalogue.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/struct_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content = fuzz::text(data, size);
  const boost::filesystem::path previous = fuzz::root() + "/previous";
  const boost::filesystem::path current = fuzz::root() + "/current";
  static const bool made = vk_workmail::create_meta_info_subdirectories(previous);
  if (!made) std::abort();
  boost::system::error_code ignored;
  boost::filesystem::remove_all(current, ignored);
  if (!vk_workmail::create_meta_info_subdirectories(current)) std::abort();

  fuzz::write_file((previous / "users" / "user@example.txt").string(), content);
  vk_workmail::entities::User user;
  user.email = "user@example";
  user.profile.state = vk_workmail::entities::skip;
  vk_workmail::load_user_info(user, previous);
  vk_workmail::save_user_info(user, current);

  const std::string users_file = (previous / "users.txt").string();
  fuzz::write_file(users_file, content);
  std::set<email::User> users;
  modules_common::load_struct(users_file, users);
  return 0;
}
