#pragma once
// Restore parameters of the module: read from the module parameters (option -e), logged, and checked
// against the deployment scenario before anything is fetched from the archive.
#include <boost/filesystem/path.hpp>
#include <string>

#include "vk_workmail/context.h"

class TsModuleVkWorkmail;

// The record from the module parameters; the defaults, with a Warning, when the reading fails.
vk_workmail::RestoreParameters get_restore_parameters(const TsModuleVkWorkmail& module);

// A present, non-empty parameter sets the flag: true for a yes-word, false for any other word.
void read_bool_parameter(const TsModuleVkWorkmail& module, const std::string& key, bool& flag);

// Info lines that show the record.
void print_restore_parameters(const vk_workmail::RestoreParameters& parameters);

// The rules of the chosen scenario; granular_list is the path of option -g, empty when not given. False,
// with an Error line, when the restore must not go on; throws when the granular list cannot be read.
bool are_restore_parameters_correct(const boost::filesystem::path& granular_list,
                                    const vk_workmail::RestoreParameters& parameters);
