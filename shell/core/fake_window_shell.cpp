/*
 * Implements an in-memory window shell for tests. Each public operation takes one mutex, records
 * itself in operations_, may return an injected failure, and then edits the window map. Posted
 * work goes to a single queue, consumed either by drain/run on the creating thread or by a private
 * UI thread; each task runs with the lock released so that it can call back into the shell.
 * Workers from spawn stay until wait_for_workers joins them. Deferred creations hold their
 * callbacks until finish_creation answers them or they are dropped.
 */
#include "fake_window_shell.h"

#include <future>

#include "config.h"
#include "labels.h"
#include "ui_task_queue.h"

namespace tamber::testing {

// In threaded mode the constructor blocks on the future until the new thread reports its id, so
// is_ui_thread is correct as soon as construction ends.
FakeWindowShell::FakeWindowShell(UiMode mode) : mode_(mode) {
  if (mode_ == UiMode::threaded) {
    std::promise<std::thread::id> started;
    std::future<std::thread::id> id = started.get_future();
    // Capturing started by reference holds because id.get() below waits for set_value, and the
    // thread does not touch started after that.
    ui_thread_ = std::thread([this, &started] {
      started.set_value(std::this_thread::get_id());
      ui_loop();
    });
    ui_thread_id_ = id.get();
  } else {
    ui_thread_id_ = std::this_thread::get_id();
  }
}

// The order matters. Held creation callbacks are destroyed outside the lock, then workers are
// joined, and only then is the UI thread told to stop. A worker can therefore still post work that
// the UI thread runs.
FakeWindowShell::~FakeWindowShell() {
  // Creations still held back are dropped unanswered, releasing their waiters.
  std::map<std::string, std::function<void(Status)>> held;
  std::map<std::string, std::vector<std::function<void(Status)>>> joined;
  {
    std::lock_guard lock(mutex_);
    held.swap(waiting_creations_);
    joined.swap(joined_creations_);
  }
  held.clear();
  joined.clear();
  wait_for_workers();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    accepting_ = false;
  }
  queue_changed_.notify_all();
  if (ui_thread_.joinable()) ui_thread_.join();
}

void FakeWindowShell::ui_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // The loop ends only once stopping_ is set and the queue is empty, so tasks queued before
      // shutdown still run.
      queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

// With times = 2, the first two calls fail and the third succeeds. With no times given, every call
// fails until the entry is replaced.
void FakeWindowShell::fail_operation(const std::string& operation, std::string error,
                                     std::optional<int> times) {
  std::lock_guard lock(mutex_);
  failures_[operation] = {std::move(error), times};
}

void FakeWindowShell::stop_accepting() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
}

void FakeWindowShell::add_window(const std::string& label, Window window) {
  std::lock_guard lock(mutex_);
  window.options.label = label;
  // Handles come from one counter shared with create_window, so every window has a distinct
  // nonzero handle.
  window.handle = next_handle_++;
  windows_[label] = std::move(window);
}

// The lock is released before each task runs. Tasks such as the one queue_close queues take mutex_
// themselves and would deadlock otherwise.
void FakeWindowShell::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

// On the UI thread fn runs directly, because queueing it and then waiting would block forever.
// Elsewhere the queued lambda captures fn and done by reference, which holds because this call
// blocks on finished.get() until the lambda has run.
void FakeWindowShell::run_on_ui_thread(std::function<void()> fn) {
  if (is_ui_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back([&] {
      fn();
      done.set_value();
    });
  }
  queue_changed_.notify_all();
  finished.get();
}

// The swapped-out tasks die when dropped leaves scope, after the lock is released.
void FakeWindowShell::discard_queued_tasks() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a task's destructor may answer its caller.
}

// The loop repeats because a joined worker may have spawned more workers while it ran.
void FakeWindowShell::wait_for_workers() {
  for (;;) {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    if (workers.empty()) return;
    for (std::thread& worker : workers) worker.join();
  }
}

