#pragma once
// Catalogue records that a granular restore reads: the users of the domain, the folders of a user with
// their full paths, and the letters of a user with the path of their folder.
#include <boost/serialization/list.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <set>
#include <string>
#include <vector>

namespace email {

struct User {
  std::string email;
  std::vector<std::string> extra_values;  // always stored empty

  bool operator<(const User& other) const { return email < other.email; }

  template <class Archive>
  void serialize(Archive& archive, const unsigned int /*version*/) {
    archive& email;
    archive& extra_values;
  }
};

struct Folder {
  std::string name;                       // the folder's own name
  std::string full_path;                  // names from the top-level folder down, joined with "/"
  std::vector<std::string> extra_values;  // always stored empty

  // A set of folders keeps one folder per full path.
  bool operator<(const Folder& other) const { return full_path < other.full_path; }

  template <class Archive>
  void serialize(Archive& archive, const unsigned int /*version*/) {
    archive& name;
    archive& full_path;
    archive& extra_values;
  }
};

struct Message {
  std::string uidl;
  std::string folder_path;  // full path of the letter's folder, or "failed_folder"
  std::string text2;
  std::string text3;
  std::string text4;
  std::string text5;
  std::string text6;
  std::string text7;
  std::string text8;

  template <class Archive>
  void serialize(Archive& archive, const unsigned int /*version*/) {
    archive& uidl;
    archive& folder_path;
    archive& text2;
    archive& text3;
    archive& text4;
    archive& text5;
    archive& text6;
    archive& text7;
    archive& text8;
  }
};

}  // namespace email
