#pragma once

#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "result.h"
#include "window_shell.h"

namespace tamber {

inline constexpr std::string_view ui_task_dropped_error = "the UI thread dropped the operation";

// Runs `fn` on the UI thread and waits for its result: directly when already
// there, otherwise through post_to_ui. `fn` returns Status or Result<T>. A
// refused post gives the shell's error; a task that the loop throws away
// unrun (it is shutting down) gives ui_task_dropped_error instead of leaving
// the caller waiting for ever.
template <class F>
auto run_on_ui(WindowShell& shell, F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (shell.is_ui_thread()) return fn();

  struct Handoff {
    std::promise<R> promise;
    bool answered = false;
    void answer(R value) {
      answered = true;
      promise.set_value(std::move(value));
    }
    ~Handoff() {
      if (!answered) promise.set_value(fail(std::string(ui_task_dropped_error)));
    }
  };
  auto handoff = std::make_shared<Handoff>();
  std::future<R> result = handoff->promise.get_future();
  Status posted = shell.post_to_ui([handoff = std::move(handoff), &fn]() { handoff->answer(fn()); });
  if (!posted) return fail(std::move(posted.error()));
  return result.get();
}

}  // namespace tamber
