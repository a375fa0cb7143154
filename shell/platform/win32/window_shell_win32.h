#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app_context.h"
#include "dpi_metrics.h"
#include "ui_task_queue.h"
#include "window_content.h"
#include "window_shell.h"
#include "worker_pool.h"

namespace tamber::win32 {

// The Windows window shell: frameless top-level windows on one UI thread
// (the thread that constructs the shell) with a message loop. Work from
// other threads arrives through a message-only window, so it is delivered
// even while a modal loop (a move, a resize) runs.
class Win32WindowShell final : public WindowShell {
 public:
  // `icon`, when given, is every window's icon; `make_content` fills each new window.
  Win32WindowShell(const std::optional<RgbaImage>& icon, ContentFactory make_content);
  ~Win32WindowShell() override;
  Win32WindowShell(const Win32WindowShell&) = delete;
  Win32WindowShell& operator=(const Win32WindowShell&) = delete;

  // Whether the window class and the message window could be made; run()
  // reports the same error.
  Status ready() const { return ready_; }

  // Runs `setup` once the loop is ready, then the loop until the last window
  // is gone or stop() is called. Returns setup's or stop's error, if any.
  Status run(std::function<Status(WindowShell&)> setup);
  // Ends the loop with `status` as run()'s result (UI thread).
  void stop(Status status);

  // The top-level window under a label, or null; for tests and the clipboard.
  HWND window_handle(std::string_view label) const;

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
  // Runs `task` on the UI thread once `delay` has passed, also during a
  // move or resize (UI thread only). Dropped unrun when the shell goes.
  void after(std::chrono::milliseconds delay, std::function<void()> task);

  struct Window;

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK queue_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(Window& window, UINT message, WPARAM wparam, LPARAM lparam);
  Result<Window*> require(std::string_view label) const;
  void forget(HWND hwnd);
  void content_ready(HWND hwnd, Status status);
  void finish_creation(Window& window, Status status);
  Status wake_loop();
  void shut_down();

  std::thread::id ui_thread_;
  HINSTANCE instance_ = nullptr;
  DpiMetrics dpi_;
  std::wstring class_name_;
  ATOM window_class_ = 0;
  HICON icon_big_ = nullptr;
  HICON icon_small_ = nullptr;
  HBRUSH background_ = nullptr;
  HWND queue_window_ = nullptr;
  Status ready_;
  ContentFactory make_content_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::optional<Status> stopped_;
  bool loop_running_ = false;
  bool any_made_ = false;  // some window has shown its page (or had none to wait for)
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR next_timer_ = 1;
  WorkerPool workers_{4};
  UiTaskQueue tasks_{[this] { return wake_loop(); }};
};

}  // namespace tamber::win32
