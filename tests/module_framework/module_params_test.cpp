// The module parameters of -e: the framework's keys, the module's own, the scripts, and the compression
// words.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir_test.h"
#include "test_module.h"
#include "test_support/log_capture.h"

namespace {

// Warnings and errors are compared as whole strings, so this prefix must match the logged text
// letter by letter. The table below reads it while globals are being initialized, and globals in
// one source file are built from top to bottom, so it has to stay above the table.
const std::string signature = "void TsModuleUniversal::parce_param_string()";

// The piece is quoted as it stood between the commas. A key with an empty value gets the same
// warning as a key with no colon, so both "k" and "k:" are reported and neither is stored.
std::string separator_warning(const std::string& piece) {
  return signature + ": Separator ':' is not found in string: " + piece;
}

using Specials = std::map<std::string, std::string>;

// One parameter string and the full state it should leave. The expected map and lists are compared
// whole, so an extra entry fails the case just as a missing one does.
struct Case {
  std::string params;
  // Pieces the framework does not keep for itself, plus a few that it both uses and passes on,
  // such as tsd_ipv and changing_files.
  Specials specials;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  // Left null when the map and the logs say enough. An empty std::function tests as false, and the
  // runner then skips the call, which would otherwise throw std::bad_function_call.
  std::function<void(const TestModule&)> check = nullptr;
};

// The snapshot settings a case leaves.
std::function<void(const TestModule&)> snapshots(int size, bool use, const std::string& type) {
  // The capture must be by value. The returned function lives on in the global table after the
  // arguments are gone, and a captured reference to type would dangle by the time the test runs.
  return [=](const TestModule& m) {
    EXPECT_EQ(m.snapshot_size, size);
    EXPECT_EQ(m.use_snapshot(), use);
    EXPECT_EQ(m.snapshot_type(), type);
  };
}

// A pair of equal quotes around the whole string is stripped, while an unmatched quote stays as
// part of a key or value: 'a:1,b:2 without its closing quote gives the key 'a. Empty pieces are
// skipped, blanks are kept, and a piece is split at its first colon, so k:v:w stores v:w under k.
// For special parameters the first repeat wins (x:1,x:2 leaves 1), while for tsd_block_size the
// last one does (1, then 2, leaves 2).
const std::vector<Case> cases = {
    {"", {}, {}, {}},
    {"'a:1,b:2'", {{"a", "1"}, {"b", "2"}}, {}, {}},
    {"\"a:1,b:2\"", {{"a", "1"}, {"b", "2"}}, {}, {}},
    {"'a:1,b:2", {{"'a", "1"}, {"b", "2"}}, {}, {}},
    {"'a:1,b:2\"", {{"'a", "1"}, {"b", "2\""}}, {}, {}},
    {"'", {}, {}, {}},
    {"a:1,,b:2,", {{"a", "1"}, {"b", "2"}}, {}, {}},
    {",a:1", {{"a", "1"}}, {}, {}},
    {"a:1, b:2", {{"a", "1"}, {" b", "2"}}, {}, {}},
    {"k:v:w", {{"k", "v:w"}}, {}, {}},
    {":v", {{"", "v"}}, {}, {}},
    {"k", {}, {separator_warning("k")}, {}},
    {"k:", {}, {separator_warning("k:")}, {}},
    // While snapshots are off, pieces about them are dropped silently.
    {"snapshot_type", {}, {}, {}},
    {"script_after_snapshot:", {}, {}, {}},
    {"my_script_error_snapshot_x", {}, {}, {}},
    {"use_snapshot:true,snapshot_type:",
     {},
     {separator_warning("snapshot_type:")},
     {},
     [](const TestModule& m) { EXPECT_TRUE(m.use_snapshot()); }},
    // Repeats.
    {"x:1,x:2", {{"x", "1"}}, {}, {}},
    {"tsd_block_size:1,tsd_block_size:2",
     {},
     {},
     {},
     [](const TestModule& m) { EXPECT_EQ(m.block_size, 2); }},
    {"without_deployment_restore:yes,without_deployment_restore:no",
     {},
     {},
     {},
     [](const TestModule& m) { EXPECT_TRUE(m.without_deployment_restore); }},
    {"without_deployment_restore:true",
     {},
     {},
     {},
     [](const TestModule& m) { EXPECT_FALSE(m.without_deployment_restore); }},
    {"last:true,last:no", {}, {}, {}, [](const TestModule& m) { EXPECT_FALSE(m.last); }},
    {"last:true", {}, {}, {}, [](const TestModule& m) { EXPECT_TRUE(m.last); }},
    {"last:True,file_list:yes,numeric_owner:y",
     {},
     {},
     {},
     [](const TestModule& m) {
       // The word match is exact: True, yes and y leave these flags off. The flag
       // without_deployment_restore differs: there yes turns it on, true does not, and a later no
       // does not turn it off again.
       EXPECT_FALSE(m.last);
       EXPECT_FALSE(m.file_list);
       EXPECT_FALSE(m.numeric_owner);
     }},
    {"file_list:t,numeric_owner:true",
     {},
     {},
     {},
     [](const TestModule& m) {
       // Both t and true are accepted for a flag that starts as false.
       EXPECT_TRUE(m.file_list);
       EXPECT_TRUE(m.numeric_owner);
     }},
    // The agent's settings.
    {"tsd_hash_algorithm:streebog,tsd_hash_length:512,tsd_block_size:12k,tsd_transfer_buffer_size:-1",
     {},
     {},
     {},
     [](const TestModule& m) {
       EXPECT_EQ(m.hash_algorithm, "streebog");
       EXPECT_EQ(m.hash_length, 512);
       // The number conversion stops at the first character that is not a digit, so 12k gives 12.
       // The suffix is not a multiplier, and no warning is logged for it.
       EXPECT_EQ(m.block_size, 12);
       // std::stoul accepts a minus sign and wraps the result, so -1 becomes the largest unsigned
       // long. That equals the 64-bit maximum where unsigned long has 64 bits.
       EXPECT_EQ(m.transfer_buffer_size, std::numeric_limits<std::uint64_t>::max());
     }},
    {"deduplication:no,worker_parallelism:4,other:1",
     {{"other", "1"}},
     {},
     {},
     [](const TestModule& m) {
       // Keys from the agent's list of setting names go to agent_settings and stay out of the
       // special parameters. The unknown key other takes the opposite way. Values are kept as
       // text, so no is not turned into a boolean here.
       EXPECT_EQ(m.agent_settings,
                 (std::map<std::string, std::string>{{"deduplication", "no"}, {"worker_parallelism", "4"}}));
     }},
    {"network_parallelism:2,enable_multithreading:1,enable_flexible_dedup:0,deny_memory_exceed:1,"
     "restore_corrupted_blocks:1",
     {},
     {},
     {},
     [](const TestModule& m) {
       // The value 0 is stored like any other text; a setting that is switched off still has its
       // entry in the map.
       EXPECT_EQ(m.agent_settings, (std::map<std::string, std::string>{{"network_parallelism", "2"},
                                                                       {"enable_multithreading", "1"},
                                                                       {"enable_flexible_dedup", "0"},
                                                                       {"deny_memory_exceed", "1"},
                                                                       {"restore_corrupted_blocks", "1"}}));
     }},
    {"memory_threshold:1,memory_threshold:2",
     {},
     {},
     {},
     [](const TestModule& m) { EXPECT_EQ(m.agent_settings.at("memory_threshold"), "2"); }},
    {"tmp_catalog:/tmp/c", {}, {}, {}, [](const TestModule& m) { EXPECT_EQ(m.tmp_catalog, "/tmp/c"); }},
    {"tsd_net_interface:eth0,tsd_ipv:6",
     {{"tsd_net_interface", "eth0"}, {"tsd_ipv", "6"}},
     {},
     {},
     [](const TestModule& m) {
       // These two keys are stored twice: in their own members and among the special parameters,
       // where a module can look them up as well.
       EXPECT_EQ(m.net_interface, "eth0");
       EXPECT_EQ(m.ipv, "6");
     }},
    // Files that change during a backup.
    {"changing_files:readonly",
     {{"changing_files", "readonly"}},
     {},
     {},
     [](const TestModule& m) { EXPECT_EQ(m.options_.changing_files, 2); }},
    {"changing_files:ignore_all",
     {{"changing_files", "ignore_all"}},
     {},
     {},
     [](const TestModule& m) { EXPECT_EQ(m.options_.changing_files, 1); }},
    {"changing_files:read,changing_files:bad",
     {{"changing_files", "read"}},
     {"Unknown value 'bad' for parameter changing_files. Default value set: error"},
     {},
     [](const TestModule& m) { EXPECT_EQ(m.options_.changing_files, 0); }},
    {"changing_files:errors",
     {{"changing_files", "errors"}},
     {},
     {},
     [](const TestModule& m) { EXPECT_EQ(m.options_.changing_files, 0); }},
    // Snapshot settings.
    {"use_snapshot:t,ignore_errors_snapshot:f,snapshot_type:dattobd",
     {},
     {},
     {},
     [](const TestModule& m) {
       // The word f clears ignore_errors_snapshot, which starts as true. Snapshots are switched on
       // by the first piece here, so the order also lets the later snapshot pieces through in
       // full.
       EXPECT_TRUE(m.use_snapshot());
       EXPECT_FALSE(m.ignore_errors_snapshot);
       EXPECT_EQ(m.snapshot_type(), "dattobd");
     }},
    {"use_snapshot:yes,ignore_errors_snapshot:no,snapshot_type:zfs",
     {},
     {"Wrong value of snapshot_type, ignore..."},
     {},
     [](const TestModule& m) {
       // The word yes does not switch snapshots on, and no does not clear the ignore flag, so both
       // keep their defaults. An unknown type is refused with a warning and the type stays empty.
       EXPECT_FALSE(m.use_snapshot());
       EXPECT_TRUE(m.ignore_errors_snapshot);
       EXPECT_EQ(m.snapshot_type(), "");
     }},
    {"snapshot_type:lvm,snapshot_type:tatlin,ignore_errors_snapshot:false",
     {},
     {},
     {},
     [](const TestModule& m) {
       // A later type replaces an earlier one. Naming a type does not switch snapshots on by
       // itself; that takes use_snapshot or lvm_snapshot_size.
       EXPECT_EQ(m.snapshot_type(), "tatlin");
       EXPECT_FALSE(m.use_snapshot());
       EXPECT_FALSE(m.ignore_errors_snapshot);
     }},
    {"snapshot_type:rescue_image", {}, {}, {}, snapshots(10, false, "rescue_image")},
    // Both size keys share the conversion and the default; only lvm_snapshot_size turns lvm snapshots on.
    {"snapshot_size:0",
     {},
     {"Wrong OS snaphot size: 0, set to default value: 10%"},
     {},
     snapshots(10, false, "")},
    {"snapshot_type:tatlin,snapshot_size:-3",
     {},
     {"Wrong OS snaphot size: -3, set to default value: 10%"},
     {},
     snapshots(10, false, "tatlin")},
    {"snapshot_type:dattobd,lvm_snapshot_size:20", {}, {}, {}, snapshots(20, true, "lvm")},
    {"lvm_snapshot_size:0",
     {},
     {"Wrong OS snaphot size: 0, set to default value: 10%"},
     {},
     [](const TestModule& m) {
       // A size of 0 is replaced by the default 10, yet the key still switches snapshots on and
       // sets the type to lvm. In the case above, the same key also overrides the earlier dattobd.
       EXPECT_EQ(m.snapshot_size, 10);
       EXPECT_TRUE(m.use_snapshot());
       EXPECT_EQ(m.snapshot_type(), "lvm");
     }},
    {"snapshot_size:25",
     {},
     {},
     {},
     [](const TestModule& m) {
       // The plain size key changes the number and leaves the switch alone.
       EXPECT_EQ(m.snapshot_size, 25);
       EXPECT_FALSE(m.use_snapshot());
     }},
    {"snapshot_size:30,snapshot_size:ten",
     {},
     {},
     {signature + ": can't convert ten to int"},
     [](const TestModule& m) { EXPECT_EQ(m.snapshot_size, 30); }},
    {"lvm_snapshot_size:x,a:1",
     {{"a", "1"}},
     {},
     {signature + ": can't convert x to int"},
     [](const TestModule& m) {
       // The conversion fails before the type and the switch are set, so the bad piece leaves no
       // trace but the log entry. Parsing then goes on, and a:1 is still stored. A bad snapshot
       // size is thus milder than a bad tsd_block_size, which throws.
       EXPECT_FALSE(m.use_snapshot());
       EXPECT_EQ(m.snapshot_type(), "");
     }},
    {"script_before_snapshot:/nonexistent/before.sh",
     {{"script_before_snapshot", "/nonexistent/before.sh"}},
     {},
     {},
     [](const TestModule& m) { EXPECT_EQ(m.script_before_snapshot(), ""); }},
};

// Runs each row on a module of its own, so no setting leaks from one row to the next.
TEST(ParameterString, TableOfParameterStrings) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    TestModule module;
    module.options_.module_params = c.params;
    // The capture has to exist before the parse call, since the expected lists cover what that
    // call logs.
    test_support::LogCapture log;
    module.parce_param_string();
    EXPECT_EQ(module.special_parameters, c.specials);
    EXPECT_EQ(log.texts("Warning"), c.warnings);
    EXPECT_EQ(log.texts("Error"), c.errors);
    // The hook runs once per parse, also for an empty string and for rows whose pieces were
    // refused with a warning or an error.
    EXPECT_EQ(module.after_param_string_parsed_calls, 1);
    if (c.check) c.check(module);
  }
}

