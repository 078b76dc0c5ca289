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

// The agent's command line for the remote host, and whether the restriction list here goes along.
struct RemoteAgentCommand {
  agent_command::CommandLine line;
  bool restrictions_here = false;
};

// The host and the login of a remote backup, and the ssh prefix of every remote command.
struct RemotePeer {
  RemotePeer(const std::string& remote_host, const std::string& remote_user)
      : host(remote_host),
        user(remote_user),
        ssh_prefix("ssh -q -l " + agent_command::escaped(user) + " " + agent_command::escaped(host) + " ") {}

  const std::string& host;
  const std::string& user;
  const std::string ssh_prefix;
};

// A mode the remote backup does not support: the Error line signature + text, and false.
bool refuse_mode(const char* text) {
  TsLog(TsLogLvl::Error) << remote_signature << text << std::endl;
  return false;
}

// The common backup command with the task's files, " -X " for a restriction list that goes along, and
// " 2>&1"; false after the Error line of a mode the remote backup does not support or of a refused value.
bool remote_agent_command(TsModuleUniversal& module, const TsModuleOptions& options,
                          RemoteAgentCommand& command) {
  std::string common;
  if (!module.make_backup_cmd_common(common)) return false;
  if (options.autonomous)
    return refuse_mode(": Autonomous mode is not supported for remote backup tsfd mode");
  command.line = agent_command::CommandLine(common);
  agent_command::CommandLine& backup = command.line;
  agent_command::add_task(backup, options, module.task_secret_file_path(), module.meta_file_path(), " -N ");
  if (options.dgst) return refuse_mode(": Digital signature is not supported for remote backup tsfd mode");
  command.restrictions_here = exists_here(options.restriction_list_file);
  const std::string remote_restrictions =
      module.snapshot_directory_path() + "/" + fs::path(options.restriction_list_file).filename().string();
  if (options.local_restrictions && command.restrictions_here) backup.value(" -X ", remote_restrictions);
  if (options.crypto_algorithm != "nocrypt")
    return refuse_mode(": Encrytping signature is not supported for remote backup tsfd mode");
  backup.fixed(" 2>&1");
  return backup.check(remote_signature);
}

// The login and the host as words of their own for ssh and scp; false after the Error line.
bool usable_peer(const RemotePeer& peer) {
  if (usable_peer_word(peer.host) && usable_peer_word(peer.user)) return true;
  TsLog(TsLogLvl::Error) << remote_signature
                         << ": the remote host and user must not be empty, begin with '-' or hold a control "
                            "character"
                         << std::endl;
  return false;
}

bool host_answers(const RemotePeer& peer) {
  TsLog(TsLogLvl::Info) << "Testing connection to remote host: " << peer.host << std::endl;
  std::string output;
  const std::string probe = peer.ssh_prefix + " -o ConnectTimeout=" + std::to_string(5) +
                            " -o PasswordAuthentication=no -o PubkeyAuthentication=yes" + " -o " +
                            "BatchMode=yes 'exit 0'";
  if (system_commands::run(probe, output) != 0) {
    TsLog(TsLogLvl::Error) << remote_signature << ": the ssh unable to connect. "
                           << "command output: " << output << "\n"
                           << "ssh connection failed to: " << peer.host << std::endl;
    return false;
  }
  return true;
}

// Runs a command on the remote host: true when it ended with 0. command receives the line that ran it.
bool ran_over_ssh(const RemotePeer& peer, const agent_command::CommandLine& remote, std::string& command,
                  std::string& output) {
  const auto line = over_ssh(peer.ssh_prefix, remote);
  command = line.text();
  return os_commands::run_checked(remote_signature, program, line, output) == 0;
}

// Runs "test" with its switch on the remote host for the path, named in a refusal by name.
bool remote_test(const RemotePeer& peer, const char* test, const std::string& path, const char* name,
                 std::string& command, std::string& output) {
  agent_command::CommandLine line(test);
  line.value(" ", path, name);
  return ran_over_ssh(peer, line, command, output);
}

// The temporary directory is neither made nor removed there: it must be there already.
bool remote_directory_exists(const RemotePeer& peer, const std::string& directory) {
  std::string command;
  std::string output;
  if (remote_test(peer, "test -d", directory, "temporary directory", command, output)) return true;
  TsLog(TsLogLvl::Error) << remote_signature << "command output: " << output << "\n"
                         << "folder: " << directory << " does not exist on remote host: " << peer.host
                         << std::endl;
  return false;
}

bool make_remote_directories(const RemotePeer& peer, const std::string& snapshot_directory,
                             const std::string& reference_meta_file) {
  TsLog(TsLogLvl::Info) << "Creating directories on remote host: " << peer.host << std::endl;
  agent_command::CommandLine make_directories("mkdir -p");
  make_directories.value(" ", snapshot_directory, "meta-information directory")
      .value(" ", ts_paths::tasks_dir() + "/", "task directory");
  if (!reference_meta_file.empty())
    make_directories.value(" ", directory_part(reference_meta_file), "reference meta directory");
  std::string command;
  std::string output;
  if (ran_over_ssh(peer, make_directories, command, output)) return true;
  log_command_error(TsLogLvl::Error, remote_signature, command, output);
  return false;
}

// The connection test, the temporary directory there and the directories the copies go to; false after
// the Error line of the first that fails, with nothing copied yet.
bool prepare_remote_host(const RemotePeer& peer, const TsModuleOptions& options,
                         const std::string& snapshot_directory) {
  return host_answers(peer) && remote_directory_exists(peer, options.tmp_operation_directory) &&
         make_remote_directories(peer, snapshot_directory, options.reference_meta_file);
}

