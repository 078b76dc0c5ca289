// The configuration files: the module's own file and the common name-value file class, whose file
// must read back as it was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "ts_include/ts_config.h"

namespace {

// Every line of written, read back from path, is the line of original.
void check_read_back(const ts_config::ConfigFile& original, const std::string& path) {
  const ts_config::ConfigFile again(path);
  auto left = original.begin();
  auto right = again.begin();
  for (; left != original.end() && right != again.end(); ++left, ++right) {
    if ((*left)->to_string() != (*right)->to_string()) std::abort();
  }
  if (left != original.end() || right != again.end()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content = fuzz::text(data, size);
  const std::string etc = fuzz::root() + "/etc";

  fuzz::write_file(TsModuleVkWorkmail::config_file_path(), content);
  fuzz::Module module;
  module.load_module_config();

  const std::string path = etc + "/fuzz.conf";
  const std::string written = etc + "/fuzz.written.conf";
  fuzz::write_file(path, content);
  try {
    const ts_config::ConfigFile file(path);
    if (!file.write(written)) std::abort();
    check_read_back(file, written);
  } catch (const ts_config::WrongConfigException&) {
    std::abort();  // the file is there: it must read
  }
  return 0;
}
