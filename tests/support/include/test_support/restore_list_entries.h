#pragma once
// The archive paths that a restore of the WorkMail module asks the agent for, as the tests of the
// restore list expect them.
#include <initializer_list>
#include <string>
#include <vector>

namespace restore_entries {

using Lines = std::vector<std::string>;

// The archive paths of one user in a restore list: the record, then P profile, A personal book,
// C calendars, M mailbox.
inline Lines user_entries(const std::string& email, const std::string& kinds) {
  const std::string base = "vk_workmail/users/" + email + "/";
  Lines lines{base + "UserInfo.bin"};
  if (kinds.find('P') != std::string::npos) lines.push_back(base + "Profile.bin");
  if (kinds.find('A') != std::string::npos) lines.push_back(base + "Book.bin");
  if (kinds.find('C') != std::string::npos) lines.push_back(base + "calendars");
  if (kinds.find('M') != std::string::npos) {
    lines.push_back(base + "letters");
    lines.push_back(base + "xindex_db");
  }
  return lines;
}

inline Lines joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline const Lines domain_entry{"vk_workmail/domain"};
inline const Lines contacts_entry{"vk_workmail/contacts"};
inline const Lines users_entry{"vk_workmail/users"};

}  // namespace restore_entries
