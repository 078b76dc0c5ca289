// The JSON helpers of the common functions and the framework: string maps, members by path, result
// objects, the client-defined storage records and names, masking of passwords, resource files.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "module_framework/client_defined_storage.h"
#include "module_framework/json_checks.h"
#include "module_framework/modules_common.h"
#include "ts_include/ts_conversions.h"

// Passes one input through each helper in turn and ignores nearly all results. No call sits in a
// try block, so an exception that leaves a helper ends the run as a fault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text(data, size);
  const std::string file = fuzz::root() + "/resource.json";

  voduvuva_common::parse_json_string_map(text);
  voduvuva_common::get_json_value_by_path(text, {"method", "cloud"});

  boost::json::value value;
  // Members are looked up only after a successful parse; the two lookups differ in the last
  // argument, so both settings run.
  if (modules_common::parse_result_string(text, value, true) == modules_common::json_ok) {
    std::string member;
    modules_common::parse_string_value(value, "ID", member, false);
    modules_common::parse_string_value(value, "password", member, true);
  }
  json_checks::parse_object("fuzz", text, value);
  modules_common::hide_password_in_json(text);
  std::string inner;
  modules_common::extract_in_parentheses(text, inner);

  ClientDefinedStorageInfo info;
  ClientDefinedStorageInfo::splitClientDefinedStorageRecord(text, info);
  // Works on the same record as the split above, so it starts from whatever that call left there.
  ClientDefinedStorageInfo::parseStorageName(text, info);
  std::vector<std::pair<int, std::string>> storages;
  ClientDefinedStorageInfo::parseJsonOfClientDefinedStorage(text, storages);

  // The last two helpers take a path, so the input must be on disk first.
  fuzz::write_file(file, text);
  // A copy, so that file still names the written file for the second read.
  std::string resource = file;
  modules_common::get_resource_id_from_json_file(resource);
  modules_common::read_json_string_value(file, "ID");
  return 0;
}
