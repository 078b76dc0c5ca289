// The choice of a client-defined storage (client_defined_storage_prepare), the base hooks of the storages,
// and the electronic signatures of an archive and its snapshot (verification, --esign, write_esign).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "framework_test_support.h"
#include "module_framework/signature_digests.h"
#include "test_support/environment.h"
#include "test_support/log_capture.h"

namespace fs = boost::filesystem;

namespace {

// Sets the storage list and the supported types directly on a module, so each test controls
// exactly what the choice can see. The choice reports through its result, the chosen storage, the
// module's options and the log, and the tests compare these together.
class StoragePrepare : public FrameworkTest {
 protected:
  std::unique_ptr<FwTestModule> make(int operation, const std::vector<ClientDefinedStorageInfo>& storages,
                                     const std::set<int>& supported = {1, 2, 3}) {
    TsModuleOptions options;
    options.operation = operation;
    options.supports_autonomous = true;
    // A recognisable value that lets a test see whether the preparation replaced the directory or
    // left it alone.
    options.tmp_operation_directory = "/original/tmp";
    auto module = std::make_unique<FwTestModule>(options);
    module->client_defined_storages = storages;
    module->supported_storage_types = supported;
    return module;
  }
  static ClientDefinedStorageInfo storage(int type, int id, const std::string& json) {
    ClientDefinedStorageInfo info;
    info.type = type;
    info.id = id;
    info.json = json;
    return info;
  }
  const std::string signature = "bool TsModuleUniversal::client_defined_storage_prepare()";
};

// Having no storages is no failure: the preparation succeeds with a warning.
TEST_F(StoragePrepare, NoStorages) {
  test_support::LogCapture log;
  auto module = make(ModuleOperation::backup, {});
  EXPECT_TRUE(module->client_defined_storage_prepare());
  EXPECT_EQ(log.texts("Warning"), std::vector<std::string>{signature + "No client defined storage"});
}

TEST_F(StoragePrepare, MissingDirectoryThenDefaultStorage) {
  test_support::LogCapture log;
  // A missing directory only costs its own entry. The choice logs an Error, moves on to the
  // default storage and still returns true, so an Error line alone does not mean that the
  // preparation failed.
  auto module = make(ModuleOperation::backup, {storage(1, 4, path("missing")), storage(3, 9, "")});
  EXPECT_TRUE(module->client_defined_storage_prepare());
  EXPECT_EQ(log.texts("Error"), std::vector<std::string>{path("missing") + " doen't exist"});
  EXPECT_TRUE(module->options_.autonomous);
  EXPECT_EQ(module->client_defined_storage.type, 3);
  EXPECT_EQ(module->client_defined_storage.id, 9);
  EXPECT_TRUE(module->client_defined_storage.json.empty());
  EXPECT_TRUE(log.contains(signature + " Using module default storage."));
}

TEST_F(StoragePrepare, FileInsteadOfDirectoryThenNothingLeft) {
  write_file(path("file"), "x");
  test_support::LogCapture log;
  auto module = make(ModuleOperation::backup, {storage(1, 4, path("file"))});
  EXPECT_FALSE(module->client_defined_storage_prepare());
  // Two lines in this order: the first for the entry passed over, the second because the list is
  // then exhausted.
  EXPECT_EQ(log.texts("Error"), (std::vector<std::string>{path("file") + " is not a directory",
                                                          "There is no good client defined storage"}));
}

TEST_F(StoragePrepare, FirstUnsupportedTypeEndsTheChoice) {
  test_support::LogCapture log;
  // Only type 3 is supported, and a usable entry of that type comes second. It is not reached,
  // because an unsupported type ends the choice at once, unlike a missing directory, which is
  // skipped.
  auto module = make(ModuleOperation::backup, {storage(2, 1, "{}"), storage(3, 2, "")}, {3});
  EXPECT_FALSE(module->client_defined_storage_prepare());
  EXPECT_TRUE(log.contains("The module doesn't support client defined storage type: 2"));
  EXPECT_FALSE(module->options_.autonomous);
}

TEST_F(StoragePrepare, LocalDirectoryForABackupRenamesTheReferenceSnapshot) {
  struct Case {
    std::string reference;
    std::string expected;
  };
  // The storage prefix is cut up to and including the second '@', so
  // "local-directory@3@/data/ref.snap" becomes "/data/ref.snap". A name without that prefix must
  // come through unchanged.
  for (const Case& c : {Case{"local-directory@3@/data/ref.snap", "/data/ref.snap"},
                        Case{"/plain/ref.snap", "/plain/ref.snap"}}) {
    auto module = make(ModuleOperation::backup, {storage(1, 3, dir_.string())});
    module->options_.reference_snapshot = c.reference;
    // Set to something so that the check for an empty host proves it was cleared.
    module->options_.remote_backup_host = "elsewhere";
    EXPECT_TRUE(module->client_defined_storage_prepare());
    EXPECT_EQ(module->options_.reference_snapshot, c.expected);
    // For a backup the chosen directory takes the place of the temporary one.
    EXPECT_EQ(module->options_.tmp_operation_directory, dir_.string());
    EXPECT_TRUE(module->options_.autonomous);
    EXPECT_TRUE(module->options_.remote_backup_host.empty());
    EXPECT_EQ(module->client_defined_storage.type, 1);
    EXPECT_EQ(module->client_defined_storage.id, 3);
  }
}

TEST_F(StoragePrepare, LocalDirectoryForARestoreKeepsTheTemporaryDirectory) {
  // A restore cuts the storage prefix from the meta file just as a backup does from the reference
  // snapshot, but keeps working in its original temporary directory.
  auto module = make(ModuleOperation::restore, {storage(1, 3, dir_.string())});
  module->options_.meta_file = "local-directory@3@/data/a.snap";
  EXPECT_TRUE(module->client_defined_storage_prepare());
  EXPECT_EQ(module->options_.tmp_operation_directory, "/original/tmp");
  EXPECT_EQ(module->options_.meta_file, "/data/a.snap");
}

TEST_F(StoragePrepare, LocalDirectoryNeedsAutonomousSupportAndAKnownOperation) {
  {
    test_support::LogCapture log;
    auto module = make(ModuleOperation::backup, {storage(1, 3, dir_.string())});
    module->options_.supports_autonomous = false;
    EXPECT_FALSE(module->client_defined_storage_prepare());
    EXPECT_TRUE(log.contains("To use client defined storage the module MUST support autonomous mode"));
    // The directory has already been replaced when the lack of autonomous support is found. A
    // false result therefore does not mean that the options are untouched.
    EXPECT_EQ(module->options_.tmp_operation_directory, dir_.string());
  }
  {
    test_support::LogCapture log;
    auto module = make(ModuleOperation::create_replica, {storage(1, 3, dir_.string())});
    EXPECT_FALSE(module->client_defined_storage_prepare());
    // The expected text includes a literal line number and the numeric operation, so it has to
    // follow any change to either in the logged message.
    EXPECT_TRUE(log.contains(signature + ", line: 1046: unsupported operation: 12"));
  }
  for (int operation : {ModuleOperation::delete_from_client_defined_storage,
                        ModuleOperation::verify_in_client_defined_storage}) {
    auto module = make(operation, {storage(1, 3, dir_.string())});
    EXPECT_TRUE(module->client_defined_storage_prepare());
  }
}

// A storage that cannot be taken either passes the choice on to the next one or ends it with false.
TEST_F(StoragePrepare, StoragesPassedOverOrRefused) {
  // A link that points to itself cannot be resolved, so examining it ends in a system error. That
  // is a different case from a path that does not exist.
  boost::filesystem::create_symlink(path("loop"), path("loop"));
  struct Case {
    std::string name;
    ClientDefinedStorageInfo first;
    bool result;
    std::string error;  // the beginning of the first Error line
  };
  // When the choice ends with false, the module already holds the refused storage, hence the id 4
  // expected below; after a skipped one it holds the default storage with id 9.
  const std::vector<Case> cases{
      {"directory that cannot be examined", storage(1, 4, path("loop")), true,
       path("loop") + " can't be examined: "},
      {"type the framework does not know", storage(4, 4, ""), false,
       signature + ": unsupported client defined storage type: 4"},
      {"cloud settings that are no object", storage(2, 4, "[1]"), false,
       signature + ": cloud storage settings are not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    // Type 4 is listed as supported on purpose. Without it the entry would already be refused by
    // the check of supported types and never reach the message about an unknown one.
    auto module = make(ModuleOperation::backup, {c.first, storage(3, 9, "")}, {1, 2, 3, 4});
    EXPECT_EQ(module->client_defined_storage_prepare(), c.result);
    const std::vector<std::string> errors = log.texts("Error");
    ASSERT_FALSE(errors.empty());
    // Only the beginning is compared, because text from the system or further detail may follow
    // it.
    EXPECT_EQ(errors.front().substr(0, c.error.size()), c.error);
    EXPECT_EQ(errors.size(), 1u) << log.all();
    // Only a storage passed over lets the next one be taken.
    EXPECT_EQ(module->client_defined_storage.id, c.result ? 9 : 4);
    EXPECT_EQ(module->options_.autonomous, c.result);
  }
}

TEST_F(StoragePrepare, CloudSettingsWithoutTheirCredentialsInTheLog) {
  {
    test_support::LogCapture log;
    auto module = make(ModuleOperation::backup,
                       {storage(2, 5,
                                R"({"cloud-host":"s3.example","cloud-port":"443","cloud-bucket":"b",)"
                                R"("access-key":"Ak-77","secret-key":"Sk-88","cloud-secure":"no"})")});
    EXPECT_TRUE(module->client_defined_storage_prepare());
    EXPECT_EQ(module->cloud_info.host, "s3.example");
    EXPECT_EQ(module->cloud_info.secret_key, "Sk-88");
    // The value "no" is a valid setting that switches the secure flag off; it is not an error.
    EXPECT_FALSE(module->cloud_info.secure);
    EXPECT_TRUE(module->options_.autonomous);
    EXPECT_FALSE(log.contains("Sk-88"));
    EXPECT_FALSE(log.contains("Ak-77"));
  }
  // An array, an object cut off after a comma, and a port given as a number. The last one passes
  // the secret before it meets the bad value. Each must end in a false result with one Error line
  // and not in an exception that leaves the preparation.
  for (const std::string& settings :
       {std::string(R"(["secret-key","Sk-88"])"), std::string(R"({"secret-key":"Sk-88",)"),
        std::string(R"({"secret-key":"Sk-88","cloud-port":443})")}) {
    test_support::LogCapture log;
    auto module = make(ModuleOperation::backup, {storage(2, 5, settings)});
    EXPECT_FALSE(module->client_defined_storage_prepare()) << settings;
    EXPECT_FALSE(log.contains("Sk-88")) << log.all();
    EXPECT_EQ(log.texts("Error").size(), 1u);
  }
}

TEST(ClientStorageHooks, BaseAnswers) {
  TsModuleOptions options;
  options.tmp_operation_directory = "/t";
  options.archive_name = "a";
  options.autonomous = true;
  TestModule module(options);
  // The name is built from the temporary directory, the archive name and a fixed ending: "/t", "a"
  // and ".tsfd.signature".
  EXPECT_EQ(module.signature_file_name(), "/t/a.tsfd.signature");
  EXPECT_TRUE(module.is_esign_needed(ModuleOperation::verify_in_client_defined_storage));
  EXPECT_FALSE(module.is_esign_needed(ModuleOperation::backup));
  test_support::LogCapture log;
  // The base hook deletes nothing but still returns true. Its warnings list each entry it was
  // given, so a caller cannot learn from the result that the storages are unchanged.
  EXPECT_TRUE(module.delete_from_client_defined_storage({{1, "/dir/a"}, {2, "bucket/b"}}));
  EXPECT_EQ(log.texts("Warning"),
            (std::vector<std::string>{"The module doesn't support deletion from client defined "
                                      "storage",
                                      "Type: 1 /dir/a", "Type: 2 bucket/b"}));
}

// Runs the verification against a real openssl and a scripted agent, so the snapshot check is
// genuine while the archive check can be steered by an exit code. The host needs openssl, xxd and
// a shell. The key, the snapshot and its signature are made anew for each test.
class Signatures : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    // A key pair of the test and a signed snapshot file.
    key_ = path("key.pem");
    public_key_ = path("public.pem");
    ASSERT_EQ(run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                          shell_quoted(key_)),
              0);
    ASSERT_EQ(
        run_command("openssl pkey -in " + shell_quoted(key_) + " -pubout -out " + shell_quoted(public_key_)),
        0);
    // The blank in the name makes any command that forgets to quote the path fail.
    snapshot_ = path("a b.snap");
    write_file(snapshot_, "snapshot content");
    // Has to come after both the key and the snapshot are written. Tests that rewrite the snapshot
    // later rely on this signature still belonging to the old content.
    snapshot_sign_ = sign(snapshot_);
    // A stand-in agent that records its arguments and ends with $FW_TSFD_EXIT.
    agent_args_ = path("agent-args");
    // The script writes one argument per line, which lets a test compare the complete command
    // line. With the variable unset or empty it exits with 0.
    write_file(ts_paths::tsfd_path(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shell_quoted(agent_args_) +
                                          "\nexit ${FW_TSFD_EXIT:-0}\n");
    ::chmod(ts_paths::tsfd_path().c_str(), 0755);
    // A value inherited from the surrounding environment would otherwise change the agent's
    // answer.
    agent_exit_.unset();
  }
  void TearDown() override {
    boost::system::error_code error;
    // With an error code passed in, a failed removal does not throw, so the base class still gets
    // its turn to clean up.
    fs::remove(ts_paths::tsfd_path(), error);
    FrameworkTest::TearDown();
  }
  // The hexadecimal SHA-256 signature of file.
  std::string sign(const std::string& file) {
    // The binary signature stays behind under this name after SetUp, and a later test uses it as a
    // signature that belongs to another file.
    const std::string signature = path("made.sig");
    EXPECT_EQ(run_command("openssl dgst -sha256 -sign " + shell_quoted(key_) + " -out " +
                          shell_quoted(signature) + " " + shell_quoted(file)),
              0);
    std::string hex;
    // xxd breaks its plain output into lines, and tr joins them again: a 2048-bit key gives 256
    // bytes, thus 512 digits in one piece, fit to stand inside a JSON string. EXPECT is used since
    // ASSERT cannot leave a function that returns a value.
    EXPECT_EQ(run_command("xxd -p " + shell_quoted(signature) + " | tr -d '\\n'", &hex), 0);
    return hex;
  }
  // Builds a module whose options and JSON name the same archive. The archive signature is pasted
  // into the JSON unescaped, so it must not contain quotes or backslashes. The extra numeric
  // member "other" shows that unknown members do no harm.
  FwTestModule verifier(const std::string& sign_hash, const std::string& archive_sign) {
    TsModuleOptions options;
    options.operation = ModuleOperation::verify_in_client_defined_storage;
    options.task_id = "41";
    options.key_file = public_key_;
    options.sign_hash = sign_hash;
    options.meta_file = snapshot_;
    options.archive_name = "cloud@5@bucket/a.tsfd";
    options.esign = R"({"archive_name":"cloud@5@bucket/a.tsfd","archive_sign":")" + archive_sign +
                    R"(","snapshot_sign":")" + snapshot_sign_ + R"(","other":1})";
    return FwTestModule(options);
  }
  // What the verification printed; the caller captures the log, so that no line reaches standard output.
  std::string verdict(FwTestModule& module) {
    testing::internal::CaptureStdout();
    const bool ran = module.verify_in_client_defined_storage();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(fs::exists(ts_paths::tasks_dir() + "/task_41.archive.sign"));
    EXPECT_FALSE(fs::exists(ts_paths::tasks_dir() + "/task_41.snapshot.sign"));
    return out;
  }

  std::string key_, public_key_, snapshot_, snapshot_sign_, agent_args_;
  // The exit code of the stand-in agent, as the test sets it.
  test_support::EnvOverride agent_exit_{"FW_TSFD_EXIT"};
};

