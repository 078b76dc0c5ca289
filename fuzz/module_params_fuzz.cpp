// The module parameter string of option -e.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::root();
  fuzz::Module module;
  module.options_.module_params = fuzz::text(data, size);
  try {
    module.parce_param_string();
  } catch (const std::exception&) {
    // A number that does not convert: the command line reports it as an Error line.
  }
  std::string value;
  module.get_special_parameter("threads_number", value);
  get_threads_number_from_parameters(module);
  return 0;
}