// For the numeric tsd_ keys the exception leaves the parser. What stood before the bad piece is
// kept, what stands after it is not reached, and the hook that marks the end of parsing is not
// called.
TEST(ParameterString, FailedConversionStopsAtItsPiece) {
  for (const auto& [params, what] :
       std::vector<std::pair<std::string, std::string>>{{"a:1,tsd_block_size:abc,b:2", "stoi"},
                                                        {"a:1,tsd_hash_length:99999999999,b:2", "stoi"},
                                                        {"a:1,tsd_transfer_buffer_size:x,b:2", "stoul"}}) {
    SCOPED_TRACE(params);
    TestModule module;
    module.options_.module_params = params;
    try {
      module.parce_param_string();
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      // The standard library's exceptions carry the name of the conversion function as their text
      // here. Bad digits (abc) and a value too large for int (99999999999) therefore give the same
      // word, stoi.
      EXPECT_EQ(std::string(e.what()), what);
    }
    // Only a:1 is present: the failed key is not stored as a special parameter, and b:2 was never
    // read.
    EXPECT_EQ(module.special_parameters, (Specials{{"a", "1"}}));
    EXPECT_EQ(module.after_param_string_parsed_calls, 0);
  }
}

using ParameterStringFiles = TempDirTest;

// Covers a plain file, a link to a file and a directory. The special parameters record all three
// paths, whether or not the script setting accepted them.
TEST_F(ParameterStringFiles, ScriptsAreKeptOnlyWhenTheyAreRegularFiles) {
  const boost::filesystem::path& dir = dir_;
  const std::string file = write("before.sh", "#!/bin/sh\n");
  const std::string link = (dir / "after.sh").string();
  boost::filesystem::create_symlink(file, link);

  TestModule module;
  module.options_.module_params = "script_before_snapshot:" + file + ",script_after_snapshot:" + link +
                                  ",script_error_snapshot:" + dir.string();
  module.parce_param_string();

  EXPECT_EQ(module.script_before_snapshot(), file);
  // The link is accepted because it leads to a regular file, and it is kept under its own path
  // instead of the path it points to.
  EXPECT_EQ(module.script_after_snapshot(), link);
  // A directory exists but is not a regular file, so the setting stays empty, as it does for a
  // missing path in the table above.
  EXPECT_EQ(module.script_error_snapshot(), "");
  EXPECT_EQ(module.special_parameters, (Specials{{"script_before_snapshot", file},
                                                 {"script_after_snapshot", link},
                                                 {"script_error_snapshot", dir.string()}}));
}

