// A module process for the tests that need one of their own: the resource lock between processes and
// the signals. Usage:
//   module_framework_helper lock <log file> <program name> <resource>
//       takes the resource lock as a backup would; prints "LOCKED" and holds it until standard input
//       ends; exits with 2 when the resource is busy.
//   module_framework_helper agent <log file> <agent command>
//       installs the signal handling and runs the agent command through the shell as the agent runner
//       does: its "TSFD PID: " line makes it the agent that signals are passed on to ("READY <pid>" is
//       printed then), its other lines are printed behind "AGENT ".
//   module_framework_helper agent-refusing <log file> <agent command>
//       the same with a termination hook that refuses to end the process.
//   module_framework_helper agent-fault <log file> <agent command>
//       the same, but the module faults (a real segmentation fault) once the agent runs.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "module_framework/resource_lock_guard.h"
#include "module_framework/signal_handler_guard.h"
#include "module_framework/signal_handling.h"
#include "test_module.h"
#include "ts_include/ts_log.h"

namespace {

class HelperModule : public TestModule {
 public:
  using TestModule::TestModule;
  bool refuse_termination = false;
  bool release_resource_after_backup() override {
    std::cout << "RELEASE" << std::endl;
    return true;
  }
  bool on_terminate() override {
    if (!refuse_termination) return TestModule::on_terminate();
    std::cout << "REFUSED" << std::endl;
    return false;
  }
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
  std::FILE* agent = ::popen((command + " 2>&1").c_str(), "r");
  if (agent == nullptr) return 1;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, agent) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const std::string prefix = "TSFD PID: ";
    if (line.compare(0, prefix.size(), prefix) == 0) {
      module.tsfd_pid = std::stoi(line.substr(prefix.size()));
      std::cout << "READY " << module.tsfd_pid << std::endl;
      if (fault_when_ready) fault();
    } else {
      std::cout << "AGENT " << line << std::endl;
    }
  }
  ::pclose(agent);
  module.tsfd_pid = 0;
  // As the driver does after an agent run: a termination in progress is not raced.
  wait_while_terminating();
  std::cout << "AGENT ENDED" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  log_to(argv[2]);
  if (mode == "lock" && argc == 5) return hold_lock(argv[3], argv[4]);
  if (mode == "agent" && argc == 4) return run_agent(argv[3], false, false);
  if (mode == "agent-refusing" && argc == 4) return run_agent(argv[3], true, false);
  if (mode == "agent-fault" && argc == 4) return run_agent(argv[3], false, true);
  return 64;
}
