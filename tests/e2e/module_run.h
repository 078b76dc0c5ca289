#pragma once
// The fixture of the runs of the real executable: a temporary installation root with the stand-in agent
// installed where the module looks for it, the module's configuration for a stand-in service over TLS,
// and the check that no run lets the access token out.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/module_process.h"
#include "test_support/tls_support.h"

namespace e2e {

inline constexpr const char* token = "e2e-SECRET-token-41";

inline bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

class ModuleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = work_.path() + "/root";
    for (const char* sub : {"etc", "log", "var/tasks", "bin", "keys"})
      boost::filesystem::create_directories(root_ + "/" + sub);
    boost::filesystem::create_symlink(TSFD_BINARY, root_ + "/bin/tsfd");
    std::ofstream(root_ + "/keys/master-key") << "master\n";
    std::ofstream(root_ + "/keys/secret-key.pem") << "secret\n";
    std::ofstream(root_ + "/var/tasks/task_secret_T1") << "task secret\n";
  }

  // Every line the runs left in the installation's log files, and everything they printed, is free of
  // the access token.
  void TearDown() override {
    for (const auto& entry : boost::filesystem::recursive_directory_iterator(root_ + "/log")) {
      if (boost::filesystem::is_regular_file(entry.path())) {
        EXPECT_FALSE(contains(read_file(entry.path().string()), token)) << entry.path();
      }
    }
    for (const auto& printed : printed_) EXPECT_FALSE(contains(printed, token));
  }

  void write_config(const std::string& text) {
    std::ofstream out(root_ + "/etc/vu_zoreri_ro_zorazede.conf", std::ios::trunc);
    out << text;
  }

  void write_config_for(const fake_workmail::Server& server, const std::string& extra = "") {
    write_config("url " + test_support::target_of(server) + "\ntoken " + token +
                 "\nmax_message_size 4194304\nthreads_number 2\n" + extra);
  }

  std::map<std::string, std::string> environment(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("VODUVUVA_ROOT", root_);
    extra.emplace("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", test_support::TlsEnvironment::trusted().ca_cert_path);
    extra.emplace("GRPC_DNS_RESOLVER", "native");
    return extra;
  }

  RunResult run(const std::vector<std::string>& arguments,
                const std::string& program = VK_WORKMAIL_MODULE_PATH,
                const std::map<std::string, std::string>& extra = {}) {
    return run_from("", arguments, program, extra);
  }
  // A run started in the working directory given (empty: that of the test).
  RunResult run_from(const std::string& working_directory, const std::vector<std::string>& arguments,
                     const std::string& program = VK_WORKMAIL_MODULE_PATH,
                     const std::map<std::string, std::string>& extra = {}) {
    auto result = run_program(program, arguments, environment(extra), working_directory);
    keep(result);
    return result;
  }

  // A run with gRPC's own choice of name resolver, as an installation has it: the variable that sets
  // the native resolver for the other runs is not passed on.
  RunResult run_with_default_resolver(const std::vector<std::string>& arguments) {
    auto extra = environment();
    extra.erase("GRPC_DNS_RESOLVER");
    auto result = Process(VK_WORKMAIL_MODULE_PATH, arguments, extra, "", {"GRPC_DNS_RESOLVER"}).wait();
    keep(result);
    return result;
  }

  // A run that goes on while the test looks at it.
  std::unique_ptr<Process> start(const std::vector<std::string>& arguments,
                                 const std::map<std::string, std::string>& extra = {}) {
    return std::make_unique<Process>(VK_WORKMAIL_MODULE_PATH, arguments, environment(extra));
  }
  RunResult finish(Process& process) {
    auto result = process.wait();
    keep(result);
    return result;
  }

  std::string module_log() const { return read_file(root_ + "/log/vu_zoreri_ro_zorazede.log"); }

  test_support::TempDir work_;
  std::string root_;

 private:
  void keep(const RunResult& result) {
    printed_.push_back(result.out);
    printed_.push_back(result.err);
  }

  std::vector<std::string> printed_;
};

}  // namespace e2e
