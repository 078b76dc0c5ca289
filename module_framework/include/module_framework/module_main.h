#pragma once
// The main() of a module program, the same for every module:
//   int main(int argc, char** argv) { return run_module<MyModule>(argc, argv, options); }
// It sends the log of the run to the program's file in the log directory (Error lines also to standard
// error, Info lines also to standard output), makes the module from its options, reads the command line
// and runs the operation. The exit code is the run's, or module_exit::wrong_combination when the command
// line is refused.
#include "module_framework/ts_module_options.h"
#include "module_framework/ts_module_universal.h"

namespace module_main {

// The log destinations of a module run, named after the program (argv[0] without its directory).
void set_up_logging(int argc, char** argv);
// Reads the command line and runs the operation; the process's exit code.
int run(TsModuleUniversal& module, int argc, char** argv);

}  // namespace module_main

template <class Module>
int run_module(int argc, char** argv, const TsModuleOptions& options) {
  module_main::set_up_logging(argc, argv);
  Module module(options);
  return module_main::run(module, argc, argv);
}
