#pragma once
// What the backup and the restore runs share: a stand-in service with the token of the runs, the task
// directory, the command lines of a backup, the stand-in agent's store and call log, and the snapshot
// file that a backup names.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "module_run.h"
#include "test_support/walk_support.h"

namespace e2e {

constexpr std::int64_t first_end = 1700000000;  // the stand-in's clock; every generated time lies before it
constexpr std::int64_t second_end = 1700000100;
inline const std::string defect_warning =
    "The work of the module has completed without a guarantee of completeness and consistency of the data or "
    "there are infrastructure issues. Please check the task log";
inline constexpr const char* snapshot_label = "MAIN SNAPSHOT FILENAME:";

// The value after a label up to the line's end, from the first line that holds the label.
inline std::string value_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return std::string();
  const auto begin = at + label.size();
  return text.substr(begin, text.find('\n', begin) - begin);
}

class WorkmailRun : public ModuleRun {
 protected:
  void SetUp() override {
    ModuleRun::SetUp();
    tmp_ = work_.path() + "/task";
    boost::filesystem::create_directories(tmp_);
  }

  // A started stand-in service that knows the token of the runs; the module is configured for it.
  std::unique_ptr<fake_workmail::Server> serve(fake_workmail::State state, const std::string& config = "") {
    fake_workmail::Settings settings;
    settings.token = token;
    auto server = test_support::start_service(std::move(state), settings);
    write_config_for(*server, config);
    return server;
  }

  std::vector<std::string> backup_args(const std::string& archive, const std::string& resource = "d.test",
                                       const std::string& type = "-1") const {
    return {type, "-b", resource, "-d", tmp_, "-n", archive, "-m", "media1", "-T", "T1"};
  }
  std::vector<std::string> incremental_args(const std::string& archive, const std::string& snapshot,
                                            const std::string& resource = "d.test") const {
    auto args = backup_args(archive, resource, "-2");
    args.push_back("-s");
    args.push_back(snapshot);
    return args;
  }

  // The data tree of an archive in the stand-in agent's store.
  boost::filesystem::path stored(const std::string& archive) const {
    return boost::filesystem::path(root_) / "var" / "fake_tsfd_store" / "media1" / archive / "data" /
           "vk_workmail";
  }

  // Every agent run so far, each as its argv.
  std::vector<std::vector<std::string>> agent_calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(root_ + "/var/fake_tsfd_calls.log");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> argv;
      const boost::json::value parsed = boost::json::parse(line);
      for (const auto& word : parsed.as_array()) argv.emplace_back(word.as_string().c_str());
      calls.push_back(argv);
    }
    return calls;
  }

  // A copy of the snapshot file that a backup named: a run that takes a snapshot removes it.
  std::string snapshot_copy(const RunResult& backup) {
    const boost::filesystem::path snapshot(value_after(backup.out, snapshot_label));
    const boost::filesystem::path copy =
        boost::filesystem::path(work_.path()) / boost::filesystem::unique_path("copy-%%%%%%.snap");
    boost::filesystem::copy_file(snapshot, copy);
    return copy.string();
  }

  std::string tmp_;
};

}  // namespace e2e
