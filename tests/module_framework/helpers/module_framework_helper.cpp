// A module process for the tests that need one of their own: the resource lock between processes and
// the signals. Usage:
//   module_framework_helper lock <log file> <program name> <resource>
//       takes the resource lock as a backup would; prints "LOCKED" and holds it until standard input
//       ends; exits with 2 when the resource is busy.
//   module_framework_helper peer-lock <log file> <lock file>
//       locks the file as a peer built on boost's interprocess file lock does, without waiting; prints
//       "LOCKED" and holds it until standard input ends; exits with 2 when another process holds it.
//   module_framework_helper agent <log file> <agent command>
//       installs the signal handling and runs the agent command through the shell as the agent runner
//       does: its "TSFD PID: " line makes it the agent that signals are passed on to ("READY <pid>" is
//       printed then), its other lines are printed behind "AGENT ".
//   module_framework_helper agent-refusing <log file> <agent command>
//       the same with a termination hook that refuses to end the process.
//   module_framework_helper agent-fault <log file> <agent command>
//       the same, but the module faults (a real segmentation fault) once the agent runs.
//   module_framework_helper run <log file> <hook> <work directory>
//       runs a backup of the work directory through the driver (run()), which takes the resource lock,
//       and whose prepare hook prints "PREPARE" and then, by hook:
//         stop-then-fail:  waits until the termination hook asks it to stop, then fails;
//         stop-then-go-on: starts a child of its own ("CHILD <pid>"), waits until asked to stop, then
//                          succeeds, so that the agent would be next;
//         stop-then-agent: the same, but then runs the agent itself;
//         ping:            answers each "ping" line of standard input with "pong", fails on "done";
//         child-then-ping: starts a child of its own ("CHILD <pid>") that is no agent, then as ping;
//         busy:            starts threads that keep working (they allocate, log and start short-lived
//                          threads of their own), prints "BUSY", and fails on a "done" line;
//         slow-return:     once a termination has begun, goes on for a while on its own (printing
//                          "TICK"), then prints "PREPARE RETURNED" and fails;
//         never-returns:   starts a child of its own that ignores SIGTERM and has a child itself
//                          ("CHILD <pid>"), then never returns; the termination's bound is 3 seconds;
//         fail:            fails at once;
//         signal-then-fail: sends SIGTERM to its own process, then fails at once;
//         signal-destroyed: fails at once; the module's destructor sends SIGTERM to its own process;
//         fail-destroyed:  fails at once; once the module is destroyed the helper prints "DESTROYED"
//                          and waits until standard input ends.
//       For the stop-then-* hooks the module's termination hook asks the prepare hook to stop and
//       waits until it has returned, as a module with work of its own does, before the base hook runs
//       ("RELEASE"); for the others the base hook is all there is. After run() the helper prints
//       "RUN RETURNED <code>"; with the hook "fail" the module's destructor then prints "DESTROYING" and
//       waits until standard input ends.
//   module_framework_helper overflow <log file> <main|thread>
//       installs the signal handling and overflows the stack of the main thread, or of a thread that
//       gave itself an alternate signal stack.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module_framework/resource_lock_guard.h"
#include "module_framework/signal_handler_guard.h"
#include "module_framework/signal_handling.h"
#include "module_framework/termination.h"
#include "test_module.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_resources.h"

namespace {

class HelperModule : public TestModule {
 public:
  using TestModule::TestModule;
  ~HelperModule() override {
    if (signal_in_destructor) ::kill(::getpid(), SIGTERM);
    if (!wait_in_destructor) return;
    std::cout << "DESTROYING" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }

  bool refuse_termination = false;
  std::string prepare_hook;
  bool wait_in_destructor = false;
  bool signal_in_destructor = false;

