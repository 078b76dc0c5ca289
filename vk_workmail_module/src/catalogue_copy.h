#pragma once
// The reading of a run's catalogue copy in a restore directory (restore_chain/<n>/): its files, used only
// as regular files reached from its base without a link, and the records they hold. Internal to the
// module library.
#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "restore_tree.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/struct_archive.h"
#include "vk_workmail_module/restore_chain.h"

namespace catalogue_copy {

// Whether the catalogue holds an entry at `file` (relative to the copy; an entry of any type).
bool holds(const restore_chain::CatalogueDirectory& catalogue, const boost::filesystem::path& file);

// What one opening of a catalogue file gave: nothing there, its record, or an entry there that gave no
// record (no regular file of the copy's own, larger than any record, or not a record; a line says why).
enum class Reading { absent, read, unreadable };

// Reads the record of a catalogue file that is there, from the one opening that says whether it is.
template <class Record>
Reading read_record(const restore_chain::CatalogueDirectory& catalogue, const boost::filesystem::path& file,
                    Record& record) {
  using restore_tree::OwnEntry;
  const auto entry = OwnEntry::open(catalogue.base, catalogue.directory / file, OwnEntry::Type::file);
  if (!entry && restore_tree::is_missing(entry.status())) return Reading::absent;
  const std::string shown = quote((catalogue.path() / file).string());
  if (!entry) {
    TsLog(TsLogLvl::Error) << "The catalogue file " << shown << " is "
                           << restore_tree::what_stands(entry.status()) << ": it is not read" << std::endl;
    return Reading::unreadable;
  }
  // Refused here, the file is named by its path rather than by the descriptor that the reader is given.
  if (entry->size() > modules_common::struct_archive::max_file_bytes) {
    TsLog(TsLogLvl::Error) << "The catalogue file " << shown << " is larger than "
                           << modules_common::struct_archive::max_file_bytes << " bytes: it is not read"
                           << std::endl;
    return Reading::unreadable;
  }
  return modules_common::load_struct(entry->path(), record) ? Reading::read : Reading::unreadable;
}

// The line of a catalogue file that is there and cannot be read (load_struct has said why), after the
// signature text of the check; of the kind `kind`.
restore_chain::Finding unreadable_line(const char* signature,
                                       const restore_chain::CatalogueDirectory& catalogue,
                                       const boost::filesystem::path& file,
                                       const std::string& kind = std::string());

// The letters that the catalogue lists for the user: the letter list and the mailbox record (each run of
// a chain carries the letters of the earlier runs forward); `between` is called before each letter taken
// (it may throw to give the reading up). False when the letter list is there and cannot be read.
bool catalogued_letters(const restore_chain::CatalogueDirectory& catalogue, const std::string& email,
                        const vk_workmail::entities::User& record, std::set<std::string>& uidls,
                        const std::function<void()>& between);

// The e-mails of the status records of a catalogue ("users/<e-mail>.txt"), which are one path component
// each.
std::set<std::string> recorded_users(const restore_chain::CatalogueDirectory& catalogue);

// The names of the entries of `directory` that `keep` takes (given each entry), in name order; `shown`
// is the directory as the lines name it (`directory` may be the descriptor it was opened by). A listing
// that fails throws: what it would leave out is never taken as checked.
template <class Keep>
std::vector<std::string> listed_names(const boost::filesystem::path& directory,
                                      const boost::filesystem::path& shown, Keep keep) {
  std::vector<std::string> names;
  boost::system::error_code error;
  for (boost::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    if (keep(*it)) names.push_back(it->path().filename().string());
  }
  if (error) throw std::runtime_error("cannot list " + quote(shown.string()) + ": " + error.message());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace catalogue_copy
