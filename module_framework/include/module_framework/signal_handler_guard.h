#pragma once
// While a SignalHandlerGuard lives, the module's signal handling takes SIGINT, SIGTERM, SIGSEGV, SIGTSTP,
// SIGCONT and SIGPIPE (see signal_handling.h); the guards of a process share one signal thread, which
// acts on the module of the latest live guard. The first guard must be made before the process starts
// any thread of its own, since the threads that exist then keep their signal mask. Destroying the last
// guard puts the default dispositions back; the stop, continue and termination signals stay blocked
// and the signal thread keeps taking them until the process ends: a termination then ends the process
// with 17 unless the process ends by itself first (signal_handling.h, "The promise of 17").
class TsModuleUniversal;

class SignalHandlerGuard {
 public:
  explicit SignalHandlerGuard(TsModuleUniversal* module);
  SignalHandlerGuard(const SignalHandlerGuard&) = delete;
  SignalHandlerGuard& operator=(const SignalHandlerGuard&) = delete;
  ~SignalHandlerGuard();
};
