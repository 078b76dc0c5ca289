// tsfd: stand-in for the transfer and deduplication agent, for the tests and the demo. It keeps what the
// module relies on: the "TSFD PID: " line and the progress lines ("Packed: ", "Unpacked: ",
// "Transferred: "), the exit codes 0 (success), 1 (error), 2 (failed restore) and 100 (done with a
// defect), backups from a list file into a store of archives, "--add", restores of all or of listed paths,
// the listing of "-l <meta file> -v 1", the meta file at "-m" and "--verify". Every switch of the module's
// command lines is known; an unknown switch, a switch without its value, a switch that does not belong to
// the operation or a missing one ends the run with 1 and a message on standard error, so that a wrong
// command line shows in the tests.
//
// Root: the installation root (VODUVUVA_ROOT, see ts_paths.h); below, <var> is <root>/var.
//
// Store (archives on a media server):
//   <var>/fake_tsfd_store/<media server -M>/<archive name -N>/archive.json   media server, name, task, cipher
//   <var>/fake_tsfd_store/<media server -M>/<archive name -N>/data/<archive path>
// Each list-file line "   <local path> : <name>" stores the tree (or file) <local path> as <name>, so a
// WorkMail backup's data tree lands in data/vk_workmail/... A source given to -c that is not a list file
// is stored under its file name (a directory: its content at the top). Work files go to
// <var>/fake_tsfd_scratch and are removed at the end.
// Local archives (autonomous mode: -n, -u, -r): one file, a header line, one line of JSON, then
// "D <path>" and "F <size> <path>" records, each file's bytes after its record, and "END".
// Meta file (-m): JSON naming the media server and archive (or the local archive file); -l and the
// restore (-R, -m) find the archive through it; a restore whose -m file is missing takes -R as the name.
// Signatures (-g): the SHA-256 of the local archive file, or of the meta file on the media server;
// "--verify" compares the SHA-256 of the -n file with the -g file's bytes (the --public-key file must exist).
//
// Knobs (environment):
//   FAKE_TSFD_LOG=<file>        call log; default <var>/fake_tsfd_calls.log. Every run appends its argv
//                               (argv[0] included) as one JSON array of strings on one line, first thing.
//   FAKE_TSFD_EXIT=<0..255>     after the PID line: 100 does the work and then exits with 100; any other
//                               non-zero code exits at once with that code, nothing written.
//   FAKE_TSFD_KILL=<signal>     after the PID line, the agent kills itself with the signal (a number or
//                               a name such as TERM, KILL, INT, SEGV, with or without "SIG").
//   FAKE_TSFD_PAUSE_FILE=<path> after the PID line, the agent waits until <path> exists (before the kill
//                               and the exit knobs), so that a test can signal a running agent.
//   FAKE_TSFD_CHILD=1           after the PID line, the agent starts a child of its own that keeps the
//                               agent's output open until a signal ends it, and goes on (first of all
//                               the knobs).
//   FAKE_TSFD_PID_FILE=<path>   after the PID line (where the run prints one: the listing prints none),
//                               and before the pause, the agent writes its process id and a line end
//                               into <path>, which appears whole (it is renamed into place).
//   FAKE_TSFD_ON_CALL=<n>       the five knobs above act only on the run that is the n-th line of the
//                               call log; every other run works normally.
//   FAKE_TSFD_ORPHANS=<n>       every run, whatever FAKE_TSFD_ON_CALL says, leaves n orphans when its
//                               work is done: processes whose parent has ended (so that the nearest
//                               child subreaper, or init, adopts them) and that end as soon as they are
//                               adopted; the run ends once they have ended.
// A knob with a value it cannot take, or an unknown FAKE_TSFD_ variable, ends the run with 1.
//
// Operations, chosen by one switch: -c/-P backup, --add append (-U/-Z archive, or -u local file), -F base
// backup (the archive must exist; the meta file is written again), -l listing, -R/-r restore, --verify.
// Backups, appends and restores print "TSFD PID: <pid>" first; the listing prints one line per entry,
// "d <path>" or "f <size> <path>", in path order. The switches that shape the data (-e, -z, -x, -X, -S,
// -p, -A...) are checked and recorded, not acted on; -C is kept with the archive, and an append or restore
// of an encrypted archive must give the same -C. Files the run reads (-s, -X, -k, -S, lists) must exist.
// A restore of an archive that is not on the media server ends with 2; a listed path that the archive
// lacks is skipped with a line "Not in the archive: <path>". Symbolic links and special files in a source
// tree are not stored; the run then ends with 100. Names with control characters, "." or ".." components
// and absolute archive paths are refused with 1, and no write follows a symbolic link.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include "agent_args.h"
#include "agent_store.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_resources.h"

