#pragma once
// Unpacking of reference-snapshot archives: a backup's meta-information directory packed with tar (and
// normally gzip) into "<archive>.snap". The archive is unpacked into "<stem>.snap_dir" in a base
// directory, and the regular files at its top (or, for an archive packed from the directory above, in
// its own "<stem>.snap_dir") are returned.
#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

// Unpacks snapshot into temp_dir / (stem of snapshot + ".snap_dir"), removing an earlier directory of
// that name first; pattern, when not empty, is a tar wildcard that limits the members. out_dir, when
// given, receives the unpack directory. Returns the unpacked files in tar's order. Throws
// std::invalid_argument for a missing snapshot or base directory (or a value that must not reach a
// shell command) and std::runtime_error when tar fails with and without decompression.
std::vector<boost::filesystem::path> unpack_snap(const boost::filesystem::path& snapshot,
                                                 const boost::filesystem::path& temp_dir,
                                                 const std::string& pattern,
                                                 boost::filesystem::path* out_dir = nullptr);

// Runs tar on archive into directory (both already escaped for the shell), first with gzip, then once
// without; returns the output of the run that succeeded, throws std::runtime_error when both fail.
std::string untar_snapshot(const std::string& archive, const std::string& directory, const std::string& mask);

// The one file of snapshot that matches mask; std::runtime_error when there is none, when it is
// missing on disk, or when there are several.
boost::filesystem::path find_single_snapshot_file(const boost::filesystem::path& snapshot,
                                                  const boost::filesystem::path& temp_dir,
                                                  const std::string& mask);

// find_single_snapshot_file with the mask "*TaskID*.meta".
boost::filesystem::path find_task_meta_file(const boost::filesystem::path& snapshot,
                                            const boost::filesystem::path& temp_dir);
