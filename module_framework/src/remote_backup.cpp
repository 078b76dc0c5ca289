// The backup through a remote host: the agent runs there over ssh on copies of the task's files, and
// the meta file it writes is fetched back here.
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "agent_command.h"
#include "module_framework/safe_values.h"
#include "module_framework/system_commands.h"
#include "module_framework/ts_module_universal.h"
#include "os_commands.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_resources.h"

namespace {

namespace fs = boost::filesystem;

constexpr const char* remote_signature = "bool TsModuleUniversal::make_backup_remotely()";
constexpr const char* cleanup_signature = "bool TsModuleUniversal::cleanup_remote_host(const string&)";
constexpr const char* program = "remote host";

// The remote command as one argument of the local shell: in double quotes, with every character that
// stays special there preceded by a backslash. Its values were escaped for the remote shell already.
agent_command::CommandLine over_ssh(const std::string& ssh_prefix, const agent_command::CommandLine& remote) {
  agent_command::CommandLine line(ssh_prefix);
  if (remote.refused()) return line.refuse(remote.refusal());
  return line.fixed("\"" + agent_command::escaped_in_double_quotes(remote.text()) + "\"");
}

// The login and the host go to ssh and scp as words of their own: an empty one, one that ssh would
// take for an option, or one with a control character is refused.
bool usable_peer_word(const std::string& word) {
  return !word.empty() && word.front() != '-' && !modules_common::has_control_character(word);
}

bool exists_here(const std::string& path) {
  boost::system::error_code error;
  return !path.empty() && fs::exists(path, error);
}

std::string directory_part(const std::string& path) {
  return fs::path(path).parent_path().string();
}

void log_command_error(TsLogLvl::Level level, const char* signature, const std::string& command,
                       const std::string& output) {
  TsLog(level) << signature << ": the following command produced an error: " << command << "\n"
               << "command output: " << output << std::endl;
}

// Keeps the runner from taking the remote agent's process id for one of this host while it lives.
class RemoteAgentRun {
 public:
  explicit RemoteAgentRun(bool& flag) : flag_(flag) { flag_ = true; }
  ~RemoteAgentRun() { flag_ = false; }
  RemoteAgentRun(const RemoteAgentRun&) = delete;
  RemoteAgentRun& operator=(const RemoteAgentRun&) = delete;

 private:
  bool& flag_;
};

}  // namespace

