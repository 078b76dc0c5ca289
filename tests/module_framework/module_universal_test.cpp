// The base class's defaults: the options record, the operation codes, the agent setting names, the
// base hooks and the known compression types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_module.h"

namespace {

// Pins the values a module sees for options that nobody set. A changed default shows up here
// before it changes how modules behave.
TEST(ModuleOptions, DefaultRecord) {
  const TsModuleOptions options;
  // Zero is the same value as ModuleOperation::none, so a fresh record asks for no operation.
  EXPECT_EQ(options.operation, 0);
  EXPECT_EQ(options.backup_type, 1);
  EXPECT_EQ(options.compress_type, 1);
  EXPECT_EQ(options.parallelism, 1u);
  EXPECT_EQ(options.memory_threshold, 0u);
  // Zero is also the value the parameter parser falls back to for an unknown changing_files word.
  EXPECT_EQ(options.changing_files, 0);
  // This default is a word and not an empty string, which is why it is checked apart from the text
  // options below.
  EXPECT_EQ(options.crypto_algorithm, "nocrypt");
  EXPECT_EQ(options.remote_user, "root");
  EXPECT_TRUE(options.resource_list.empty());
  // The flags are copied into a list and checked in one loop. A failure does not say which flag
  // was set, and a new flag is covered only once it is added here.
  for (bool flag :
       {options.local_restrictions, options.archiving, options.dgst, options.autonomous,
        options.supports_incremental, options.supports_differential, options.supports_deduplication,
        options.supports_archiving, options.supports_autonomous, options.one_source_at_a_time,
        options.set_to_numeric, options.need_esign, options.base_backup})
    EXPECT_FALSE(flag);
  // Pointers avoid copying the strings. As with the flags, a new text option has to be added to
  // this list by hand to be checked.
  for (const std::string* text : {&options.module_name,
                                  &options.resource,
                                  &options.resource_list_file,
                                  &options.tmp_operation_directory,
                                  &options.archive_name,
                                  &options.reference_snapshot,
                                  &options.archive_to_patch,
                                  &options.module_params,
                                  &options.key_file,
                                  &options.destination_directory,
                                  &options.media_server,
                                  &options.task_id,
                                  &options.record_id,
                                  &options.meta_file,
                                  &options.reference_meta_file,
                                  &options.restriction_list_file,
                                  &options.granular_list,
                                  &options.granular_entities,
                                  &options.client_defined_storage_json,
                                  &options.remote_backup_host,
                                  &options.configs_list,
                                  &options.sign_hash,
                                  &options.esign,
                                  &options.part_filename,
                                  &options.secret_ids,
                                  &options.restore_parameters})
    EXPECT_TRUE(text->empty());
}

// The names are deliberately out of alphabetical order, so a container that sorted them, or a copy
// that reordered them, would fail the comparison.
TEST(ModuleOptions, CopyKeepsTheResourceListInOrder) {
  TsModuleOptions options;
  options.resource_list.resources = {"c.example", "a.example", "b.example"};
  options.supports_incremental = true;
  options.restriction_list_file = "/etc/list";
  const TsModuleOptions copy(options);
  EXPECT_EQ(copy.resource_list.resources, options.resource_list.resources);
  EXPECT_EQ(copy.resource_list.size(), 3u);
  EXPECT_TRUE(copy.supports_incremental);
  EXPECT_EQ(copy.restriction_list_file, "/etc/list");
}

// The numbers themselves are part of the contract: other tests and callers pass plain integers, so
// inserting a code in the middle would shift the meaning of those after it.
TEST(ModuleOperationCodes, Values) {
  EXPECT_EQ(ModuleOperation::none, 0);
  EXPECT_EQ(ModuleOperation::backup_type_supported, 6);
  EXPECT_EQ(ModuleOperation::backup, 9);
  EXPECT_EQ(ModuleOperation::apply_replica, 14);
  EXPECT_EQ(ModuleOperation::version, 15);
  EXPECT_EQ(ModuleOperation::verify_in_client_defined_storage, 22);
  EXPECT_EQ(ModuleOperation::restore_supported, 25);
  // Walks from none to the highest code checked above, so both edges of the task range are
  // covered: 8 and 15 are outside, 9 (backup) and 14 (apply_replica) are inside.
  for (int code = 0; code <= 25; ++code)
    EXPECT_EQ(ModuleOperation::is_task_operation(code), code >= 9 && code <= 14);
}

// Shared by two tests: one checks the free function, the other the list that a new module holds.
// Vectors compare element by element, so the order counts as well as the names.
const std::vector<std::string> expected_agent_setting_names = {
    "worker_parallelism", "network_parallelism", "enable_multithreading", "enable_flexible_dedup",
    "memory_threshold",   "deny_memory_exceed",  "deduplication",         "restore_corrupted_blocks"};

TEST(AgentSettingNames, FixedOrder) {
  EXPECT_EQ(tsfd_agent_setting_names(), expected_agent_setting_names);
}

// Two options are set to values other than their defaults, which shows that the constructor takes
// over the given record. The other members must start at the values below, whatever the options
// say.
TEST(ModuleBaseClass, ConstructsWithTheDefaults) {
  TsModuleOptions options;
  options.supports_incremental = true;
  options.restriction_list_file = "/x/list";
  const TestModule module(options);

  EXPECT_TRUE(module.options_.supports_incremental);
  EXPECT_EQ(module.options_.restriction_list_file, "/x/list");
  EXPECT_TRUE(module.special_files.empty());
  EXPECT_FALSE(module.incremental_by_module);
  EXPECT_FALSE(module.differential_by_module);
  EXPECT_TRUE(module.remove_tmp_directory);
  EXPECT_EQ(module.hash_algorithm, "sha2");
  EXPECT_EQ(module.hash_length, 256);
  // 16384 is 16 * 1024, and the buffer size below is 100 * 1024 * 1024 = 104857600. The parser
  // overwrites both with the plain number it is given.
  EXPECT_EQ(module.block_size, 16384);
  EXPECT_EQ(module.transfer_buffer_size, 104857600u);
  EXPECT_TRUE(module.net_interface.empty());
  EXPECT_TRUE(module.ipv.empty());
  EXPECT_FALSE(module.file_list);
  EXPECT_FALSE(module.numeric_owner);
  // This one starts as true, unlike the flags around it, so the parameter string is needed to turn
  // it off, not on.
  EXPECT_TRUE(module.ignore_errors_snapshot);
  EXPECT_EQ(module.agent_setting_names, expected_agent_setting_names);
  EXPECT_TRUE(module.agent_settings.empty());
  EXPECT_FALSE(module.last);
  EXPECT_TRUE(module.tmp_catalog.empty());
  EXPECT_FALSE(module.without_deployment_restore);
  EXPECT_EQ(module.tsfd_pid.load(), 0);
  EXPECT_EQ(module.tsfd_exit_status, 0);
  EXPECT_FALSE(module.paused.load());
  EXPECT_TRUE(module.resource_locker.module().empty());
  EXPECT_TRUE(module.resource_locker.resource().empty());
  EXPECT_TRUE(module.resource_locker.lock_path().empty());
  EXPECT_TRUE(module.module_specials.empty());
  EXPECT_TRUE(module.specials_text.empty());
  EXPECT_TRUE(module.reference_snapshot_directory.empty());
  EXPECT_EQ(module.signal_guard, nullptr);
  EXPECT_TRUE(module.special_parameters.empty());
  EXPECT_FALSE(module.defect_flag);
  EXPECT_TRUE(module.client_defined_storages.empty());
  EXPECT_EQ(module.client_defined_storage.type, 0);
  EXPECT_EQ(module.client_defined_storage.id, 0);
  EXPECT_TRUE(module.client_defined_storage.json.empty());
  EXPECT_TRUE(module.cloud_info.host.empty());
  EXPECT_TRUE(module.cloud_info.secret_key.empty());
  // The connection starts as secure even though host and key are still empty; an insecure one has
  // to be asked for.
  EXPECT_TRUE(module.cloud_info.secure);
  EXPECT_TRUE(module.os_snapshots.empty());
  EXPECT_FALSE(module.use_snapshot());
  EXPECT_TRUE(module.snapshot_type().empty());
  // The same 10 that the parser puts in place of a size of zero or less.
  EXPECT_EQ(module.snapshot_size, 10);
  EXPECT_TRUE(module.script_before_snapshot().empty());
  EXPECT_TRUE(module.script_after_snapshot().empty());
  EXPECT_TRUE(module.script_error_snapshot().empty());
  EXPECT_TRUE(module.calls.empty()) << "the constructor calls no hook";
}

// The flag follows its argument both ways; it does not stay set once a defect has been reported.
TEST(ModuleBaseClass, DefectFlagTakesItsArgument) {
  TestModule module;
  module.set_defect_flag(true);
  EXPECT_TRUE(module.defect_flag);
  module.set_defect_flag(false);
  EXPECT_FALSE(module.defect_flag);
}

TEST(ModuleBaseClass, BaseBehaviourOfTheOptionalHooks) {
  TestModule module;
  // Calls go through the base type, so the test uses the interface the framework sees. A virtual
  // hook that TestModule overrides would still run the override, so the hooks below must stay as
  // the base defines them.
  TsModuleUniversal& base = module;
  for (int type : {0, 1, 2, 3}) EXPECT_FALSE(base.is_client_defined_storage_supported(type));
  EXPECT_TRUE(base.is_restore_supported());
  // 22 is verify_in_client_defined_storage. Its neighbour 21 and the ordinary backup code 9 show
  // that the default answer does not cover a whole range of codes.
  EXPECT_TRUE(base.is_esign_needed(22));
  EXPECT_FALSE(base.is_esign_needed(9));
  EXPECT_FALSE(base.is_esign_needed(21));
  for (const char* name : {"token", "url", ""}) {
    EXPECT_FALSE(base.is_config_variable_optional(name));
    // The second argument makes no difference to the base class: with either value the default is
    // an empty string, and so it is for an empty name.
    EXPECT_EQ(base.default_config_value(name, true), "");
    EXPECT_EQ(base.default_config_value(name, false), "");
  }
  // Without an override, a stored value comes back unchanged, so a module that has nothing to
  // migrate loses nothing.
  EXPECT_EQ(base.migrate_config_value("token", "old value"), "old value");

  // The base versions must print nothing. Each capture has to be closed by GetCapturedStdout,
  // because gtest allows one stdout capture at a time.
  testing::internal::CaptureStdout();
  base.print_restore_options();
  base.print_backup_parameters();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The loop goes beyond both ends, so a negative code, 0 and 5 are refused as well as 6. The number
// is added to the message because the loop has no trace of its own.
TEST(KnownCompressionTypes, OnlyOneToFour) {
  for (int type = -1; type <= 6; ++type)
    EXPECT_EQ(is_known_compress_type(type), type >= 1 && type <= 4) << type;
}

}  // namespace
