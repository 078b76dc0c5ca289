// The JSON files that reach the module from outside, through their one reader: the resource lists of
// -B and -E and the granular recovery list of -g.
#include <boost/property_tree/json_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz_support.h"
#include "module_framework/json_files.h"
#include "vk_workmail/context.h"
#include "vk_workmail_module/restore_parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text(data, size);
  const std::string file = fuzz::root() + "/list.json";
  fuzz::write_file(file, text);

  ResourceList list;
  list.parse_json_file(file);

  vk_workmail::RestoreParameters parameters;
  for (auto scenario : {vk_workmail::full_replacement, vk_workmail::mailbox_extension_specified_folder}) {
    parameters.scenario = scenario;
    parameters.catalog_for_letters = scenario == vk_workmail::full_replacement ? "" : "Inbox";
    try {
      are_restore_parameters_correct(file, parameters);
    } catch (const std::exception&) {
      // A list without its type or not JSON at all: the restore hook reports it.
    }
  }
  boost::property_tree::ptree tree;
  try {
    modules_common::read_json_text(text, "list.json", tree);
  } catch (const boost::property_tree::json_parser_error&) {
  }
  return 0;
}