  bool release_resource_after_backup() override {
    // The release of a module with work of its own takes its time: long enough for the main thread to
    // reach its next step, the agent run, if nothing holds it.
    if (prepare_hook == "stop-then-go-on") {
      while (tsfd_pid.load() == 0 && !main_thread_waits()) ::usleep(1000);
    }
    std::cout << "RELEASE" << std::endl;
    return true;
  }
  bool prepare_resource_before_backup(const bool&) override {
    std::cout << "PREPARE" << std::endl;
    bool result = false;
    const bool own_work = prepare_hook == "stop-then-go-on" || prepare_hook == "stop-then-agent";
    if (prepare_hook == "busy") {
      keep_busy_until_done();
    } else if (prepare_hook == "slow-return") {
      while (!termination_in_progress()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int tick = 0; tick < 20; ++tick) {
        std::cout << "TICK" << std::endl;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::cout << "PREPARE RETURNED" << std::endl;
    } else if (prepare_hook == "never-returns") {
      start_child_that_ignores_termination();
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [] { return false; });
    } else if (prepare_hook == "stop-then-fail" || own_work) {
      if (own_work) start_own_child();
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stop_requested_; });
      }
      result = prepare_hook == "stop-then-go-on" || (prepare_hook == "stop-then-agent" && make_backup());
    } else if (prepare_hook == "signal-then-fail") {
      ::kill(::getpid(), SIGTERM);
    } else if (prepare_hook == "ping" || prepare_hook == "child-then-ping") {
      if (prepare_hook == "child-then-ping") start_own_child();
      std::string line;
      while (std::getline(std::cin, line) && line != "done") std::cout << "pong" << std::endl;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      prepare_returned_ = true;
    }
    changed_.notify_all();
    return result;
  }
  bool on_terminate() override {
    if (refuse_termination) {
      std::cout << "REFUSED" << std::endl;
      return false;
    }
    if (!prepare_hook.empty() && !base_hook_only()) {
      // The module's own work stops first: the prepare hook is asked to end and waited for.
      std::unique_lock<std::mutex> lock(mutex_);
      stop_requested_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return prepare_returned_; });
    }
    return TestModule::on_terminate();
  }

 private:
  // Whether the main thread is blocked on a futex (a lock or a condition), from the process table.
  static bool main_thread_waits() {
    std::ifstream file("/proc/self/task/" + std::to_string(::getpid()) + "/syscall");
    long number = -1;
    return (file >> number) && number == SYS_futex;
  }
  // The hooks whose termination is the base hook's alone, which waits for the hook to return.
  bool base_hook_only() const { return prepare_hook == "slow-return" || prepare_hook == "never-returns"; }
  // A child process of the module's own work, left running: nobody waits for it, only a termination
  // ends it.
  static void start_own_child(const std::string& command) {
    auto* child = new ts_resources::CommandPipe(command, "r");
    char line[32] = {};
    if (child->is_open() && std::fgets(line, sizeof line, child->get()) != nullptr)
      std::cout << "CHILD " << line << std::flush;
  }
  static void start_own_child() { start_own_child("echo $$; exec sleep 120"); }
  // A shell that ignores SIGTERM and always has a sleeping child, which inherits the ignored SIGTERM.
  static void start_child_that_ignores_termination() {
    start_own_child("trap '' TERM; echo $$; while :; do sleep 120 & wait $!; done");
  }

  // Threads that keep working until a "done" line comes on standard input, which the main thread waits
  // for in poll (a call that a thread is held in at once). Each of four lines of work allocates, logs,
  // and now and then hands its work on to a thread it starts and then ends, so that threads start all
  // the time and a thread that a pause missed would go on working.
  struct Busy {
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
  };
  static void work_on(Busy& busy, unsigned generation) {
    for (unsigned round = 0; round < 64 && !busy.done.load(); ++round) {
      std::vector<std::string> pieces;
      for (unsigned piece = 0; piece < 16; ++piece) pieces.emplace_back(64 + (round * 7 + piece) % 4096, 'x');
      if (round % 16 == 0)
        TsLog(TsLogLvl::Debug) << "generation " << generation << " round " << round << std::endl;
    }
    std::lock_guard<std::mutex> lock(busy.mutex);
    if (!busy.done.load()) {
      ++busy.running;
      std::thread(work_on, std::ref(busy), generation + 1).detach();
    }
    --busy.running;
    busy.ended.notify_all();
  }
  static void keep_busy_until_done() {
    static Busy busy;  // the last thread may still be leaving it when the hook returns
    {
      std::lock_guard<std::mutex> lock(busy.mutex);
      for (int line = 0; line < 4; ++line) {
        ++busy.running;
        std::thread(work_on, std::ref(busy), 0u).detach();
      }
    }
    std::cout << "BUSY" << std::endl;
    std::string line;
    for (;;) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (::poll(&input, 1, -1) < 0) continue;
      if (!std::getline(std::cin, line) || line == "done") break;
    }
    busy.done = true;
    std::unique_lock<std::mutex> lock(busy.mutex);
    busy.ended.wait(lock, [] { return busy.running == 0; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_requested_ = false;
  bool prepare_returned_ = false;
};

void log_to(const std::string& path) {
  TsLog::init_logger_config();
  ts_log_state::set_log_level_mask(TsLogLvl::DebugMask);
  TsLogStream::set_default_loggers(TsDestination::make_logger<TsDestination::FileLogger>(path));
  for (int level : {int(TsLogLvl::Error), int(TsLogLvl::Info), int(TsLogLvl::Warning), int(TsLogLvl::Debug)})
    TsLogStream::set_log_level_logger(level);
  for (auto& entry : ts_log_state::level_loggers()) TsLogStream::set_log_level_logger(entry.first);
}

int hold_lock(const std::string& program, const std::string& resource) {
  TsModuleOptions options;
  options.module_name = program;
  options.operation = ModuleOperation::backup;
  options.one_source_at_a_time = true;
  options.resource = resource;
  HelperModule module(options);
  resource_lock_guard holder;
  if (!module.lock_resource(holder)) return 2;
  std::cout << "LOCKED" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int hold_peer_lock(const std::string& lock_file) {
  try {
    boost::interprocess::file_lock peer(lock_file.c_str());
    if (!peer.try_lock()) return 2;
    std::cout << "LOCKED" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    peer.unlock();
  } catch (const boost::interprocess::interprocess_exception& error) {
    std::cerr << "peer lock of " << lock_file << " fails: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}

// A store to an address that is never mapped.
volatile std::uintptr_t unmapped_address = 64;
void fault() {
  *reinterpret_cast<volatile int*>(unmapped_address) = 1;
}

int run_agent(const std::string& command, bool refuse_termination, bool fault_when_ready) {
  TsModuleOptions options;
  options.operation = ModuleOperation::backup;
  HelperModule module(options);
  module.refuse_termination = refuse_termination;
  module.signal_guard = std::make_unique<SignalHandlerGuard>(&module);
  ts_resources::CommandPipe agent(command + " 2>&1", "r");
  if (!agent.is_open()) return 1;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, agent.get()) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const std::string prefix = "TSFD PID: ";
    if (line.compare(0, prefix.size(), prefix) == 0) {
      module.tsfd_pid = std::stoi(line.substr(prefix.size()));
      std::cout << "READY " << module.tsfd_pid.load() << std::endl;
      if (fault_when_ready) fault();
    } else {
      std::cout << "AGENT " << line << std::endl;
    }
  }
  agent.wait();
  module.tsfd_pid = 0;
  // As the driver does when its run returns: a termination in progress is finished first.
  detach_signal_target(&module);
  std::cout << "AGENT ENDED" << std::endl;
  return 0;
}

int run_backup(const std::string& hook, const std::string& directory) {
  TsModuleOptions options;
  options.module_name = "module_framework_helper";
  options.operation = ModuleOperation::backup;
  options.autonomous = true;
  options.resource = directory;
  options.tmp_operation_directory = directory;
  options.archive_name = "arch";
  options.one_source_at_a_time = true;
  if (hook == "never-returns") set_termination_bound(std::chrono::seconds(3));
  unsigned int code = 0;
  {
    HelperModule module(options);
    module.prepare_hook = hook == "fail-destroyed" || hook == "signal-destroyed" ? "fail" : hook;
    module.wait_in_destructor = hook == "fail";
    module.signal_in_destructor = hook == "signal-destroyed";
    module.signal_guard = std::make_unique<SignalHandlerGuard>(&module);
    code = module.run();
    std::cout << "RUN RETURNED " << code << std::endl;
  }
  if (hook == "fail-destroyed") {
    std::cout << "DESTROYED" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  return static_cast<int>(code);
}

// Each call goes through a pointer that the compiler cannot see through, so the recursion stays.
int deeper(int depth);
int (*volatile next_level)(int) = deeper;
int deeper(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return next_level(depth + 1) + frame[0];
}

int overflow(const std::string& where) {
  TsModuleOptions options;
  options.operation = ModuleOperation::backup;
  HelperModule module(options);
  module.signal_guard = std::make_unique<SignalHandlerGuard>(&module);
  if (where == "main") return deeper(0);
  int result = 0;
  std::thread([&result] {
    ts_resources::use_alternate_signal_stack();
    result = deeper(0);
  }).join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  log_to(argv[2]);
  if (mode == "lock" && argc == 5) return hold_lock(argv[3], argv[4]);
  if (mode == "peer-lock" && argc == 4) return hold_peer_lock(argv[3]);
  if (mode == "agent" && argc == 4) return run_agent(argv[3], false, false);
  if (mode == "agent-refusing" && argc == 4) return run_agent(argv[3], true, false);
  if (mode == "agent-fault" && argc == 4) return run_agent(argv[3], false, true);
  if (mode == "run" && argc == 5) return run_backup(argv[3], argv[4]);
  if (mode == "overflow" && argc == 4) return overflow(argv[3]);
  return 64;
}