extern char** environ;

namespace json = boost::json;
using namespace fake_tsfd;

namespace {

constexpr const char* list_header = "TSFD file list:";

[[noreturn]] void refuse(const std::string& message, int code = 1) {
  throw AgentError(code, message);
}

fs::path var_directory() {
  return ts_paths::var_dir();
}
fs::path store_directory() {
  return var_directory() / "fake_tsfd_store";
}
fs::path scratch_parent() {
  return var_directory() / "fake_tsfd_scratch";
}

// ---- call log and knobs ----

// Appends the argv line to the call log and returns its line number there.
long record_call(int argc, char** argv) {
  const char* configured = std::getenv("FAKE_TSFD_LOG");
  fs::path log = configured != nullptr && *configured != '\0' ? fs::path(configured)
                                                              : var_directory() / "fake_tsfd_calls.log";
  if (configured == nullptr || *configured == '\0') fs::create_directories(log.parent_path());
  json::array call;
  for (int i = 0; i < argc; ++i) call.emplace_back(json::string(argv[i]));
  const std::string line = json::serialize(call) + "\n";

  ts_resources::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid())
    refuse("cannot open the call log '" + log.string() + "': " + voduvuva_common::strerror_string(errno));
  ::flock(fd.get(), LOCK_EX);
  const bool written = ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  long lines = 0;
  std::ifstream in(log.string(), std::ios::binary);
  for (char c; in.get(c);) lines += c == '\n' ? 1 : 0;
  ::flock(fd.get(), LOCK_UN);
  fd.reset();
  if (!written) refuse("cannot write the call log '" + log.string() + "'");
  return lines;
}

struct Knobs {
  bool child = false;
  int exit_code = 0;
  int kill_signal = 0;
  std::string pause_file;
  std::string pid_file;
  long orphans = 0;
};

long knob_number(const char* name, const std::string& text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    refuse(std::string(name) + " must be a number from " + std::to_string(low) + " to " +
           std::to_string(high) + ", got '" + text + "'");
  }
  return value;
}

int signal_number(const std::string& text) {
  static const std::pair<const char*, int> names[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT}, {"KILL", SIGKILL},
      {"SEGV", SIGSEGV}, {"PIPE", SIGPIPE}, {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
  const std::string name = text.rfind("SIG", 0) == 0 ? text.substr(3) : text;
  for (const auto& entry : names) {
    if (name == entry.first) return entry.second;
  }
  return static_cast<int>(knob_number("FAKE_TSFD_KILL", text, 1, 64));
}

Knobs read_knobs(long call) {
  auto get = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  // A misspelt knob would silently do nothing.
  static const std::set<std::string> known = {
      "FAKE_TSFD_LOG=",   "FAKE_TSFD_EXIT=",     "FAKE_TSFD_KILL=",    "FAKE_TSFD_PAUSE_FILE=",
      "FAKE_TSFD_CHILD=", "FAKE_TSFD_PID_FILE=", "FAKE_TSFD_ON_CALL=", "FAKE_TSFD_ORPHANS="};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string setting(*entry);
    if (setting.rfind("FAKE_TSFD_", 0) == 0 && known.count(setting.substr(0, setting.find('=') + 1)) == 0) {
      refuse("unknown knob " + setting.substr(0, setting.find('=')));
    }
  }
  Knobs knobs;
  if (!get("FAKE_TSFD_ORPHANS").empty())
    knobs.orphans = knob_number("FAKE_TSFD_ORPHANS", get("FAKE_TSFD_ORPHANS"), 0, 100);
  const std::string on_call = get("FAKE_TSFD_ON_CALL");
  if (!on_call.empty() && knob_number("FAKE_TSFD_ON_CALL", on_call, 1, 1000000000) != call) return knobs;
  if (!get("FAKE_TSFD_EXIT").empty())
    knobs.exit_code = static_cast<int>(knob_number("FAKE_TSFD_EXIT", get("FAKE_TSFD_EXIT"), 0, 255));
  if (!get("FAKE_TSFD_KILL").empty()) knobs.kill_signal = signal_number(get("FAKE_TSFD_KILL"));
  knobs.pause_file = get("FAKE_TSFD_PAUSE_FILE");
  knobs.pid_file = get("FAKE_TSFD_PID_FILE");
  if (!get("FAKE_TSFD_CHILD").empty())
    knobs.child = knob_number("FAKE_TSFD_CHILD", get("FAKE_TSFD_CHILD"), 1, 1) == 1;
  return knobs;
}