TEST_F(Signatures, TrustedWhenAgentAndOpensslAgree) {
  test_support::LogCapture log;
  // "0aff" is no real signature of anything. That is enough, as the scripted agent only records
  // its arguments and answers with its exit code.
  FwTestModule module = verifier("sha256", "0aff");
  EXPECT_EQ(verdict(module), "VERIFICATION RESULT:Trusted\n") << log.all();
  // The agent receives the name without its storage prefix: "cloud@5@bucket/a.tsfd" becomes
  // "bucket/a.tsfd".
  EXPECT_EQ(read_file(agent_args_), "-n\nbucket/a.tsfd\n-g\n" + ts_paths::tasks_dir() +
                                        "/task_41.archive.sign\n--verify\n--public-key\n" + public_key_ +
                                        "\n");
  EXPECT_TRUE(log.contains("Verification of: '" + snapshot_ + "': [ ok ]"));
}

TEST_F(Signatures, WrongStatusWhenEitherCheckFails) {
  {
    // Here the snapshot is intact and only the agent refuses; in the second block it is the other
    // way round, so each check is shown to be decisive by itself.
    agent_exit_.set("1");
    test_support::LogCapture log;
    FwTestModule module = verifier("sha256", "0aff");
    EXPECT_EQ(verdict(module), "VERIFICATION RESULT:Wrong status\n");
    // Without this the agent would fail in the next block as well, and its verdict would say
    // nothing about the snapshot.
    agent_exit_.unset();
  }
  {
    write_file(snapshot_, "changed snapshot content");
    test_support::LogCapture log;
    FwTestModule module = verifier("sha256", "0aff");
    EXPECT_EQ(verdict(module), "VERIFICATION RESULT:Wrong status\n");
    EXPECT_TRUE(log.contains(": Verification of: '" + snapshot_ + "': [ failed ]"));
  }
}

