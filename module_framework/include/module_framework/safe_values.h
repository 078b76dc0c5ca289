#pragma once
// Checks for values that come from outside the module (command line, module parameters, JSON lists)
// before they reach a shell command, a list file or a file name. They are the common library's checks.
#include "ts_include/ts_safe_values.h"

namespace modules_common {

using ts_safe::has_control_character;
using ts_safe::is_single_path_component;
using ts_safe::max_file_name_bytes;

}  // namespace modules_common