// A child that waits, with the agent's output open, until a signal ends it.
void start_child() {
  std::cout.flush();
  const pid_t child = ::fork();
  if (child < 0) refuse("cannot start a child: " + voduvuva_common::strerror_string(errno));
  if (child > 0) return;
  for (;;) ::pause();
}

// The process id into the file, whole: written under another name and renamed into place.
void write_pid_file(const fs::path& path) {
  const fs::path partial = path.string() + ".partial";
  write_file(partial, std::to_string(::getpid()) + "\n");
  fs::rename(partial, path);
}

// Child, process-id file, pause, kill and early exit; what is left for the end of the run is an exit
// code of 100.
void apply_knobs(const Knobs& knobs) {
  if (knobs.child) start_child();
  if (!knobs.pid_file.empty()) write_pid_file(knobs.pid_file);
  if (!knobs.pause_file.empty()) {
    const timespec tick{0, 10 * 1000 * 1000};
    while (!fs::exists(knobs.pause_file)) nanosleep(&tick, nullptr);
  }
  if (knobs.kill_signal != 0) {
    std::cout.flush();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(knobs.kill_signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, knobs.kill_signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), knobs.kill_signal);
    refuse("signal " + std::to_string(knobs.kill_signal) + " from FAKE_TSFD_KILL did not end the agent");
  }
  if (knobs.exit_code != 0 && knobs.exit_code != 100) {
    refuse("exit code " + std::to_string(knobs.exit_code) + " requested by FAKE_TSFD_EXIT", knobs.exit_code);
  }
}

// A child that starts the orphan and ends at once; the orphan ends as soon as its parent is another
// process. The run goes on once the orphan has ended: it is then a zombie of its new parent, or gone.
void leave_orphan() {
  std::cout.flush();
  int channel[2];
  if (::pipe(channel) != 0) refuse("cannot make a pipe: " + voduvuva_common::strerror_string(errno));
  const pid_t child = ::fork();
  if (child < 0) refuse("cannot start a child: " + voduvuva_common::strerror_string(errno));
  if (child == 0) {
    ::close(channel[0]);
    const pid_t self = ::getpid();
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      ::close(channel[1]);
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      const timespec tick{0, 1000 * 1000};
      while (::getppid() == self) nanosleep(&tick, nullptr);
      ::_exit(0);
    }
    const bool told = orphan > 0 && ::write(channel[1], &orphan, sizeof orphan) == sizeof orphan;
    ::_exit(told ? 0 : 1);
  }
  ::close(channel[1]);
  pid_t orphan = 0;
  const bool told = ::read(channel[0], &orphan, sizeof orphan) == sizeof orphan;
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!told) refuse("cannot leave an orphan");
  const timespec tick{0, 1000 * 1000};
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(orphan) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size() || text[name_end + 2] == 'Z') return;
    nanosleep(&tick, nullptr);
  }
}

// ---- inputs ----

fs::path existing_file(const CommandLine& line, const std::string& name, const std::string& what) {
  const fs::path path = line.value(name);
  if (!fs::is_regular_file(path))
    refuse(what + " (" + name + ") is not an existing file: '" + path.string() + "'");
  return path;
}

// An output file of the agent: its directory must exist already.
fs::path output_file(const CommandLine& line, const std::string& name, const std::string& what) {
  const fs::path path = fs::absolute(line.value(name));
  if (!fs::is_directory(path.parent_path()))
    refuse("the directory of the " + what + " (" + name + ") does not exist: '" + path.string() + "'");
  if (fs::is_directory(path))
    refuse("the " + what + " (" + name + ") is a directory: '" + path.string() + "'");
  return path;
}

std::string component(const CommandLine& line, const std::string& name, const std::string& what) {
  const std::string value = line.value(name);
  if (!is_safe_component(value)) refuse(what + " (" + name + ") must be one path component: '" + value + "'");
  return value;
}

