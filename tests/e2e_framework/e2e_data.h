#pragma once
// The data tree of the end-to-end test module: a few files of every kind (text, every byte value, an
// empty file, a name with a blank, a nested directory), the same on every call. Batch 1 is the tree
// of the first agent run; each further batch adds files of its own under "batch<n>".
#include <map>
#include <string>

namespace e2e_data {

// The name under which the module's data tree is stored in the archive.
inline constexpr const char* archive_entry = "e2e_data";

// Relative path -> content of the files of one batch.
inline std::map<std::string, std::string> batch_files(int batch) {
  std::map<std::string, std::string> files;
  if (batch == 1) {
    files["a.txt"] = "first file\nsecond line\n";
    std::string bytes;
    for (int round = 0; round < 3; ++round)
      for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    files["dir/every byte.bin"] = bytes;
    files["dir/sub/empty"] = "";
    files["dir/sub/deep.txt"] = std::string(10000, 'x') + "end";
  } else {
    files["batch" + std::to_string(batch) + "/c.txt"] = "batch " + std::to_string(batch) + "\n";
  }
  return files;
}

// Every file that a backup of batches 1 to batches holds.
inline std::map<std::string, std::string> all_files(int batches) {
  std::map<std::string, std::string> files;
  for (int batch = 1; batch <= batches; ++batch) {
    for (auto& entry : batch_files(batch)) files.insert(entry);
  }
  return files;
}

}  // namespace e2e_data