bool TsModuleUniversal::make_backup_remotely() {
  try {
    std::string common;
    if (!make_backup_cmd_common(common)) return false;
    if (options_.autonomous) {
      TsLog(TsLogLvl::Error) << remote_signature
                             << ": Autonomous mode is not supported for remote backup tsfd mode" << std::endl;
      return false;
    }
    agent_command::CommandLine backup(common);
    backup.value(" -M ", options_.media_server)
        .value(" -N ", options_.archive_name)
        .value(" -T ", options_.task_id)
        .value(" -s ", task_secret_file_path())
        .value(" -m ", meta_file_path());
    if (options_.dgst) {
      TsLog(TsLogLvl::Error) << remote_signature
                             << ": Digital signature is not supported for remote backup tsfd mode"
                             << std::endl;
      return false;
    }
    const bool restrictions_here = exists_here(options_.restriction_list_file);
    const std::string remote_restrictions =
        snapshot_directory_path() + "/" + fs::path(options_.restriction_list_file).filename().string();
    if (options_.local_restrictions && restrictions_here) backup.value(" -X ", remote_restrictions);
    if (options_.crypto_algorithm != "nocrypt") {
      TsLog(TsLogLvl::Error) << remote_signature
                             << ": Encrytping signature is not supported for remote backup tsfd mode"
                             << std::endl;
      return false;
    }
    backup.fixed(" 2>&1");
    if (!backup.check(remote_signature)) return false;

    const std::string& host = options_.remote_backup_host;
    const std::string& user = options_.remote_user;
    if (!usable_peer_word(host) || !usable_peer_word(user)) {
      TsLog(TsLogLvl::Error)
          << remote_signature
          << ": the remote host and user must not be empty, begin with '-' or hold a control "
             "character"
          << std::endl;
      return false;
    }
    const std::string ssh_prefix =
        "ssh -q -l " + agent_command::escaped(user) + " " + agent_command::escaped(host) + " ";

    TsLog(TsLogLvl::Info) << "Testing connection to remote host: " << host << std::endl;
    std::string output;
    const std::string probe = ssh_prefix + " -o ConnectTimeout=" + std::to_string(5) +
                              " -o PasswordAuthentication=no -o PubkeyAuthentication=yes" + " -o " +
                              "BatchMode=yes 'exit 0'";
    if (system_commands::run(probe, output) != 0) {
      TsLog(TsLogLvl::Error) << remote_signature << ": the ssh unable to connect. "
                             << "command output: " << output << "\n"
                             << "ssh connection failed to: " << host << std::endl;
      return false;
    }

    agent_command::CommandLine test_directory("test -d");
    test_directory.value(" ", options_.tmp_operation_directory, "temporary directory");
    const auto directory_probe = over_ssh(ssh_prefix, test_directory);
    output.clear();
    if (os_commands::run_checked(remote_signature, program, directory_probe, output) != 0) {
      TsLog(TsLogLvl::Error) << remote_signature << "command output: " << output << "\n"
                             << "folder: " << options_.tmp_operation_directory
                             << " does not exist on remote host: " << host << std::endl;
      return false;
    }

    TsLog(TsLogLvl::Info) << "Creating directories on remote host: " << host << std::endl;
    agent_command::CommandLine make_directories("mkdir -p");
    make_directories.value(" ", snapshot_directory_path(), "meta-information directory")
        .value(" ", ts_paths::tasks_dir() + "/", "task directory");
    if (!options_.reference_meta_file.empty())
      make_directories.value(" ", directory_part(options_.reference_meta_file), "reference meta directory");
    const auto mkdir_command = over_ssh(ssh_prefix, make_directories);
    output.clear();
    if (os_commands::run_checked(remote_signature, program, mkdir_command, output) != 0) {
      log_command_error(TsLogLvl::Error, remote_signature, mkdir_command.text(), output);
      return false;
    }

    // From the first copy on, every way out takes the copies away again, an exception included. After a
    // successful backup the clean-up runs below, where its failure is only a warning.
    ts_resources::ScopeGuard remove_copies([this, &ssh_prefix] {
      try {
        cleanup_remote_host(ssh_prefix);
      } catch (const std::exception& error) {
        TsLog(TsLogLvl::Warning) << cleanup_signature << ": exception: " << error.what() << std::endl;
      } catch (...) {
        TsLog(TsLogLvl::Warning) << cleanup_signature << ": unknown exception" << std::endl;
      }
    });
    const auto fail = [](const std::string& command, const std::string& text) {
      log_command_error(TsLogLvl::Error, remote_signature, command, text);
      return false;
    };
    const auto scp = [&](const std::string& from, const std::string& to, bool from_remote) {
      agent_command::CommandLine line("/usr/bin/scp");
      if (from_remote) {
        line.value(" ", user, "remote user").value("@", host, "remote host").value(":", from, "remote file");
        line.value(" ", to, "local file");
      } else {
        line.value(" ", from, "local file");
        line.value(" ", user, "remote user").value("@", host, "remote host").value(":", to, "remote path");
      }
      return line;
    };

    TsLog(TsLogLvl::Info) << "Coping files to remote host: " << host << std::endl;
    std::vector<std::pair<std::string, std::string>> copies{
        {task_secret_file_path(), task_secret_file_path()},
        {options_.resource_list_file, options_.resource_list_file}};
    if (restrictions_here) copies.emplace_back(options_.restriction_list_file, snapshot_directory_path());
    if (!options_.reference_meta_file.empty())
      copies.emplace_back(options_.reference_meta_file, directory_part(options_.reference_meta_file));
    for (const auto& copy : copies) {
      const auto line = scp(copy.first, copy.second, false);
      output.clear();
      if (os_commands::run_checked(remote_signature, program, line, output) != 0)
        return fail(line.text(), output);
    }

    TsLog(TsLogLvl::Info) << "Starting remote TSFD execution on remote host: " << host << std::endl;
    const std::string remote_backup = over_ssh(ssh_prefix, backup).text();
    std::string agent_output;
    std::string progress;
    bool agent_result = false;
    {
      const RemoteAgentRun remote_run(tsfd_runs_remotely);
      agent_result = run_tsfd_command(remote_backup, agent_output, progress);
    }
    if (!agent_result) {
      TsLog(TsLogLvl::Error) << remote_signature << ": remote TSFD command " << remote_backup << "\n"
                             << " produced an error, "
                             << "tsfd out: " << agent_output << std::endl;
      return false;
    }

    TsLog(TsLogLvl::Info) << "Remote TSFD execution finished successfully" << std::endl;
    agent_command::CommandLine test_meta("test -f");
    test_meta.value(" ", meta_file_path(), "meta file");
    const auto meta_probe = over_ssh(ssh_prefix, test_meta);
    output.clear();
    if (os_commands::run_checked(remote_signature, program, meta_probe, output) != 0) {
      TsLog(TsLogLvl::Error) << remote_signature
                             << ": the following command produced an error: " << meta_probe.text() << "\n"
                             << "command output: " << output << "\n"
                             << "metafile: " << meta_file_path() << " does not exist on remote host: " << host
                             << std::endl;
      return false;
    }

    TsLog(TsLogLvl::Info) << "Coping resulting files from remote host: " << host << std::endl;
    const auto fetch = scp(meta_file_path(), meta_file_path(), true);
    output.clear();
    if (os_commands::run_checked(remote_signature, program, fetch, output) != 0)
      return fail(fetch.text(), output);

    remove_copies.dismiss();
    if (!cleanup_remote_host(ssh_prefix))
      TsLog(TsLogLvl::Warning) << remote_signature << ": unable to cleanup remote host: " << host
                               << std::endl;
    return true;
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Error) << remote_signature << ": exception: " << error.what() << std::endl;
  }
  return false;
}

bool TsModuleUniversal::cleanup_remote_host(const std::string& ssh_prefix) {
  TsLog(TsLogLvl::Info) << "Cleaning remote host" << std::endl;
  bool result = true;

  agent_command::CommandLine remove_files("rm");
  remove_files.value(" ", options_.resource_list_file, "list file")
      .value(" ", task_secret_file_path(), "task secret file")
      .value(" ", meta_file_path(), "meta file");
  if (exists_here(options_.restriction_list_file))
    remove_files.value(
        " ", snapshot_directory_path() + "/" + fs::path(options_.restriction_list_file).filename().string(),
        "restriction list");
  if (!options_.reference_meta_file.empty())
    remove_files.value(" ", options_.reference_meta_file, "reference meta file");

  agent_command::CommandLine remove_directories("rmdir");
  remove_directories.value(" ", snapshot_directory_path(), "meta-information directory");
  if (!options_.reference_meta_file.empty())
    remove_directories.value(" ", directory_part(options_.reference_meta_file), "reference meta directory");

  for (const auto* remote : {&remove_files, &remove_directories}) {
    const auto line = over_ssh(ssh_prefix, *remote);
    std::string output;
    if (os_commands::run_checked(cleanup_signature, program, line, output) != 0) {
      log_command_error(TsLogLvl::Warning, cleanup_signature, line.text(), output);
      result = false;
    }
  }
  return result;
}