// Files the operation reads; each must be there.
void check_input_files(const CommandLine& line) {
  if (line.has("-s")) existing_file(line, "-s", "the task secret file");
  if (line.has("-X")) existing_file(line, "-X", "the restriction list");
  if (line.has("-k")) existing_file(line, "-k", "the key file");
  if (line.has("--public-key")) existing_file(line, "--public-key", "the public key");
}

struct Source {
  fs::path path;
  std::vector<std::string> name;  // where it goes in the archive; empty: the directory's content at the top
};

bool is_list_file(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::string first;
  return fs::is_regular_file(path) && std::getline(in, first) && first == list_header;
}

// The records "   <local path> : <name>" of a list file.
std::vector<Source> read_list_file(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::string line;
  std::getline(in, line);
  std::vector<Source> sources;
  for (int number = 2; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(number) + " of the list file '" + path.string() + "'";
    if (has_control_character(line)) refuse("control character in " + where);
    const auto separator = line.rfind(" : ");
    if (line.compare(0, 3, "   ") != 0 || separator == std::string::npos || separator <= 3) {
      refuse(where + " is not \"   <path> : <name>\": '" + line + "'");
    }
    sources.push_back({line.substr(3, separator - 3), split_archive_path(line.substr(separator + 3))});
  }
  if (sources.empty()) refuse("the list file '" + path.string() + "' names nothing to back up");
  return sources;
}

std::vector<Source> read_sources(const fs::path& path, bool list_only) {
  if (is_list_file(path)) return read_list_file(path);
  if (list_only)
    refuse("not a list file (no \"" + std::string(list_header) + "\" line): '" + path.string() + "'");
  if (!fs::exists(path)) refuse("the source does not exist: '" + path.string() + "'");
  if (fs::canonical(path) == "/") refuse("the agent does not back up the whole file system");
  if (fs::is_directory(path)) return {{path, {}}};
  return {{path, {fs::canonical(path).filename().string()}}};
}

// The archive paths of a restore list: the header line, then one relative path per line.
std::vector<std::vector<std::string>> read_restore_list(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != list_header) {
    refuse("the restore list '" + path.string() + "' does not begin with \"" + list_header + "\"");
  }
  std::vector<std::vector<std::string>> paths;
  while (std::getline(in, line)) {
    if (!line.empty()) paths.push_back(split_archive_path(line));
  }
  return paths;
}

// ---- archives ----

struct ArchiveInfo {
  std::string media_server;
  std::string archive_name;
  std::string archive_file;  // a local archive (autonomous mode)
  std::string task_id;
  std::string crypto;
};

json::object to_json(const ArchiveInfo& info) {
  return {{"media_server", info.media_server},
          {"archive_name", info.archive_name},
          {"archive_file", info.archive_file},
          {"task_id", info.task_id},
          {"crypto", info.crypto}};
}

ArchiveInfo info_from_json(const std::string& text, const std::string& what) {
  boost::system::error_code error;
  const json::value value = json::parse(text, error);
  const json::object* object = error ? nullptr : value.if_object();
  ArchiveInfo info;
  if (object == nullptr) refuse(what + " is not a file of this agent");
  auto field = [&](const char* name) {
    const json::value* found = object->if_contains(name);
    if (found == nullptr || !found->is_string()) refuse(what + " lacks \"" + name + "\"");
    return std::string(found->as_string().c_str());
  };
  info = {field("media_server"), field("archive_name"), field("archive_file"), field("task_id"),
          field("crypto")};
  return info;
}

ArchiveInfo read_meta_file(const fs::path& path) {
  return info_from_json(read_file(path), "the meta file '" + path.string() + "'");
}

void write_meta_file(const CommandLine& line, const ArchiveInfo& info) {
  json::object meta = to_json(info);
  meta["fake_tsfd_meta"] = 1;
  write_file(output_file(line, "-m", "meta file"), json::serialize(meta) + "\n");
}

fs::path archive_directory(const std::string& media_server, const std::string& archive_name) {
  return store_directory() / media_server / archive_name;
}

ArchiveInfo read_stored_info(const fs::path& directory) {
  return info_from_json(read_file(directory / "archive.json"), "the archive '" + directory.string() + "'");
}

void check_cipher(const ArchiveInfo& info, const CommandLine& line) {
  if (info.crypto != line.value("-C")) {
    refuse(info.crypto.empty() ? "the archive is not encrypted, but -C " + line.value("-C") + " was given"
                               : "the archive is encrypted with " + info.crypto + ": -C " + info.crypto +
                                     " and -k are needed");
  }
}