TEST_F(Signatures, DigestNameFromOutsideNeverGivesTrustedForAFileThatDoesNotMatch) {
  // With content that no longer fits the signature, no digest can rightly give "Trusted", so such
  // a verdict could only come from the digest text.
  write_file(snapshot_, "changed snapshot content");
  // Each of these as an openssl option ends with success without checking anything, or is no digest.
  for (const char* hash : {"help", "list", "sha256 -help", "", "SHA256\n", "r", "sha256\" -help"}) {
    test_support::LogCapture log;
    FwTestModule module = verifier(hash, "0aff");
    EXPECT_EQ(verdict(module), "VERIFICATION RESULT:Wrong status\n") << hash;
  }
  // The list of digests is also asked directly, once for a name it holds and once for one it must
  // refuse.
  EXPECT_TRUE(signature_digests::is_allowed("sha256"));
  EXPECT_FALSE(signature_digests::is_allowed("help"));
}

TEST_F(Signatures, FileNamedLikeAnOptionIsCheckedAsAFile) {
  // The relative name "-help" refers to the file written next only while the test directory is the
  // current one.
  WorkingDirectory here(dir_);
  write_file("-help", "x");
  TestModule module;
  test_support::LogCapture log;
  // The signature belongs to the snapshot, so a real check of this file must fail. Taken as an
  // option, the name would make openssl print its help and end with success.
  EXPECT_FALSE(module.check_filename_by_esing(public_key_, "sha256", path("made.sig"), "-help", true));
}

