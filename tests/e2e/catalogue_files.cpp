// The catalogue files that the restore runs write into a snapshot, with the module's own record format.
#include <boost/filesystem.hpp>
#include <list>
#include <stdexcept>
#include <string>
#include <utility>

#include "restore_runs.h"
#include "vk_workmail/email_records.h"
#include "vk_workmail/struct_archive.h"

namespace e2e_restore {

void add_listed_letters(const boost::filesystem::path& letter_list, const std::string& prefix,
                        std::size_t count) {
  std::list<::email::Message> letters;
  if (!modules_common::load_struct(letter_list.string(), letters))
    throw std::runtime_error("cannot read the letter list " + letter_list.string());
  for (std::size_t n = 0; n < count; ++n) {
    ::email::Message letter;
    letter.uidl = prefix + std::to_string(n);
    letter.folder_path = "INBOX";
    letters.push_back(std::move(letter));
  }
  if (!modules_common::save_struct(letter_list.string(), letters))
    throw std::runtime_error("cannot write the letter list " + letter_list.string());
}

}  // namespace e2e_restore
