#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

#include "result.h"

namespace tamber {

inline constexpr std::string_view ui_loop_closed_error = "the event loop no longer accepts requests";

// The work other threads hand to the UI thread, run there in the order it
// came. The backend says how its loop is woken; the queue asks for a wake-up
// once per batch and never loses one: on_wake() counts the request as spent
// before it looks at the queue, so a task that arrives while it runs asks
// for a new one.
class UiTaskQueue {
 public:
  // Asks the loop to call on_wake() soon. Called with the queue's lock held
  // (the backend may keep what it needs to withdraw the request), and only
  // while no earlier request is outstanding.
  using Wake = std::function<Status()>;

  explicit UiTaskQueue(Wake wake) : wake_(std::move(wake)) {}

  // Refused once closed, or when the loop cannot be woken (nothing is queued then).
  Status post(std::function<void()> task);
  // Queued even once closed: answers to pages must still be delivered, or at
  // least released on the UI thread, while the shell shuts down.
  void push(std::function<void()> task);

  // From here on post() refuses; whatever is queued still runs at the next drain.
  void close();
  bool accepting() const;
  // Runs `fn` under the lock if the queue still accepts work, so that a
  // close() waits for it to finish; refused as post() is once closed.
  Status if_accepting(const std::function<Status()>& fn);

  // UI thread only: runs tasks, each outside the lock, until none are left.
  void drain();
  // UI thread only: the loop's answer to a wake-up; drains.
  void on_wake();
  // Withdraws an outstanding wake-up: `withdraw` runs, under the lock, only
  // if one is outstanding, and it is then no longer counted.
  void cancel_wake(const std::function<void()>& withdraw);

 private:
  Wake wake_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool accepting_ = true;
  bool wake_pending_ = false;
};

}  // namespace tamber
