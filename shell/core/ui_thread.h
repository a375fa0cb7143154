#pragma once

#include <atomic>
#include <chrono>
#include <functional>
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

inline constexpr std::string_view ui_answer_late_error =
    "the UI thread cannot wait for an answer that comes later";

// Starts work on the UI thread that answers later, and waits for its answer:
// `start` gets the function to answer with, which may be called then or
// later, once, on the UI thread. From a worker the wait is the worker's. On
// the UI thread nothing may wait (the answer comes through this very loop):
// an answer given at once is returned, a later one is not waited for and
// gives ui_answer_late_error. An answer the UI thread drops unsent (it is
// shutting down) gives ui_task_dropped_error.
template <class F>
Status wait_on_ui(WindowShell& shell, F&& start) {
  struct Handoff {
    std::promise<Status> promise;
    std::atomic<bool> answered{false};
    void answer(Status status) {
      if (!answered.exchange(true)) promise.set_value(std::move(status));
    }
    ~Handoff() {
      if (!answered) promise.set_value(fail(std::string(ui_task_dropped_error)));
    }
  };
  auto handoff = std::make_shared<Handoff>();
  std::future<Status> result = handoff->promise.get_future();
  // The handoff lives only in the task and then in the answer: whichever is
  // dropped unrun or unsent lets it go, and its destructor answers.
  auto begin = [handoff = std::move(handoff), &start]() mutable {
    std::function<void(Status)> answer = [handoff](Status status) { handoff->answer(std::move(status)); };
    handoff.reset();
    start(std::move(answer));
  };
  if (shell.is_ui_thread()) {
    begin();
    if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return result.get();
    return fail(std::string(ui_answer_late_error));
  }
  Status posted = shell.post_to_ui(std::move(begin));
  if (!posted) return fail(std::move(posted.error()));
  return result.get();
}

}  // namespace tamber
