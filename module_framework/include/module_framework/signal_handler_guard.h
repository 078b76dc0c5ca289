#pragma once
// While a SignalHandlerGuard lives, the module's handlers receive SIGINT, SIGTERM, SIGSEGV, SIGTSTP,
// SIGCONT and SIGPIPE; its destruction puts the default dispositions back.
class TsModuleUniversal;

class SignalHandlerGuard {
 public:
  explicit SignalHandlerGuard(TsModuleUniversal* module);
  SignalHandlerGuard(const SignalHandlerGuard&) = delete;
  SignalHandlerGuard& operator=(const SignalHandlerGuard&) = delete;
  ~SignalHandlerGuard();
};
