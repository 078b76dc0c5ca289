// e2e_test_module: a backup module with trivial hooks for the end-to-end tests of the framework. Its
// resource is a data tree of a few files that it writes into the temporary operation directory and
// registers in the agent's list file; the framework does all the rest against the stand-in agent.
//
// Knobs (environment):
//   E2E_MODULE_CALLS=<file>   each hook appends its name as one line
//   E2E_MODULE_FAIL=<names>   comma-separated hook names that answer false
//   E2E_MODULE_THROW=<name>   the hook of that name throws std::runtime_error
// Module parameter (-e): batches:<n> backs the tree up in n batches, the further ones appended in the
// release hook.
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "e2e_data.h"
#include "module_framework/module_main.h"
#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"

namespace fs = boost::filesystem;

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool listed(const std::string& list, const std::string& name) {
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ','))
    if (item == name) return true;
  return false;
}

class E2eModule : public TsModuleUniversal {
 public:
  explicit E2eModule(const TsModuleOptions& options) : TsModuleUniversal(options) {}

  bool prepare_resource_before_backup(const bool& replica) override {
    if (!hook(replica ? "prepare_resource_before_backup(true)" : "prepare_resource_before_backup(false)"))
      return false;
    std::string batches;
    if (get_special_parameter("batches", batches)) batch_count_ = std::stoi(batches);
    data_tree_ = options_.tmp_operation_directory + "/" + options_.archive_name + ".data";
    if (!write_batch(1)) return false;
    special_files[data_tree_] = e2e_data::archive_entry;
    options_.resource_list_file =
        options_.tmp_operation_directory + "/" + options_.archive_name + ".tsfd.list";
    return add_to_tsfd_list_file(options_.resource_list_file, special_files, false);
  }

  bool release_resource_after_backup() override {
    bool ok = hook("release_resource_after_backup");
    for (int batch = 2; ok && batch <= batch_count_ && !data_tree_.empty(); ++batch) {
      ok = write_batch(batch) && append_some_special();
    }
    boost::system::error_code error;
    if (!options_.resource_list_file.empty()) fs::remove(options_.resource_list_file, error);
    if (!data_tree_.empty()) fs::remove_all(data_tree_, error);
    return ok;
  }

  bool load_module_config() override { return hook("load_module_config"); }
  void print_module_usage() override { std::cout << "       (end-to-end test module)" << std::endl; }
  int check_client(const bool&) override { return hook("check_client") ? 0 : 1; }
  std::string module_version() override { return "1.0.0-e2e"; }
  int print_list_headers() override { return hook("print_list_headers") ? 0 : 1; }
  int list_all_resources() override { return hook("list_all_resources") ? 0 : 1; }
  int list_all_resources_with_headers() override { return hook("list_all_resources_with_headers") ? 0 : 1; }
  bool resource_exists() override { return hook("resource_exists"); }
  bool before_restore() override { return hook("before_restore"); }
  bool after_restore() override { return hook("after_restore"); }
  bool before_deployment() override { return hook("before_deployment"); }
  bool deployment(const bool& replica) override {
    return hook(replica ? "deployment(true)" : "deployment(false)");
  }
  void show_backup_options() override { hook("show_backup_options"); }
  void remove_archived_resource() override { hook("remove_archived_resource"); }

 private:
  // Records the call and answers as the knobs say.
  bool hook(const std::string& name) {
    const std::string calls = environment("E2E_MODULE_CALLS");
    if (!calls.empty()) std::ofstream(calls, std::ios::app) << name << "\n";
    if (environment("E2E_MODULE_THROW") == name) throw std::runtime_error(name + " failed on purpose");
    return !listed(environment("E2E_MODULE_FAIL"), name);
  }

  bool write_batch(int batch) {
    boost::system::error_code error;
    fs::remove_all(data_tree_, error);
    for (const auto& [relative, content] : e2e_data::batch_files(batch)) {
      const fs::path file = fs::path(data_tree_) / relative;
      fs::create_directories(file.parent_path());
      std::ofstream out(file.string(), std::ios::binary);
      out << content;
      if (!out) {
        TsLog(TsLogLvl::Error) << "e2e module: can't write " << file.string() << std::endl;
        return false;
      }
    }
    return true;
  }

  std::string data_tree_;
  int batch_count_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  TsModuleOptions options;
  options.supports_incremental = true;
  options.supports_deduplication = true;
  options.supports_autonomous = true;
  options.one_source_at_a_time = true;
  options.restriction_list_file = ts_paths::etc_dir() + "/voduvuva_restriction.list.e2e";
  return run_module<E2eModule>(argc, argv, options);
}
