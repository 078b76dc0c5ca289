#pragma once
// The supervisor of the children of a module run. Every child of the framework starts through the
// common runner (ts_command_runner.h), whichever thread starts it: the agent, an append, the listing,
// tar, the system programs. The signal handling installs this supervisor there with the signal thread,
// and it
//   - admits each start: none while the module is paused (the start waits for the continue; the signal
//     thread, which a pause never holds, does not wait), and none once a termination is marked;
//   - keeps the mark of a termination: from the moment it is set no child starts, on any thread, not
//     from a hook that the termination interrupted and not from the termination hook itself, which the
//     signal thread runs after the descendants were ended (a release hook that would append a batch),
//     and the driver starts no step. It is set under the state's lock (signal_state.h), under which every
//     start is admitted, so a child that is being started when the termination begins is started completely
//     first, and the termination's ending of the descendants ends it;
//   - names the descriptor at which the reading of a child's output stops: readable once the
//     termination has ended the descendants, so that a process outside them that holds the output open
//     does not keep the run (when the descriptor cannot be made, a Warning says so once, the readings
//     never stop, and the termination's bound ends such a run);
//   - reaps the children that the module adopts: the module is a child subreaper, so an orphan that a
//     child leaves behind becomes the module's child and nobody else reaps it once it has ended. Each
//     start and end of a child reaps those while a guard lives, so that a long batched backup collects no
//     zombies; a child that the runner waits for keeps its exit status.
// Internal to the framework library.
class TsModuleUniversal;

namespace child_supervisor {

// Makes the descriptor at which the readings stop and installs the supervisor into the common runner;
// once, as the signal thread starts. A descriptor that cannot be made is logged (Warning), and the
// supervisor is installed without it.
void install();

// Whether a termination is marked (termination_in_progress()). Lock-free.
bool termination_marked();
// Sets the mark; the caller holds the state's lock.
void mark_termination();
// The termination that the hook refused: the descriptor is emptied, so that later readings go on, and
// the mark cleared; the caller holds the state's lock.
void clear_termination_mark();
// Once the termination has ended the descendants: every reading of a child's output stops.
void stop_readings();

// Whether a step of the run, or a child, may start now: no termination is marked and the module (null:
// none) is not paused. The caller holds the state's lock, under which the pause is set.
bool may_start(TsModuleUniversal* module);

}  // namespace child_supervisor