// The scp command line of one file to the peer, or from it when from_remote is set.
agent_command::CommandLine scp(const RemotePeer& peer, const std::string& from, const std::string& to,
                               bool from_remote) {
  agent_command::CommandLine line("/usr/bin/scp");
  if (from_remote) {
    line.value(" ", peer.user, "remote user")
        .value("@", peer.host, "remote host")
        .value(":", from, "remote file");
    line.value(" ", to, "local file");
  } else {
    line.value(" ", from, "local file");
    line.value(" ", peer.user, "remote user")
        .value("@", peer.host, "remote host")
        .value(":", to, "remote path");
  }
  return line;
}

// Runs one scp line; false after the Error line with the command and its output.
bool copy_with(const agent_command::CommandLine& line) {
  std::string output;
  if (os_commands::run_checked(remote_signature, program, line, output) == 0) return true;
  log_command_error(TsLogLvl::Error, remote_signature, line.text(), output);
  return false;
}

// The task secret file, the list file, the restriction list and the reference meta file, in that order.
bool copy_to_remote(TsModuleUniversal& module, const TsModuleOptions& options, const RemotePeer& peer,
                    bool restrictions_here) {
  TsLog(TsLogLvl::Info) << "Coping files to remote host: " << peer.host << std::endl;
  std::vector<std::pair<std::string, std::string>> copies{
      {module.task_secret_file_path(), module.task_secret_file_path()},
      {options.resource_list_file, options.resource_list_file}};
  if (restrictions_here) copies.emplace_back(options.restriction_list_file, module.snapshot_directory_path());
  if (!options.reference_meta_file.empty())
    copies.emplace_back(options.reference_meta_file, directory_part(options.reference_meta_file));
  for (const auto& copy : copies)
    if (!copy_with(scp(peer, copy.first, copy.second, false))) return false;
  return true;
}

bool run_remote_agent(TsModuleUniversal& module, bool& runs_remotely, const RemotePeer& peer,
                      const agent_command::CommandLine& backup) {
  TsLog(TsLogLvl::Info) << "Starting remote TSFD execution on remote host: " << peer.host << std::endl;
  const std::string remote_backup = over_ssh(peer.ssh_prefix, backup).text();
  std::string agent_output;
  std::string progress;
  bool agent_result = false;
  {
    const RemoteAgentRun remote_run(runs_remotely);
    agent_result = module.run_tsfd_command(remote_backup, agent_output, progress);
  }
  if (!agent_result) {
    TsLog(TsLogLvl::Error) << remote_signature << ": remote TSFD command " << remote_backup << "\n"
                           << " produced an error, "
                           << "tsfd out: " << agent_output << std::endl;
    return false;
  }
  TsLog(TsLogLvl::Info) << "Remote TSFD execution finished successfully" << std::endl;
  return true;
}

bool remote_meta_file_exists(const RemotePeer& peer, const std::string& meta_file) {
  std::string command;
  std::string output;
  if (remote_test(peer, "test -f", meta_file, "meta file", command, output)) return true;
  TsLog(TsLogLvl::Error) << remote_signature << ": the following command produced an error: " << command
                         << "\n"
                         << "command output: " << output << "\n"
                         << "metafile: " << meta_file << " does not exist on remote host: " << peer.host
                         << std::endl;
  return false;
}

// The meta file the remote agent wrote, to the same path here.
bool fetch_meta_file(const RemotePeer& peer, const std::string& meta_file) {
  if (!remote_meta_file_exists(peer, meta_file)) return false;
  TsLog(TsLogLvl::Info) << "Coping resulting files from remote host: " << peer.host << std::endl;
  return copy_with(scp(peer, meta_file, meta_file, true));
}

// The clean-up on a way out that failed: its own failure is only a warning, an exception included.
void cleanup_after_failure(TsModuleUniversal& module, const std::string& ssh_prefix) {
  try {
    module.cleanup_remote_host(ssh_prefix);
  } catch (const std::exception& error) {
    TsLog(TsLogLvl::Warning) << cleanup_signature << ": exception: " << error.what() << std::endl;
  } catch (...) {
    TsLog(TsLogLvl::Warning) << cleanup_signature << ": unknown exception" << std::endl;
  }
}

}  // namespace

bool TsModuleUniversal::make_backup_remotely() {
  try {
    RemoteAgentCommand backup;
    if (!remote_agent_command(*this, options_, backup)) return false;
    const RemotePeer peer(options_.remote_backup_host, options_.remote_user);
    if (!usable_peer(peer) || !prepare_remote_host(peer, options_, snapshot_directory_path())) return false;

    // From the first copy on, every way out takes the copies away again, an exception included. After a
    // successful backup the clean-up runs below, where its failure is only a warning.
    ts_resources::ScopeGuard remove_copies([this, &peer] { cleanup_after_failure(*this, peer.ssh_prefix); });
    if (!copy_to_remote(*this, options_, peer, backup.restrictions_here) ||
        !run_remote_agent(*this, tsfd_runs_remotely, peer, backup.line) ||
        !fetch_meta_file(peer, meta_file_path()))
      return false;

    remove_copies.dismiss();
    if (!cleanup_remote_host(peer.ssh_prefix))
      TsLog(TsLogLvl::Warning) << remote_signature << ": unable to cleanup remote host: " << peer.host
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
