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
#include <utility>
#include <vector>

#include "restore_tree.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail/entities.h"
#include "vk_workmail/struct_archive.h"
#include "vk_workmail_module/restore_chain.h"

namespace catalogue_copy {

// Whether the catalogue holds an entry at `file` (relative to the copy; an entry of any type).
bool holds(const restore_chain::CatalogueDirectory& catalogue, const boost::filesystem::path& file);

// What one opening of a catalogue file gave: nothing there, its record, or an entry there that gave no
// record, with why (the reading logs nothing: unreadable_line says it).
class Reading {
 public:
  static Reading absent() { return Reading(State::absent, std::string()); }
  static Reading read() { return Reading(State::read, std::string()); }
  static Reading unreadable(std::string why) { return Reading(State::unreadable, std::move(why)); }

  bool is_absent() const { return state_ == State::absent; }
  bool is_read() const { return state_ == State::read; }
  bool is_unreadable() const { return state_ == State::unreadable; }
  // Of an unreadable file, what it is as the line says it after "is": what stands there instead of a
  // regular file of the copy's own (restore_tree::what_stands), "larger than <n> bytes", or "a file that
  // gives no record (<why>)"; empty otherwise.
  const std::string& why() const { return why_; }

 private:
  enum class State { absent, read, unreadable };
  Reading(State state, std::string why) : state_(state), why_(std::move(why)) {}

  State state_;
  std::string why_;
};

// Reads the record of a catalogue file that is there, from the one opening that says whether it is.
template <class Record>
Reading read_record(const restore_chain::CatalogueDirectory& catalogue, const boost::filesystem::path& file,
                    Record& record) {
  using restore_tree::OwnEntry;
  const auto entry = OwnEntry::open(catalogue.base, catalogue.directory / file, OwnEntry::Type::file);
  if (!entry && ts_status::is_not_found(entry.status())) return Reading::absent();
  if (!entry) return Reading::unreadable(restore_tree::what_stands(entry.status()));
  // Refused here, the file is named by its path rather than by the descriptor that the reader is given.
  if (entry->size() > modules_common::struct_archive::max_file_bytes) {
    return Reading::unreadable("larger than " +
                               std::to_string(modules_common::struct_archive::max_file_bytes) + " bytes");
  }
  const ts_status::Status loaded = modules_common::read_struct(entry->path(), record);
  if (!loaded) return Reading::unreadable("a file that gives no record (" + loaded.reason() + ")");
  return Reading::read();
}

// The one line of a catalogue file that is there and cannot be read (`reading`), after the signature
// text of the check: why, and that what it records is not checked; of the kind `kind`.
restore_chain::Finding unreadable_line(const char* signature,
                                       const restore_chain::CatalogueDirectory& catalogue,
                                       const boost::filesystem::path& file, const Reading& reading,
                                       const std::string& kind = std::string());

// The letters that the catalogue lists for the user: the letter list and the mailbox record (each run of
// a chain carries the letters of the earlier runs forward); `between` is called before each letter taken
// (it may throw to give the reading up). Gives the reading of the letter list.
Reading catalogued_letters(const restore_chain::CatalogueDirectory& catalogue, const std::string& email,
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
