// The command line of a module run: the input's lines are the words after the program name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::root();
  std::vector<std::string> words = {"vu_zoreri_ro_zorazede"};
  std::string word;
  for (char c : fuzz::text(data, size)) {
    if (c == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  std::vector<char*> argv;
  for (auto& each : words) argv.push_back(each.data());
  argv.push_back(nullptr);
  fuzz::Module module;
  module.parse_module_options(static_cast<int>(words.size()), argv.data(), module.options_);
  return 0;
}
