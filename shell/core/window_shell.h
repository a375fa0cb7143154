#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tamber {

// What a platform hands out as "the window" to code that must talk to the
// system directly (the clipboard owner on Windows).
struct NativeHandle {
  enum class Kind { none, win32, gtk };
  Kind kind = Kind::none;
  void* value = nullptr;
};

// Everything a backend needs to build one frameless web-view window.
struct WindowOptions {
  std::string label;
  std::string page;  // path below the private page origin, e.g. "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focused = true;
  // Runs in the top-level document on every load, before the page's scripts.
  std::string init_script;
  // Consulted for every top-level navigation, the first load included.
  std::function<bool(std::string_view url)> navigation_filter;
};

// The window shell: owns every window under a unique label and carries out
// window operations. Backends only execute; every rule lives in the core.
//
// Threading: every call except spawn(), post_to_ui(), is_ui_thread() and
// served_origin() must be made on the UI thread. Code on a worker uses run_on_ui() (ui_thread.h)
// to hand each operation over in order.
class WindowShell {
 public:
  virtual ~WindowShell() = default;

  virtual bool has_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;

  virtual Status show(std::string_view label) = 0;
  virtual Status restore(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  // Fails, leaving nothing behind, when the label is taken or invalid
  // (check_label in labels.h) or the web view cannot be made.
  virtual Status create_window(WindowOptions options) = 0;
  // The same, answering `done` on the UI thread once the window shows its
  // page, or with the error that undid it (nothing then remains under the
  // label). A backend whose view is made with the window answers before
  // returning; one whose view comes later keeps the window hidden until
  // then and answers when it comes.
  virtual void create_window_async(WindowOptions options, std::function<void(Status)> done) {
    done(create_window(std::move(options)));
  }
  // Answers `done` (on the UI thread) once the window under `label` shows
  // its page: at once when it does, or with its creation's own answer when
  // it still waits for its page, so that nobody hears "open" ahead of it.
  virtual void when_shown(std::string_view label, std::function<void(Status)> done) {
    (void)label;
    done(ok());
  }
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
  virtual Status minimize(std::string_view label) = 0;
  // Starts the system's move of the window at the pointer; does not wait.
  virtual Status begin_move_drag(std::string_view label) = 0;
  // Queues a close on the UI thread's event queue; the window goes later.
  virtual Status queue_close(std::string_view label) = 0;
  virtual Result<NativeHandle> native_handle(std::string_view label) = 0;

  // Runs the task on a background worker thread.
  virtual Status spawn(std::function<void()> task) = 0;
  // Queues the task on the UI thread; fails once the loop no longer accepts.
  virtual Status post_to_ui(std::function<void()> task) = 0;
  virtual bool is_ui_thread() const = 0;

  // The one form of the private origin (config::origin_forms) this backend
  // serves the page from. The others are served by nobody, so whatever
  // answers there on loopback would be a stranger given the bridge.
  virtual std::string_view served_origin() const = 0;
};

}  // namespace tamber