TEST(ParameterString, SpecialParametersSeenByTheModule) {
  TestModule module;
  module.options_.module_params = "last:true,tsd_ipv:4,tsd_block_size:1,iterative_users_count:50";
  module.parce_param_string();
  // A marker value: a lookup that fails must leave the caller's variable as it was, so a module
  // can preset its default there.
  std::string value = "unchanged";
  // The framework used up last and tsd_block_size, so they look the same to the module as a key
  // that was not given at all.
  EXPECT_FALSE(module.get_special_parameter("last", value));
  EXPECT_FALSE(module.get_special_parameter("tsd_block_size", value));
  EXPECT_FALSE(module.get_special_parameter("missing", value));
  EXPECT_EQ(value, "unchanged");
  EXPECT_FALSE(module.has_special_parameter("last"));
  // tsd_ipv is visible here because the parser stores it in both places.
  EXPECT_TRUE(module.get_special_parameter("tsd_ipv", value));
  EXPECT_EQ(value, "4");
  EXPECT_TRUE(module.get_special_parameter("iterative_users_count", value));
  EXPECT_EQ(value, "50");
  EXPECT_TRUE(module.has_special_parameter("iterative_users_count"));
}

TEST(CompressionTypeName, AgentWords) {
  TestModule module;
  EXPECT_EQ(module.compress_type_name(1), "None");
  EXPECT_EQ(module.compress_type_name(2), "fast");
  EXPECT_EQ(module.compress_type_name(3), "optimal");
  EXPECT_EQ(module.compress_type_name(4), "best");
  // An unknown code gives a text that includes the number, not an empty string or an exception, so
  // callers have to check the code with is_known_compress_type first.
  EXPECT_EQ(module.compress_type_name(0), "Wrong or deprecated compression type: 0");
  EXPECT_EQ(module.compress_type_name(5), "Wrong or deprecated compression type: 5");
  // The error text is no option value: a command line must be refused for such a code.
  EXPECT_FALSE(is_known_compress_type(0));
  EXPECT_FALSE(is_known_compress_type(5));
}

}  // namespace
