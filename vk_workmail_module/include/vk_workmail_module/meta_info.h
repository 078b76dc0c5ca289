#pragma once
// The backup meta-information file "info.json": written into every backup's meta-information directory,
// read back from the reference snapshot of the next backup to decide whether the incremental chain
// continues; and the text form of an e-mail range.
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "vk_workmail/context.h"

// "(" + lower + "-" + upper + ")", "..." standing for a missing side; empty when both sides are empty.
std::string bounds_to_string(const std::string& lower, const std::string& upper);

// True unless the current range (lower, upper) lies inside the previous one.
bool is_outside_previous_bounds(const std::pair<std::string, std::string>& previous,
                                const std::pair<std::string, std::string>& current);

// Writes the context's domain, operation, time window, service address and e-mail range as one line of
// compact JSON. Throws on failure.
void write_meta_info_file(const std::shared_ptr<vk_workmail::Context>& context,
                          const boost::filesystem::path& file);

// Reads directory/file_name of the previous backup. An empty directory means a full backup and reads
// nothing. The chain continues (operation incremental, start time = previous end time) only when the
// previous backup was of the same domain on the same service and its e-mail range holds the current one;
// otherwise backup_type becomes full and "SET BACKUP TYPE TO FULL" is printed. Throws on an unusable file.
void read_previous_meta_info_file(const std::shared_ptr<vk_workmail::Context>& context,
                                  const boost::filesystem::path& directory, const std::string& file_name,
                                  unsigned int& backup_type);

// What a backup's "info.json" says of the backup: the restore directory records it for each run of a
// chain that it restores.
struct BackupFacts {
  std::string domain;
  std::string host;
  int operation = 0;  // vk_workmail::EOperation: full_backup or incremental_backup
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 0;
};
// The facts of directory/"info.json"; throws std::runtime_error naming the file when it is missing,
// not a regular file, not JSON or lacks a member.
BackupFacts read_backup_facts(const boost::filesystem::path& directory);
