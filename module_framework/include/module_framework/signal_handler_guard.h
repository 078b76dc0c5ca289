#pragma once
// While a SignalHandlerGuard lives, the module's handlers receive SIGINT, SIGTERM, SIGSEGV, SIGTSTP,
// SIGCONT and SIGPIPE (see signal_handling.h); the guards of a process share one signal thread, which
// acts on the module of the latest live guard. Destroying the last guard puts the default dispositions
// back and ends the signal thread once the signals already received are carried out.
class TsModuleUniversal;

class SignalHandlerGuard {
 public:
  explicit SignalHandlerGuard(TsModuleUniversal* module);
  SignalHandlerGuard(const SignalHandlerGuard&) = delete;
  SignalHandlerGuard& operator=(const SignalHandlerGuard&) = delete;
  ~SignalHandlerGuard();
};