void sign(const CommandLine& line, const fs::path& signed_file) {
  if (line.has("-g")) write_file(output_file(line, "-g", "signature file"), file_digest(signed_file));
}

void print_progress(const char* prefix, const CopyStats& stats) {
  std::cout << prefix << stats.files << " files, " << stats.bytes << " bytes" << std::endl;
}

void pack_sources(const std::vector<Source>& sources, const fs::path& root, CopyStats& stats) {
  for (const Source& source : sources) {
    copy_into(source.path, root, source.name, true, stats);
    print_progress("Packed: ", stats);
  }
}

// ---- operations; each returns the number of entries it had to skip ----

std::uint64_t backup(const CommandLine& line) {
  if (line.has("-S")) read_meta_file(existing_file(line, "-S", "the reference meta file"));
  const fs::path source = line.value(line.has("-c") ? "-c" : "-P");
  const std::vector<Source> sources = read_sources(source, false);
  ArchiveInfo info{"", "", "", line.value("-T"), line.value("-C")};
  CopyStats stats;
  ScratchDirectory scratch(scratch_parent());
  const fs::path tree = scratch.path() / "archive";
  fs::create_directories(tree / "data");
  fs::path signed_file;
  if (line.autonomous) {
    info.archive_file = output_file(line, "-n", "archive file").string();
    output_file(line, "-m", "meta file");
    pack_sources(sources, tree / "data", stats);
    pack_tree(tree / "data", json::serialize(to_json(info)), info.archive_file);
    signed_file = info.archive_file;
  } else {
    info.media_server = component(line, "-M", "the media server");
    info.archive_name = component(line, "-N", "the archive name");
    const fs::path target = archive_directory(info.media_server, info.archive_name);
    output_file(line, "-m", "meta file");
    if (fs::exists(fs::symlink_status(target)))
      refuse("the archive already exists on the media server: '" + target.string() + "'");
    pack_sources(sources, tree / "data", stats);
    write_file(tree / "archive.json", json::serialize(to_json(info)) + "\n");
    fs::create_directories(target.parent_path());
    fs::rename(tree, target);
    signed_file = output_file(line, "-m", "meta file");
  }
  write_meta_file(line, info);
  sign(line, signed_file);
  std::cout << "Transferred: " << stats.bytes << " bytes" << std::endl;
  return stats.skipped;
}

std::uint64_t append(const CommandLine& line) {
  const std::vector<Source> sources = read_sources(existing_file(line, "--add", "the list file"), true);
  CopyStats stats;
  ScratchDirectory scratch(scratch_parent());
  const fs::path batch = scratch.path() / "batch";
  fs::create_directories(batch);
  if (line.autonomous) {
    const fs::path file = existing_file(line, "-u", "the archive file");
    const fs::path tree = scratch.path() / "archive";
    fs::create_directories(tree);
    const std::string description = unpack_tree(file, tree);
    check_cipher(info_from_json(description, "the archive file '" + file.string() + "'"), line);
    pack_sources(sources, batch, stats);
    CopyStats merged;
    copy_into(batch, tree, {}, false, merged);
    pack_tree(tree, description, file);
    sign(line, file);
  } else {
    const std::string media_server = component(line, "-M", "the media server");
    const std::string name = component(line, line.has("-U") ? "-U" : "-Z", "the archive name");
    const fs::path target = archive_directory(media_server, name);
    if (!fs::is_directory(target / "data"))
      refuse("no such archive on the media server: '" + target.string() + "'");
    const ArchiveInfo info = read_stored_info(target);
    check_cipher(info, line);
    output_file(line, "-m", "meta file");
    pack_sources(sources, batch, stats);
    CopyStats merged;
    copy_into(batch, target / "data", {}, false, merged);
    write_meta_file(line, info);
    sign(line, line.value("-m"));
  }
  std::cout << "Transferred: " << stats.bytes << " bytes" << std::endl;
  return stats.skipped;
}

std::uint64_t base_backup(const CommandLine& line) {
  const fs::path target =
      archive_directory(component(line, "-M", "the media server"), component(line, "-F", "the archive name"));
  if (!fs::is_directory(target / "data"))
    refuse("no such archive on the media server: '" + target.string() + "'");
  write_meta_file(line, read_stored_info(target));
  sign(line, line.value("-m"));
  return 0;
}

