#pragma once
// The context of one user below the operation's Context: the user's directory of the data tree and
// the user as the service listed it (or as read back from the data tree on restore).
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "proto/backup.pb.h"
#include "vk_workmail/context.h"

namespace vk_workmail {

class UserContext {
 public:
  // Empty user directory and empty user: a restore fills them later.
  explicit UserContext(std::shared_ptr<Context> context);
  UserContext(std::shared_ptr<Context> context, backupserver::User user);

  EOperation get_operation() const { return context->get_operation(); }
  std::shared_ptr<Context> get_context() const { return context; }

  const boost::filesystem::path& get_user_directory() const { return user_directory; }
  void set_user_directory(boost::filesystem::path path) { user_directory = std::move(path); }

  const backupserver::User& get_user() const { return user; }
  void set_user(backupserver::User value) { user = std::move(value); }

  const std::string& get_email() const { return user.email(); }
  std::int64_t get_end_ts() const { return context->get_end_ts(); }

 private:
  std::shared_ptr<Context> context;
  boost::filesystem::path user_directory;  // serializing path / "users" / the user's e-mail
  backupserver::User user;
};

}  // namespace vk_workmail