// Runs setup, then drains queued work and sleeps for more until the last window is gone. It stops
// at once if setup fails. The unique_lock is released at the end of each pass, before drain locks
// again.
Status FakeWindowShell::run(std::function<Status(WindowShell&)> setup) {
  Status result = setup(*this);
  while (result) {
    drain();
    std::unique_lock lock(mutex_);
    if (windows_.empty()) break;
    queue_changed_.wait(lock, [this] { return !queue_.empty(); });
  }
  // Afterwards, spawn, post_to_ui and queue_close refuse with ui_loop_closed_error.
  stop_accepting();
  // Work queued before the end still runs, so waiting workers are released.
  drain();
  wait_for_workers();
  // Runs whatever is still in the queue after the workers have been joined.
  drain();
  return result;
}

std::vector<FakeWindowShell::Operation> FakeWindowShell::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::optional<FakeWindowShell::Window> FakeWindowShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeWindowShell::queued_tasks() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// The operation is logged even when it is made to fail, and before the label is checked.
Status FakeWindowShell::record(const std::string& name, std::string_view label) {
  operations_.push_back(Operation{name, std::string(label), is_ui_thread()});
  auto it = failures_.find(name);
  if (it == failures_.end()) return ok();
  std::string error = it->second.first;
  // The count is decremented on each failing call, and the entry is erased once it reaches zero.
  if (it->second.second && --*it->second.second <= 0) failures_.erase(it);
  return fail(std::move(error));
}

// mutex_ must already be held. A missing label gives "no window labelled `x`".
Result<FakeWindowShell::Window*> FakeWindowShell::find(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("no window labelled `" + std::string(label) + "`");
  return &it->second;
}

bool FakeWindowShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  operations_.push_back(Operation{"has_window", std::string(label), is_ui_thread()});
  return windows_.find(label) != windows_.end();
}

std::vector<std::string> FakeWindowShell::window_labels() {
  std::lock_guard lock(mutex_);
  operations_.push_back(Operation{"window_labels", "", is_ui_thread()});
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

// The body runs with the lock held and may return early, as queue_close does. Otherwise the
// operation reports ok.
#define TAMBER_FAKE_WINDOW_OP(NAME, BODY)            \
  std::lock_guard lock(mutex_);                      \
  if (Status s = record(NAME, label); !s) return s;  \
  Result<Window*> found = find(label);               \
  if (!found) return fail(std::move(found.error())); \
  Window& w = **found;                               \
  BODY;                                              \
  return ok();

Status FakeWindowShell::show(std::string_view label) { TAMBER_FAKE_WINDOW_OP("show", w.visible = true) }

Status FakeWindowShell::restore(std::string_view label) {
  TAMBER_FAKE_WINDOW_OP("restore", w.minimized = false)
}

Status FakeWindowShell::focus(std::string_view label) {
  // Only one window is focused at a time.
  TAMBER_FAKE_WINDOW_OP("focus", {
    for (auto& [other_label, other] : windows_) other.focused = false;
    w.focused = true;
  })
}

Status FakeWindowShell::set_always_on_top(std::string_view label, bool on) {
  TAMBER_FAKE_WINDOW_OP(on ? "set_always_on_top(true)" : "set_always_on_top(false)", w.always_on_top = on)
}

Status FakeWindowShell::minimize(std::string_view label) {
  TAMBER_FAKE_WINDOW_OP("minimize", { w.minimized = true; w.focused = false; })
}

Status FakeWindowShell::begin_move_drag(std::string_view label) {
  TAMBER_FAKE_WINDOW_OP("begin_move_drag", (void)w)
}

// The window is only marked here. It is erased later by a queued task, so it stays visible to
// has_window until that task runs.
Status FakeWindowShell::queue_close(std::string_view label) {
  TAMBER_FAKE_WINDOW_OP("queue_close", {
    if (!accepting_) return fail(std::string(ui_loop_closed_error));
    w.close_queued = true;
    queue_.push_back([this, name = std::string(label)] {
      std::lock_guard inner(mutex_);
      windows_.erase(name);
    });
    queue_changed_.notify_all();
  })
}

#undef TAMBER_FAKE_WINDOW_OP

// The injected failure is checked before the label is validated, so a failing create_window is
// logged even for a bad label.
Status FakeWindowShell::create_window(WindowOptions options) {
  std::lock_guard lock(mutex_);
  if (Status s = record("create_window", options.label); !s) return s;
  if (Status s = check_label(options.label); !s) return s;
  if (windows_.count(options.label) != 0) {
    return fail("a window labelled `" + options.label + "` already exists");
  }
  Window window;
  window.visible = options.visible;
  window.focused = options.focused;
  window.always_on_top = options.always_on_top;
  window.handle = next_handle_++;
  // A focused new window takes focus from every existing one.
  if (window.focused) {
    for (auto& [label, other] : windows_) other.focused = false;
  }
  const std::string label = options.label;
  window.options = std::move(options);
  windows_[label] = std::move(window);
  return ok();
}

// When creation is deferred, the window already exists but stays hidden. The visibility that was
// asked for stays in options.visible and is applied by finish_creation.
void FakeWindowShell::create_window_async(WindowOptions options, std::function<void(Status)> done) {
  if (!answer_creation_later) return done(create_window(std::move(options)));
  const std::string label = options.label;
  const bool visible = options.visible;
  if (Status made = create_window(std::move(options)); !made) return done(std::move(made));
  std::lock_guard lock(mutex_);
  windows_[label].visible = false;
  windows_[label].options.visible = visible;
  waiting_creations_[label] = std::move(done);
}

// With no held creation for the label, the call answers ok at once, even if no such window exists.
void FakeWindowShell::when_shown(std::string_view label, std::function<void(Status)> done) {
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_creations_.find(std::string(label));
    if (it != waiting_creations_.end()) {
      joined_creations_[std::string(label)].push_back(std::move(done));
      return;
    }
  }
  done(ok());
}

