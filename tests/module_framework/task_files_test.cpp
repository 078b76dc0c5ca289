// The task files: the secret, the module specials and the client-defined storages, decrypted without
// reaching the log.
#include "module_framework/task_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "framework_test_support.h"
#include "test_support/log_capture.h"
#include "ts_include/ts_machine_crypt.h"

namespace {

// Gives two lowercase digits per byte, high half first, so byte 0x0a becomes "0a" and the text is
// twice as long as the input. The loop reads unsigned char because a negative char would make `c
// >> 4` a negative index into digits.
std::string hex(const std::string& bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// The task files as the client daemon writes them, encrypted here with the openssl program.
class TaskFiles : public FrameworkTest {
 protected:
  // The files must go after each test, since task ids and the IV setting path name real places
  // that a later test would read again. The error_code overloads keep a path that was never
  // created from throwing.
  void TearDown() override {
    boost::system::error_code error;
    boost::filesystem::remove_all(ts_paths::tasks_dir(), error);
    boost::filesystem::remove(task_files::specials_iv_setting_path(), error);
    FrameworkTest::TearDown();
  }

  // Counter-mode encryption of plaintext with a 32-byte key and an IV of at most one block.
  std::string openssl_ctr(const std::string& cipher, const std::string& key, const std::string& iv,
                          const std::string& plaintext) {
    // Both file names are fixed, so each call overwrites the files of the call before; this works
    // because the ciphertext is returned as bytes, not as a path.
    const std::string in = path("plain");
    const std::string out = path("cipher");
    write_file(in, plaintext);
    // Naming a provider on the openssl command line stops the automatic load of the default one,
    // so it has to be named beside gostprov.
    const std::string providers = cipher == "kuznyechik-ctr" ? " -provider gostprov -provider default" : "";
    std::string output;
    // With -K and -iv openssl takes the key and IV as they are: no password derivation and no salt
    // header. Counter mode adds no padding either, so the output is as long as the plaintext.
    const int status = run_command("openssl enc" + providers + " -" + cipher + " -K " + hex(key) + " -iv " +
                                       hex(iv) + " -in " + shell_quoted(in) + " -out " + shell_quoted(out),
                                   &output);
    // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. What openssl printed becomes the failure message.
    EXPECT_EQ(status, 0) << output;
    return read_file(out);
  }
  // The IV is looked up at call time, so an IV setting file that exists at that moment changes the
  // ciphertext. A test that wants a fixed IV calls openssl_ctr itself.
  std::string camellia(const std::string& key, const std::string& plaintext) {
    return openssl_ctr("camellia-256-ctr", key, task_files::specials_iv_text(), plaintext);
  }
  // The gost provider's Kuznyechik counter mode takes half a block of IV: the two IV bytes and zeros.
  std::string kuznyechik(const std::string& key, const std::string& plaintext) {
    // Two bytes plus six zeros make 8, half of the cipher's 16-byte block. The zeros come from the
    // count constructor, because a literal of zero bytes would convert to an empty string.
    return openssl_ctr("kuznyechik-ctr", key,
                       voduvuva_common::secret_iv_text().substr(0, 2) + std::string(6, '\0'), plaintext);
  }

  TsModuleOptions options_with_task(const std::string& task_id) {
    TsModuleOptions options;
    options.task_id = task_id;
    options.operation = ModuleOperation::backup;
    return options;
  }
  // The content is written as given, with no newline added, so a test decides whether the secret
  // line is terminated.
  void write_secret(const std::string& name, const std::string& content) {
    write_file(task_files::secret_path(name), content);
  }
};

const std::string secret_line = "Zq81-task-secret";  // 16 bytes: zero-padded to the key
// The key that the loaders must derive from secret_line: 16 characters and 16 zero bytes. Tests
// put the short line in the secret file and encrypt with this one. It must stay below secret_line,
// since constants in one file are initialised in order of definition.
const std::string padded_key = secret_line + std::string(16, '\0');

TEST_F(TaskFiles, PathsOfTheTaskFiles) {
  const std::string tasks = ts_paths::tasks_dir();
  // The double slash is part of the expected text for the secret path, unlike the two paths below.
  // Tidying it would open the same file but break this comparison and the log lines that quote the
  // path.
  EXPECT_EQ(task_files::secret_path("77"), tasks + "//task_secret_77");
  EXPECT_EQ(task_files::specials_path("77"), tasks + "/module_specials_77");
  EXPECT_EQ(task_files::storages_path("77"), tasks + "/77.client_defined_storages");

  TestModule module(options_with_task("77"));
  EXPECT_EQ(module.task_secret_file_path(), tasks + "//task_secret_77");
  // Capture starts after the first module, so the single Error line checked below belongs to the
  // module without a task.
  test_support::LogCapture log;
  TestModule without_task;
  // An empty task id still yields a path, ending in the bare prefix; the Error line is what tells
  // the caller about it.
  EXPECT_EQ(without_task.task_secret_file_path(), tasks + "//task_secret_");
  EXPECT_EQ(log.texts("Error"), std::vector<std::string>{"Task ID is empty"});
}

TEST_F(TaskFiles, KeyIsTheSecretLineCutOrZeroPaddedTo32Bytes) {
  struct Case {
    std::string line;
    std::string key;
  };
  const std::string long_line = "0123456789abcdef0123456789ABCDEF-and-more";
  // Five letters get 27 zero bytes, the 41-character line loses its last 9, and exactly 32
  // characters stay unchanged. A carriage return counts as a key byte: "crlf\r" is 5 bytes plus 27
  // zeros, so a secret file with Windows line ends gives a different key.
  const std::vector<Case> cases = {
      {"abcde", "abcde" + std::string(27, '\0')},
      {long_line, long_line.substr(0, 32)},
      {long_line.substr(0, 32), long_line.substr(0, 32)},
      {"crlf\r", "crlf\r" + std::string(27, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(task_files::cipher_key(c.line), c.key) << c.line;
    EXPECT_EQ(task_files::cipher_key(c.line).size(), task_files::key_bytes);
  }
}

TEST_F(TaskFiles, SpecialsDecryptIntoTheMapWithoutReachingTheLog) {
  const std::string plaintext = R"({"alpha":"Vx7-first-value","beta":"Vx7-second-value"})";
  // The second line guards against the whole file being used as the key: just the text before the
  // first newline may count.
  write_secret("77", secret_line + "\nsecond line is not used\n");
  write_file(task_files::specials_path("77"), camellia(padded_key, plaintext));

  // Created before the module, so that lines written during its construction are searched for
  // secrets too.
  test_support::LogCapture log;
  TestModule module(options_with_task("77"));
  ASSERT_TRUE(module.load_specials("")) << log.all();
  EXPECT_EQ(module.specials_text, plaintext);
  EXPECT_EQ(module.module_specials,
            (std::map<std::string, std::string>{{"alpha", "Vx7-first-value"}, {"beta", "Vx7-second-value"}}));
  EXPECT_TRUE(log.contains("Module specials exists: 2"));
  EXPECT_TRUE(log.contains("Check module specials: " + task_files::secret_path("77")));
  // Both values start with "Vx7-", so one search for the prefix covers them and also catches a
  // value that was logged in part.
  for (const std::string& secret : {secret_line, std::string("Vx7-")})
    EXPECT_FALSE(log.contains(secret)) << log.all();
}

TEST_F(TaskFiles, SecretLinesThatGiveTheSameKey) {
  const std::string long_line = "0123456789abcdef0123456789ABCDEF-and-more";
  struct Case {
    std::string secret_file;
    std::string key;
  };
  // Rows two and three differ in the final newline alone and must give the same key, so a secret
  // file without a newline is as good as one with it.
  const std::vector<Case> cases = {
      {long_line + "\n", long_line.substr(0, 32)},
      {"abcde\n", "abcde" + std::string(27, '\0')},
      {"abcde", "abcde" + std::string(27, '\0')},
  };
  // Each pass reuses task id 5 and overwrites both of its files. The file is encrypted with the
  // expected key, so decryption works just when the module derives that same key.
  for (const Case& c : cases) {
    write_secret("5", c.secret_file);
    write_file(task_files::specials_path("5"), camellia(c.key, R"({"k":"v"})"));
    TestModule module(options_with_task("5"));
    ASSERT_TRUE(module.load_specials(""));
    // The count is the real check of the key: load_specials also returns true after decrypting
    // with a wrong one, but then the map is empty.
    EXPECT_EQ(module.module_specials.size(), 1u) << c.secret_file;
  }
}

// The blocks share one tasks directory and run in order, so files written in one are still there
// in the next. The second block relies on the secret of task 8 from the first, and the part
// without a secret must come before the part that gets one.
TEST_F(TaskFiles, SpecialsWithoutFileOrTaskOrWithWrongKey) {
  {
    // No specials file: nothing to load.
    write_secret("8", secret_line + "\n");
    TestModule module(options_with_task("8"));
    EXPECT_TRUE(module.load_specials(""));
    EXPECT_TRUE(module.module_specials.empty());
    EXPECT_TRUE(module.specials_text.empty());
  }
  {
    // An empty specials file.
    write_file(task_files::specials_path("8"), "");
    test_support::LogCapture log;
    TestModule module(options_with_task("8"));
    EXPECT_TRUE(module.load_specials(""));
    EXPECT_TRUE(module.specials_text.empty());
    // An empty file is not an error: the loader returns true and says in the log that there are no
    // specials.
    EXPECT_TRUE(log.contains("bool TsModuleUniversal::load_specials(const string&): no module specials"));
  }
  {
    // No task id and no part: nothing is read.
    test_support::LogCapture log;
    TestModule module;
    EXPECT_TRUE(module.load_specials(""));
    // The log must be wholly empty, so the loader has to return before asking for the secret path,
    // which would log "Task ID is empty".
    EXPECT_TRUE(log.lines().empty()) << log.all();
  }
  {
    // A part without a task secret.
    TestModule module;
    // A missing secret is a failure, while a missing specials file, as for task 8 above, is not.
    EXPECT_FALSE(module.load_specials("part-9"));
  }
  {
    // A part with its files.
    write_secret("part-9", secret_line);
    // The part name takes the place of the task id in both file names, and the module itself needs
    // no task id.
    write_file(task_files::specials_path("part-9"), camellia(padded_key, R"({"p":"q"})"));
    TestModule module;
    EXPECT_TRUE(module.load_specials("part-9"));
    EXPECT_EQ(module.module_specials.at("p"), "q");
  }
  {
    // A wrong key gives arbitrary bytes, no JSON object, no specials and still true.
    write_secret("9", "another secret\n");
    // The file is encrypted with padded_key while the secret file holds another line. Counter mode
    // carries no integrity check, so decryption itself cannot notice the mismatch; it shows when
    // the bytes are parsed.
    write_file(task_files::specials_path("9"), camellia(padded_key, R"({"k":"Vx7-value"})"));
    test_support::LogCapture log;
    TestModule module(options_with_task("9"));
    EXPECT_TRUE(module.load_specials(""));
    EXPECT_TRUE(module.module_specials.empty());
    EXPECT_TRUE(log.contains(": no module specials"));
    EXPECT_FALSE(log.contains("Vx7-value"));
  }
  {
    // An empty first line of the secret fails.
    write_secret("10", "\nlater line\n");
    test_support::LogCapture log;
    TestModule module(options_with_task("10"));
    // The text on the second line is not taken as a substitute for the empty first one.
    EXPECT_FALSE(module.load_specials(""));
    EXPECT_EQ(log.texts("Error"),
              std::vector<std::string>{
                  "bool TsModuleUniversal::load_specials(const string&): task secret is empty"});
  }
}

TEST_F(TaskFiles, SpecialsTextEndsAtTheFirstZeroByte) {
  write_secret("11", secret_line);
  // The zero byte is appended as a char to a std::string, which keeps it. Inside one literal it
  // would end the text during conversion, and "tail" would never be encrypted.
  write_file(task_files::specials_path("11"),
             camellia(padded_key, std::string(R"({"a":"b"})") + '\0' + "tail"));
  TestModule module(options_with_task("11"));
  ASSERT_TRUE(module.load_specials(""));
  EXPECT_EQ(module.specials_text, R"({"a":"b"})");
}

TEST_F(TaskFiles, SpecialsIvComesFromARootOnlySettingFile) {
  const std::string setting = task_files::specials_iv_setting_path();
  const std::string own_iv = "0123456789ABCDEF";
  // The newline is not part of the IV: the value read back must be the bare 16 characters, one
  // cipher block.
  write_file(setting, own_iv + "\n");
  ::chmod(setting.c_str(), 0600);
  EXPECT_EQ(task_files::specials_iv_text(), own_iv);
  write_secret("12", secret_line);
  // Encrypts with own_iv directly instead of through camellia(), so the test does not lean on the
  // lookup it is checking.
  write_file(task_files::specials_path("12"),
             openssl_ctr("camellia-256-ctr", padded_key, own_iv, R"({"a":"b"})"));
  TestModule module(options_with_task("12"));
  ASSERT_TRUE(module.load_specials(""));
  // One entry shows that the module used the IV from the setting; with another IV the text would
  // not decrypt to JSON.
  EXPECT_EQ(module.module_specials.size(), 1u);

  // Readable by others, or of the wrong length: the built-in value, with a Warning that does not show it.
  ::chmod(setting.c_str(), 0644);
  {
    test_support::LogCapture log;
    EXPECT_NE(task_files::specials_iv_text(), own_iv);
    EXPECT_EQ(log.texts("Warning").size(), 1u);
    EXPECT_FALSE(log.contains(own_iv));
  }
  // The mode goes back to 0600 after this write, so the length of "short" is the one remaining
  // reason to refuse the file.
  write_file(setting, "short\n");
  ::chmod(setting.c_str(), 0600);
  {
    test_support::LogCapture log;
    EXPECT_EQ(task_files::specials_iv_text().size(), 16u);
    EXPECT_EQ(log.texts("Warning").size(), 1u);
  }
}

TEST_F(TaskFiles, StoragesDecryptIntoRecordsWithoutReachingTheLog) {
  // Five lines give three records. The empty line and the one whose id is not a number are skipped
  // without failing the load, and the lines after them are still read.
  const std::string plaintext =
      "{\"id\": 3, \"method\": {\"local-directory\": \"/backups/here\"}}\n"
      "\n"
      "{\"id\": \"not a number\", \"method\": {}}\n"
      "{\"id\": 5, \"method\": {\"cloud\": {\"cloud-host\": \"h\", \"secret-key\": \"Sk-9f8e7d\", "
      "\"access-key\": \"Ak-1a2b3c\"}}}\n"
      "{\"id\": 6, \"method\": {}}\n";
  write_secret("21", secret_line + "\n");
  write_file(task_files::storages_path("21"), kuznyechik(padded_key, plaintext));

  test_support::LogCapture log;
  TestModule module(options_with_task("21"));
  ASSERT_TRUE(module.load_client_defined_storages()) << log.all();
  ASSERT_EQ(module.client_defined_storages.size(), 3u) << log.all();
  // Records keep the order of the file. The type follows from the method: 1 for "local-directory",
  // 2 for "cloud", 3 when it has neither.
  EXPECT_EQ(module.client_defined_storages[0].type, 1);
  EXPECT_EQ(module.client_defined_storages[0].id, 3);
  // For a local directory the json field holds the bare path, not JSON text.
  EXPECT_EQ(module.client_defined_storages[0].json, "/backups/here");
  EXPECT_EQ(module.client_defined_storages[1].type, 2);
  EXPECT_EQ(module.client_defined_storages[1].id, 5);
  // The record must keep the secret key for later use, although the log may not show it.
  EXPECT_NE(module.client_defined_storages[1].json.find("Sk-9f8e7d"), std::string::npos);
  EXPECT_EQ(module.client_defined_storages[2].type, 3);
  EXPECT_TRUE(log.contains("CLient defined methods of access to the storage: 3"));
  EXPECT_TRUE(log.contains("Found the file of methods: " + task_files::storages_path("21") + ", size: "));
  for (const std::string& secret : {secret_line, std::string("Sk-9f8e7d"), std::string("Ak-1a2b3c")})
    EXPECT_FALSE(log.contains(secret)) << log.all();
}

TEST_F(TaskFiles, StoragesOfThreeLinesWithOneEmptyAndOneInvalid) {
  // The last line has no "id" and no newline after it, so the text ends inside a record that must
  // be dropped. One of the three lines remains.
  const std::string plaintext =
      "{\"id\": 3, \"method\": {\"local-directory\": \"/b\"}}\n\n{\"method\": {\"cloud\": {}}}";
  write_secret("22", secret_line);
  write_file(task_files::storages_path("22"), kuznyechik(padded_key, plaintext));
  test_support::LogCapture log;
  TestModule module(options_with_task("22"));
  ASSERT_TRUE(module.load_client_defined_storages());
  EXPECT_EQ(module.client_defined_storages.size(), 1u);
  EXPECT_TRUE(log.contains("CLient defined methods of access to the storage: 1"));
}

TEST_F(TaskFiles, StoragesWithoutTaskSecretOrFile) {
  {
    test_support::LogCapture log;
    TestModule module;
    // No task id means nothing to load, which counts as success; a task id without a secret file,
    // in the next block, is a failure.
    EXPECT_TRUE(module.load_client_defined_storages());
    EXPECT_TRUE(log.contains("No task id -  client defined storages loading skipped"));
  }
  {
    test_support::LogCapture log;
    TestModule module(options_with_task("31"));
    EXPECT_FALSE(module.load_client_defined_storages());
    EXPECT_EQ(
        log.texts("Error"),
        std::vector<std::string>{"bool TsModuleUniversal::load_client_defined_storages(): task secret file "
                                 "doesn't exist: " +
                                 task_files::secret_path("31")});
  }
  {
    write_secret("32", secret_line);
    test_support::LogCapture log;
    TestModule module(options_with_task("32"));
    EXPECT_TRUE(module.load_client_defined_storages());
    EXPECT_TRUE(module.client_defined_storages.empty());
    EXPECT_TRUE(log.texts("Error").empty());
  }
  {
    // An empty secret line: no storages, but no failure either.
    write_secret("33", "\n");
    // The storages file exists here, so the empty secret is what stops the load. Its content does
    // not matter, as no key is there to decrypt it.
    write_file(task_files::storages_path("33"), "whatever");
    test_support::LogCapture log;
    TestModule module(options_with_task("33"));
    // The two loaders differ here: load_specials returns false for an empty secret line, this one
    // logs the same kind of Error and returns true.
    EXPECT_TRUE(module.load_client_defined_storages());
    EXPECT_TRUE(module.client_defined_storages.empty());
    EXPECT_EQ(log.texts("Error"),
              std::vector<std::string>{
                  "bool TsModuleUniversal::load_client_defined_storages(): task secret is empty"});
  }
  {
    // A wrong key: every line fails its record check, the list stays empty.
    write_secret("34", "wrong");
    write_file(task_files::storages_path("34"), kuznyechik(padded_key, "{\"id\": 3, \"method\": {}}\n"));
    test_support::LogCapture log;
    TestModule module(options_with_task("34"));
    EXPECT_TRUE(module.load_client_defined_storages());
    EXPECT_TRUE(module.client_defined_storages.empty());
    EXPECT_TRUE(log.contains("0 methods of access to client defined storage loaded"));
  }
}

// A FIFO in place of a task file is refused at once, never waited for: the loaders answer as for a
// file that does not open, with the reason on the Error line.
TEST_F(TaskFiles, FifoInPlaceOfATaskFileIsRefusedWithoutWaiting) {
  const std::string specials_signature = "bool TsModuleUniversal::load_specials(const string&)";
  const std::string storages_signature = "bool TsModuleUniversal::load_client_defined_storages()";
  struct Case {
    const char* name;
    std::string task;
    std::string fifo;  // the path made a FIFO; the other task files are regular
    bool storages;     // which loader runs
    // The expected answer differs by loader: load_specials fails when a file cannot be opened,
    // load_client_defined_storages returns true with an empty list.
    bool result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"secret for the specials", "41", task_files::secret_path("41"), false, false,
       specials_signature + ": can't open task secret file: " + task_files::secret_path("41") +
           ": not a regular file"},
      {"specials", "42", task_files::specials_path("42"), false, false,
       specials_signature + ": can't open module specials: " + task_files::specials_path("42") +
           ": not a regular file"},
      {"secret for the storages", "43", task_files::secret_path("43"), true, true,
       storages_signature + ": can't open task secret file: " + task_files::secret_path("43") +
           ": not a regular file"},
      {"storages", "44", task_files::storages_path("44"), true, true,
       storages_signature + ": can't open: " + task_files::storages_path("44") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The secret is written unless it is the FIFO itself, because mkfifo fails on a path that
    // exists. In the other rows the loader needs a readable secret to get as far as the second
    // file.
    if (c.fifo != task_files::secret_path(c.task)) write_secret(c.task, secret_line);
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
    test_support::LogCapture log;
    TestModule module(options_with_task(c.task));
    // Nothing opens the FIFO for writing, so a loader that used a plain blocking open would hang
    // here instead of failing.
    EXPECT_EQ(c.storages ? module.load_client_defined_storages() : module.load_specials(""), c.result);
    // Comparing the whole list also proves that the refusal is reported once.
    EXPECT_EQ(log.texts("Error"), std::vector<std::string>{c.error});
    EXPECT_TRUE(module.module_specials.empty());
    EXPECT_TRUE(module.client_defined_storages.empty());
  }
}

}  // namespace
