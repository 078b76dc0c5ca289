/*
 * Hands the tests a concrete TsModuleUniversal that they can steer and watch. A test sets a result
 * field, lets the framework run, and then reads the recorded names to learn which hooks ran and in
 * what order. The default answers are true or 0, so a test changes just the answer it is about.
 * The parameter-parsed hook differs: it is counted apart from the recorded names and goes on into
 * the base class. The using-declarations make base members public, so a test can seed state before
 * a run and check it afterwards.
 */
#pragma once
// A module for the framework's tests: every pure hook has a trivial body that records its call, and
// the framework's members are reachable from the tests.
#include <iostream>
#include <string>
#include <vector>

#include "module_framework/ts_module_universal.h"

// Nothing here empties the recorded names or the counter, so an exact comparison needs a new
// module or a cleared vector for each scenario.
class TestModule : public TsModuleUniversal {
 public:
  // The default argument lets a test declare a module without options; explicit keeps bare options
  // from turning into a module unnoticed.
  explicit TestModule(const TsModuleOptions& options = TsModuleOptions()) : TsModuleUniversal(options) {}

  // What the hooks answer; the tests change them.
  bool prepare_result = true;
  bool release_result = true;
  bool config_result = true;
  int check_client_result = 0;
  bool resource_exists_result = true;
  bool before_restore_result = true;
  bool after_restore_result = true;
  bool before_deployment_result = true;
  bool deployment_result = true;
  std::string version_text = "1.0.0-test";
  // print_module_usage adds the line break, so the text itself carries none.
  std::string module_usage_line = "       -e test_parameter:value (test module parameter)";
  int after_param_string_parsed_calls = 0;
  // The names of the hooks called, in call order.
  std::vector<std::string> calls;

  bool prepare_resource_before_backup(const bool& replica) override {
    // The argument becomes part of the recorded name, so one string shows both the call and the
    // replica value passed.
    calls.push_back(replica ? "prepare_resource_before_backup(true)"
                            : "prepare_resource_before_backup(false)");
    return prepare_result;
  }
  bool release_resource_after_backup() override {
    calls.push_back("release_resource_after_backup");
    return release_result;
  }
  bool load_module_config() override {
    calls.push_back("load_module_config");
    return config_result;
  }
  void print_module_usage() override {
    calls.push_back("print_module_usage");
    std::cout << module_usage_line << std::endl;
  }
  // The argument is not recorded: the entry reads the same for true and false, unlike the one for
  // deployment.
  int check_client(const bool&) override {
    calls.push_back("check_client");
    return check_client_result;
  }
  std::string module_version() override {
    calls.push_back("module_version");
    return version_text;
  }
  // This hook and the two listing hooks after it have no result field and answer 0 whatever the
  // test sets.
  int print_list_headers() override {
    calls.push_back("print_list_headers");
    return 0;
  }
  int list_all_resources() override {
    calls.push_back("list_all_resources");
    return 0;
  }
  int list_all_resources_with_headers() override {
    calls.push_back("list_all_resources_with_headers");
    return 0;
  }
  bool resource_exists() override {
    calls.push_back("resource_exists");
    return resource_exists_result;
  }
  bool before_restore() override {
    calls.push_back("before_restore");
    return before_restore_result;
  }
  bool after_restore() override {
    calls.push_back("after_restore");
    return after_restore_result;
  }
  bool before_deployment() override {
    calls.push_back("before_deployment");
    return before_deployment_result;
  }
  bool deployment(const bool& replica) override {
    calls.push_back(replica ? "deployment(true)" : "deployment(false)");
    return deployment_result;
  }
  void show_backup_options() override { calls.push_back("show_backup_options"); }
  void remove_archived_resource() override { calls.push_back("remove_archived_resource"); }
  void after_param_string_parsed() override {
    ++after_param_string_parsed_calls;
    // The count goes up first, so a call is counted even if the base version throws. Without this
    // line the base class's own handling would be skipped.
    TsModuleUniversal::after_param_string_parsed();
  }

  // The framework's members, for the tests.
  using TsModuleUniversal::agent_setting_names;
  using TsModuleUniversal::agent_settings;
  using TsModuleUniversal::block_size;
  using TsModuleUniversal::client_defined_storage;
  using TsModuleUniversal::client_defined_storages;
  using TsModuleUniversal::cloud_info;
  using TsModuleUniversal::defect_flag;
  using TsModuleUniversal::differential_by_module;
  using TsModuleUniversal::file_list;
  using TsModuleUniversal::hash_algorithm;
  using TsModuleUniversal::hash_length;
  using TsModuleUniversal::ignore_errors_snapshot;
  using TsModuleUniversal::incremental_by_module;
  using TsModuleUniversal::ipv;
  using TsModuleUniversal::last;
  using TsModuleUniversal::module_specials;
  using TsModuleUniversal::net_interface;
  using TsModuleUniversal::numeric_owner;
  using TsModuleUniversal::options_;
  using TsModuleUniversal::os_snapshots;
  using TsModuleUniversal::paused;
  using TsModuleUniversal::reference_snapshot_directory;
  using TsModuleUniversal::remove_tmp_directory;
  using TsModuleUniversal::resource_locker;
  using TsModuleUniversal::signal_guard;
  using TsModuleUniversal::snapshot_size;
  using TsModuleUniversal::special_files;
  using TsModuleUniversal::special_parameters;
  using TsModuleUniversal::specials_text;
  using TsModuleUniversal::tmp_catalog;
  using TsModuleUniversal::transfer_buffer_size;
  using TsModuleUniversal::tsfd_exit_status;
  using TsModuleUniversal::tsfd_pid;
  using TsModuleUniversal::without_deployment_restore;
};
