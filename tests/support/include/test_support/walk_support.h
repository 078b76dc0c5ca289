#pragma once
// What the tests of the domain walk, of the backup hooks and of the backup runs look at: a generated
// domain of the stand-in, its users' e-mails, directory listings and the users the service was asked
// about.
#include <boost/filesystem.hpp>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "fake_workmail/server.h"

namespace test_support {

// The domain "d.test" with users of two letters each, one calendar with two events for two users of
// three, and contacts in the common book.
inline fake_workmail::State generated_domain(unsigned users, unsigned contacts) {
  fake_workmail::GenerateSpec spec;
  spec.domain = "d.test";
  spec.users = users;
  spec.letters = 2;
  spec.letter_size = 64;
  spec.calendars = 1;
  spec.events = 2;
  spec.contacts = contacts;
  return fake_workmail::generate_state(spec);
}

// The e-mail of generated user n.
inline std::string generated_email(unsigned n) {
  std::string number = std::to_string(n);
  return "user" + std::string(number.size() < 4 ? 4 - number.size() : 0, '0') + number + "@d.test";
}

inline std::set<std::string> generated_emails(std::initializer_list<unsigned> numbers) {
  std::set<std::string> result;
  for (unsigned n : numbers) result.insert(generated_email(n));
  return result;
}

// The names in a directory; none when it is not one.
inline std::set<std::string> entries_of(const boost::filesystem::path& directory) {
  std::set<std::string> names;
  if (!boost::filesystem::is_directory(directory)) return names;
  for (const auto& entry : boost::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

// The users that the requests of `method` were about, in the order the service answered them.
inline std::vector<std::string> users_of(const fake_workmail::Server& server, const std::string& method) {
  std::vector<std::string> users;
  for (const auto& entry : server.request_log(method)) users.push_back(entry.user);
  return users;
}

}  // namespace test_support