TEST_F(Signatures, UnsupportedArchiveNameOrBadJson) {
  {
    test_support::LogCapture log;
    FwTestModule module = verifier("sha256", "0aff");
    // Replaces the JSON but not the options, so the expected message still quotes the archive name
    // from the options.
    module.options_.esign = R"({"archive_name":"elsewhere@5@a.tsfd"})";
    EXPECT_FALSE(module.verify_in_client_defined_storage());
    EXPECT_TRUE(log.contains(": unsupported client defined storage here: cloud@5@bucket/a.tsfd"));
  }
  // An array, an empty text, an object without members and a cut-off one. Such input ends with
  // false and an Error that repeats it, without a verdict.
  for (const char* json : {"[1,2]", "", "{}", "{\"a\":"}) {
    test_support::LogCapture log;
    FwTestModule module = verifier("sha256", "0aff");
    module.options_.esign = json;
    EXPECT_FALSE(module.verify_in_client_defined_storage()) << json;
    EXPECT_TRUE(log.contains(std::string(": can't parse json: ") + json));
  }
}

TEST_F(Signatures, ParseEsignJson) {
  TestModule module;
  // Preset values show that a member absent from the JSON leaves its output alone. Of the two
  // "snapshot_sign" members the later one counts, which gives "s2".
  std::string name = "keep", archive = "keep", snapshot = "keep";
  EXPECT_TRUE(module.parse_esign_json(R"({"snapshot_sign":"s1","archive_sign":"a\"b","snapshot_sign":"s2"})",
                                      name, archive, snapshot));
  EXPECT_EQ(name, "keep");
  EXPECT_EQ(archive, "a\\b");
  EXPECT_EQ(snapshot, "s2");
  test_support::LogCapture log;
  // An object without members is refused with a message of its own, apart from the one for a value
  // of another kind.
  EXPECT_FALSE(module.parse_esign_json("{}", name, archive, snapshot));
  EXPECT_TRUE(log.contains(": json object value is empty"));
  EXPECT_FALSE(module.parse_esign_json("[]", name, archive, snapshot));
  EXPECT_TRUE(log.contains(": json value is not an object"));
}

TEST_F(Signatures, WriteEsignReadsHexPairs) {
  struct Case {
    std::string hex;
    std::string bytes;
  };
  // Digits are read in pairs: "0aFf1" gives the bytes 0a and ff, and the single digit left over is
  // dropped. The pair "zz" adds nothing, whereas "1z" counts as 01. An empty text is still a
  // success and writes an empty file.
  const std::vector<Case> cases = {
      {"0aFf1", std::string("\x0a\xff", 2)},
      {"zz12", "\x12"},
      {"1z", "\x01"},
      {"", ""},
  };
  TestModule module;
  for (const Case& c : cases) {
    ASSERT_TRUE(module.write_esign(c.hex, path("sig")));
    // The same path serves every case, and later contents are shorter than the first, so this also
    // shows that old bytes do not remain.
    EXPECT_EQ(read_file(path("sig")), c.bytes) << c.hex;
  }
  test_support::LogCapture log;
  // The parent directory does not exist and is not created, so the write fails with an Error that
  // names the path.
  EXPECT_FALSE(module.write_esign("00", path("no dir/sig")));
  EXPECT_TRUE(log.contains(": can't create: " + path("no dir/sig")));
}

}  // namespace
