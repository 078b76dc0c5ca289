// The supervisor of the children of a module run (see child_supervisor.h).
#include "child_supervisor.h"

#include <sys/eventfd.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

#include "module_framework/ts_module_universal.h"
#include "process_table.h"
#include "signal_state.h"
#include "ts_include/ts_command_runner.h"
#include "ts_include/ts_conversions.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_resources.h"

namespace child_supervisor {

namespace {

// The mark of a termination; read afresh by the steps of the run and the starts of children.
std::atomic<bool> marked{false};
// Readable (an eventfd) once a termination has ended the descendants; -1 until the supervisor is
// installed.
std::atomic<int> read_stop{-1};

// The adopted children that have ended. Reaped only while a guard lives, in a module's run.
void reap_adopted_children() {
  constexpr std::size_t capacity = 256;
  pid_t exited[capacity];
  const std::size_t count = process_table::find_exited_children(exited, capacity);
  ts_resources::reap_children_not_waited_for(exited, count);
}

class ChildSupervisor final : public ts_command_runner::Supervisor {
 public:
  Admission admit(std::unique_lock<std::mutex>& hold) override {
    signal_state::State& state = signal_state::get();
    hold = std::unique_lock<std::mutex>(state.mutex);
    Admission admission;
    // The signal thread is never held by a pause.
    if (!signal_state::on_signal_thread())
      state.changed.wait(hold, [&] { return marked.load() || may_start(state.target()); });
    if (marked.load()) {
      hold.unlock();
      admission.admitted = false;
      admission.refusal = "the module is being terminated";
      return admission;
    }
    if (!signal_state::on_signal_thread()) admission.read_stop = read_stop.load();
    if (!state.guards.empty()) reap_adopted_children();
    return admission;
  }
  void finished() override {
    bool guarded = false;
    {
      signal_state::State& state = signal_state::get();
      std::lock_guard<std::mutex> lock(state.mutex);
      guarded = !state.guards.empty();
    }
    if (guarded) reap_adopted_children();
  }
};

ChildSupervisor& supervisor() {
  static ChildSupervisor* const supervisor = new ChildSupervisor;
  return *supervisor;
}

}  // namespace

void install() {
  // Non-blocking, so that a refused termination can empty it.
  const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (descriptor < 0) {
    // The run goes on without it: the starts are admitted as before and a termination still ends the
    // descendants; its bound ends a run whose reading nothing else stops.
    const int error = errno;
    TsLog(TsLogLvl::Warning) << "void child_supervisor::install(): Can't make the descriptor that stops the "
                                "reading of a child's output (eventfd, errno: "
                             << voduvuva_common::strerror_string(error)
                             << "): a termination does not stop reading the output of a child that a "
                                "process outside the module's descendants holds open, and may take until "
                                "its bound to end the run"
                             << std::endl;
  }
  read_stop.store(descriptor);
  ts_command_runner::set_supervisor(&supervisor());
}

bool termination_marked() {
  return marked.load();
}

void mark_termination() {
  marked.store(true);
}

void clear_termination_mark() {
  eventfd_t stops = 0;
  if (read_stop.load() >= 0) ::eventfd_read(read_stop.load(), &stops);
  marked.store(false);
}

void stop_readings() {
  if (read_stop.load() >= 0) ::eventfd_write(read_stop.load(), 1);
}

bool may_start(TsModuleUniversal* module) {
  return !marked.load() && (module == nullptr || !module->is_paused());
}

}  // namespace child_supervisor
