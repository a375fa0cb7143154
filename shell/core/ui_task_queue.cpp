/*
 * A mutex-guarded deque of tasks for the UI thread, with one flag that records whether a wake-up
 * is outstanding. post and push ask the backend to wake the loop only when no request is pending,
 * on_wake clears that flag and drains, and cancel_wake withdraws a request the loop will no longer
 * answer.
 */
#include "ui_task_queue.h"

#include <utility>

namespace tamber {

Status UiTaskQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return fail(std::string(ui_loop_closed_error));
  if (!wake_pending_) {
    // The wake is asked for before the task is queued, so a failed wake leaves the queue unchanged
    // and wake_pending_ false, and the next post tries again.
    if (Status woken = wake_(); !woken) return woken;
    wake_pending_ = true;
  }
  tasks_.push_back(std::move(task));
  return ok();
}

void UiTaskQueue::push(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // A loop that cannot be woken any more still has its queue drained as it
  // shuts down, so the task is kept either way.
  if (!wake_pending_ && wake_()) wake_pending_ = true;
  tasks_.push_back(std::move(task));
}

void UiTaskQueue::close() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
}

bool UiTaskQueue::accepting() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

Status UiTaskQueue::if_accepting(const std::function<Status()>& fn) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return fail(std::string(ui_loop_closed_error));
  return fn();
}

void UiTaskQueue::on_wake() {
  {
    std::lock_guard lock(mutex_);
    // The flag is cleared before draining, so a task queued during the drain asks for its own
    // wake-up rather than being left unnoticed.
    wake_pending_ = false;
  }
  drain();
}

void UiTaskQueue::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Each task runs outside the lock, so it can post or push without deadlocking on mutex_.
    task();
  }
}

void UiTaskQueue::cancel_wake(const std::function<void()>& withdraw) {
  std::lock_guard lock(mutex_);
  if (!wake_pending_) return;
  // Runs under the lock, so no post can ask for a new wake between the withdrawal and the flag
  // being cleared.
  withdraw();
  wake_pending_ = false;
}

}  // namespace tamber
