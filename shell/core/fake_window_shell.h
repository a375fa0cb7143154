#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "window_shell.h"

namespace tamber::testing {

// An in-memory WindowShell for tests. It records every operation, keeps a
// window's state under its label, and can be told to fail an operation.
//
// UI thread: in `manual` mode the thread that made the shell is the UI
// thread and posted tasks wait until drain() runs them; in `threaded` mode
// a thread of the fake's own is the UI thread and runs tasks as they come.
// spawn() runs each task on a new worker thread (joined by wait_for_workers()
// and the destructor), or inline when `inline_spawn` is set.
class FakeWindowShell : public WindowShell {
 public:
  enum class UiMode { manual, threaded };

  struct Window {
    WindowOptions options;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool always_on_top = false;
    bool close_queued = false;
    std::intptr_t handle = 0;
  };

  struct Operation {
    std::string name;   // e.g. "show", "create_window"
    std::string label;  // empty for operations without one
    bool on_ui_thread;  // whether it was called where the contract demands
  };

  explicit FakeWindowShell(UiMode mode = UiMode::manual);
  ~FakeWindowShell() override;

  // --- test control ---
  // The next calls of `operation` fail with `error` (every call when
  // `times` is empty). Operation names are the method names.
  void fail_operation(const std::string& operation, std::string error, std::optional<int> times = {});
  // post_to_ui fails from now on, as after the loop has stopped.
  void stop_accepting();
  // A window that exists without create_window having been asked.
  void add_window(const std::string& label, Window window);
  void add_window(const std::string& label) { add_window(label, Window()); }
  // Runs posted tasks until the queue is empty (manual mode; on the UI thread).
  void drain();
  // Runs `fn` on the UI thread and waits (threaded mode).
  void run_on_ui_thread(std::function<void()> fn);
  // Drops queued tasks unrun, as a loop that is shutting down may.
  void discard_queued_tasks();
  void wait_for_workers();
  // The event loop as a real backend runs it (manual mode, on the UI
  // thread): `setup`, then queued work until the last window is gone; from
  // then on nothing new is accepted. Returns setup's error, if any.
  Status run(std::function<Status(WindowShell&)> setup);
  bool inline_spawn = false;
  // From now on a new window's page comes later, as with a view made after
  // its window: create_window_async keeps its answer (and the window
  // hidden) until finish_creation.
  bool answer_creation_later = false;
  // Answers the held-back creation of `label`: shown, or gone with `status`'s
  // error. Runs the answer on the calling thread (call it on the UI thread).
  void finish_creation(const std::string& label, Status status);
  std::vector<std::string> creations_waiting() const;
  // Drops every held-back creation unanswered, as a shell shutting down may.
  void discard_creations();

  std::vector<Operation> operations() const;
  std::optional<Window> window(const std::string& label) const;
  std::size_t queued_tasks() const;

  // --- WindowShell ---
  bool has_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Status show(std::string_view label) override;
  Status restore(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status create_window(WindowOptions options) override;
  void create_window_async(WindowOptions options, std::function<void(Status)> done) override;
  void when_shown(std::string_view label, std::function<void(Status)> done) override;
  Status set_always_on_top(std::string_view label, bool on) override;
  Status minimize(std::string_view label) override;
  Status begin_move_drag(std::string_view label) override;
  Status queue_close(std::string_view label) override;
  Result<NativeHandle> native_handle(std::string_view label) override;
  Status spawn(std::function<void()> task) override;
  Status post_to_ui(std::function<void()> task) override;
  bool is_ui_thread() const override;
  std::string_view served_origin() const override;

 private:
  // Records the call and gives the injected failure, if any. Lock held.
  Status record(const std::string& name, std::string_view label);
  Result<Window*> find(std::string_view label);
  void ui_loop();

  mutable std::mutex mutex_;
  std::condition_variable queue_changed_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<Operation> operations_;
  std::map<std::string, std::pair<std::string, std::optional<int>>> failures_;
  std::deque<std::function<void()>> queue_;
  bool accepting_ = true;
  bool stopping_ = false;
  UiMode mode_;
  std::thread::id ui_thread_id_;
  std::thread ui_thread_;
  std::vector<std::thread> workers_;
  std::map<std::string, std::function<void(Status)>> waiting_creations_;
  // Others waiting for the same held-back creation (when_shown).
  std::map<std::string, std::vector<std::function<void(Status)>>> joined_creations_;
  int next_handle_ = 1;
};

}  // namespace tamber::testing