// Callbacks run after the lock is released, first the creator's and then those joined through
// when_shown, each with the same status.
void FakeWindowShell::finish_creation(const std::string& label, Status status) {
  std::function<void(Status)> done;
  std::vector<std::function<void(Status)>> joined;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_creations_.find(label);
    if (it == waiting_creations_.end()) return;
    done = std::move(it->second);
    waiting_creations_.erase(it);
    if (auto j = joined_creations_.find(label); j != joined_creations_.end()) {
      joined = std::move(j->second);
      joined_creations_.erase(j);
    }
    if (status) {
      windows_[label].visible = windows_[label].options.visible;
    } else {
      // A failed creation removes the window it had added.
      windows_.erase(label);
    }
  }
  done(status);
  for (auto& other : joined) other(status);
}

// The callbacks are destroyed outside the lock and are never called.
void FakeWindowShell::discard_creations() {
  std::map<std::string, std::function<void(Status)>> held;
  std::map<std::string, std::vector<std::function<void(Status)>>> joined;
  {
    std::lock_guard lock(mutex_);
    held.swap(waiting_creations_);
    joined.swap(joined_creations_);
  }
}

std::vector<std::string> FakeWindowShell::creations_waiting() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, done] : waiting_creations_) out.push_back(label);
  return out;
}

Result<NativeHandle> FakeWindowShell::native_handle(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (Status s = record("native_handle", label); !s) return fail(std::move(s.error()));
  Result<Window*> found = find(label);
  if (!found) return fail(std::move(found.error()));
  // The fake handle is the window's counter value cast to a pointer, so each window yields a
  // distinct nonzero value.
  return NativeHandle{NativeHandle::Kind::gtk, reinterpret_cast<void*>((*found)->handle)};
}

// An inline task runs after the lock is released, so it may call back into the shell.
Status FakeWindowShell::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (Status s = record("spawn", ""); !s) return s;
    if (!accepting_) return fail(std::string(ui_loop_closed_error));
    if (!inline_spawn) {
      workers_.emplace_back(std::move(task));
      return ok();
    }
  }
  task();
  return ok();
}

Status FakeWindowShell::post_to_ui(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return fail(std::string(ui_loop_closed_error));
    queue_.push_back(std::move(task));
  }
  // Notified after unlocking, so the woken UI thread can take the lock at once.
  queue_changed_.notify_all();
  return ok();
}

// In manual mode this is the thread that built the shell.
bool FakeWindowShell::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_id_; }

std::string_view FakeWindowShell::served_origin() const { return config::page_origin; }

}  // namespace tamber::testing
