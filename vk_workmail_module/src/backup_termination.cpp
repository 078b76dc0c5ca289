/*
 * Lets a running hook and a termination meet under one mutex. enter_hook and leave_hook refuse
 * once a termination has begun, and a hook refused on leaving stays marked as inside.
 * begin_termination cancels the context's calls and waits until park clears that mark and wakes
 * it.
 */
#include "vk_workmail_module/backup_termination.h"

#include <utility>

#include "module_framework/signal_handling.h"

bool BackupTermination::enter_hook() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (terminating_ || termination_in_progress()) return false;
  in_hook_ = true;
  return true;
}

void BackupTermination::set_context(std::shared_ptr<vk_workmail::Context> context) {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = std::move(context);
  // A termination that came while the context was being made cancels its calls all the same.
  if (terminating_ && context_) context_->cancel_calls();
}

bool BackupTermination::leave_hook() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (terminating_ || termination_in_progress()) return false;
  in_hook_ = false;
  return true;
}

void BackupTermination::park() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_hook_ = false;
  }
  changed_.notify_all();
}

bool BackupTermination::terminating() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminating_ || termination_in_progress();
}

void BackupTermination::begin_termination(const std::function<void()>& stop_agent) {
  std::unique_lock<std::mutex> lock(mutex_);
  terminating_ = true;
  if (context_) context_->cancel_calls();
  if (!in_hook_) return;
  // Unlocked so that the hook can reach park while stop_agent runs; the predicate below catches a
  // park that came before the wait.
  lock.unlock();
  stop_agent();
  lock.lock();
  changed_.wait(lock, [this] { return !in_hook_; });
}
