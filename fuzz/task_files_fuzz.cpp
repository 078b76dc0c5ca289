// The encrypted task files: the input is the plaintext of the module specials and of the client-defined
// storages, encrypted as the client daemon does (counter mode: the same operation both ways).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "module_framework/task_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::root();
  static const std::string task = "fuzz";
  static const std::string secret = "fuzz-task-secret";
  static const std::string key = task_files::cipher_key(secret);
  const std::string plaintext = fuzz::text(data, size);
  fuzz::write_file(task_files::secret_path(task), secret + "\n");
  fuzz::write_file(task_files::specials_path(task), task_files::decrypt_specials(key, plaintext));
  fuzz::write_file(task_files::storages_path(task), task_files::decrypt_storages(key, plaintext));

  fuzz::Module module;
  module.options_.task_id = task;
  module.options_.operation = ModuleOperation::backup;
  module.load_specials("");
  module.load_client_defined_storages();
  return 0;
}