std::uint64_t listing(const CommandLine& line) {
  const ArchiveInfo info = read_meta_file(existing_file(line, "-l", "the meta file"));
  std::vector<std::string> entries;
  if (!info.archive_file.empty()) {
    ScratchDirectory scratch(scratch_parent());
    unpack_tree(info.archive_file, scratch.path());
    entries = list_tree(scratch.path());
  } else {
    const fs::path target = archive_directory(info.media_server, info.archive_name);
    if (!is_safe_component(info.media_server) || !is_safe_component(info.archive_name) ||
        !fs::is_directory(target / "data")) {
      refuse("the archive of the meta file is not on the media server: '" + target.string() + "'");
    }
    entries = list_tree(target / "data");
  }
  for (const std::string& entry : entries) std::cout << entry << '\n';
  std::cout.flush();
  return 0;
}

std::uint64_t restore(const CommandLine& line) {
  std::vector<std::vector<std::string>> paths{{}};
  if (line.has("-f")) paths = read_restore_list(existing_file(line, "-f", "the restore list"));
  const fs::path destination = line.value("-d");
  ScratchDirectory scratch(scratch_parent());
  fs::path root;
  if (line.autonomous) {
    const fs::path file = existing_file(line, "-r", "the archive file");
    root = scratch.path() / "archive";
    fs::create_directories(root);
    check_cipher(info_from_json(unpack_tree(file, root), "the archive file '" + file.string() + "'"), line);
  } else {
    const std::string media_server = component(line, "-M", "the media server");
    const fs::path meta = line.value("-m");
    const std::string name =
        fs::exists(meta) ? read_meta_file(meta).archive_name : component(line, "-R", "the record id");
    if (!is_safe_component(name)) refuse("the meta file names no archive: '" + meta.string() + "'");
    const fs::path target = archive_directory(media_server, name);
    if (!fs::is_directory(target / "data"))
      refuse("no such archive on the media server: '" + target.string() + "'", 2);
    check_cipher(read_stored_info(target), line);
    root = target / "data";
  }
  fs::create_directories(destination);
  if (!fs::is_directory(destination))
    refuse("the restore directory is not a directory: '" + destination.string() + "'");
  CopyStats stats;
  for (const std::vector<std::string>& path : paths) {
    fs::path source = root;
    for (const std::string& part : path) source /= part;
    if (!fs::exists(fs::symlink_status(source))) {
      std::cout << "Not in the archive: " << join_archive_path(path) << std::endl;
      continue;
    }
    copy_into(source, destination, path, false, stats);
    print_progress("Unpacked: ", stats);
  }
  return stats.skipped;
}

std::uint64_t verify(const CommandLine& line) {
  const std::string digest = file_digest(existing_file(line, "-n", "the file to verify"));
  if (read_file(existing_file(line, "-g", "the signature file")) != digest)
    refuse("the signature does not match the file");
  std::cout << "Verification: OK" << std::endl;
  return 0;
}

std::uint64_t run(const CommandLine& line) {
  switch (line.operation) {
    case Operation::backup:
      return backup(line);
    case Operation::append:
      return append(line);
    case Operation::base_backup:
      return base_backup(line);
    case Operation::listing:
      return listing(line);
    case Operation::restore:
      return restore(line);
    case Operation::verify:
      return verify(line);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Knobs knobs = read_knobs(record_call(argc, argv));
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (has_control_character(args[i])) refuse("control character in argument " + std::to_string(i + 1));
    }
    const CommandLine line = parse_command_line(args);
    if (line.operation != Operation::listing && line.operation != Operation::verify) {
      std::cout << "TSFD PID: " << ::getpid() << std::endl;
    }
    apply_knobs(knobs);
    check_input_files(line);
    const std::uint64_t skipped = run(line);
    for (long i = 0; i < knobs.orphans; ++i) leave_orphan();
    if (skipped != 0) std::cout << "Done with a defect: " << skipped << " entries skipped" << std::endl;
    return skipped != 0 || knobs.exit_code == 100 ? 100 : 0;
  } catch (const AgentError& error) {
    std::cout.flush();
    std::cerr << "tsfd: error: " << error.what() << std::endl;
    return error.code();
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "tsfd: error: " << error.what() << std::endl;
    return 1;
  }
}
