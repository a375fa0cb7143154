#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

#include "bridge_message.h"
#include "command_call.h"
#include "ui_task_queue.h"
#include "window_shell.h"

namespace tamber::gtk {

class WebContext;

// The Linux window shell: GTK windows each hosting one WebKit view. Every
// window operation runs on the thread that constructed the shell (the UI
// thread); workers hand work over through post_to_ui.
class GtkWindowShell final : public WindowShell {
 public:
  using PageCallSink = std::function<void(CommandCall)>;

  // `bridge_function` is the bridge script as a function of the window token.
  // Every window navigates only where its own filter admits.
  GtkWindowShell(WebContext& web, std::string bridge_function, PageCallSink on_page_call);
  ~GtkWindowShell() override;
  GtkWindowShell(const GtkWindowShell&) = delete;
  GtkWindowShell& operator=(const GtkWindowShell&) = delete;

  // Runs `setup` once the loop is ready, then the loop until the last window
  // is gone. Returns setup's error if it failed.
  Status run(std::function<Status(WindowShell&)> setup);

  bool has_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Status show(std::string_view label) override;
  Status restore(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status create_window(WindowOptions options) override;
  Status set_always_on_top(std::string_view label, bool on) override;
  Status minimize(std::string_view label) override;
  Status begin_move_drag(std::string_view label) override;
  Status queue_close(std::string_view label) override;
  Result<NativeHandle> native_handle(std::string_view label) override;
  Status spawn(std::function<void()> task) override;
  Status post_to_ui(std::function<void()> task) override;
  bool is_ui_thread() const override;
  std::string_view served_origin() const override;

  struct Window;

 private:
  friend struct WindowSignals;

  Window* find(std::string_view label);
  Result<Window*> require(std::string_view label);
  void forget(Window* window);
  void release(Window* window);
  Status wake_loop();
  void stop_accepting();
  void quit();
  void on_page_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);

  WebContext& web_;
  std::string bridge_function_;
  PageCallSink on_page_call_;
  std::thread::id ui_thread_;
  GMainLoop* loop_ = nullptr;
  GThreadPool* workers_ = nullptr;
  std::map<std::string, Window*, std::less<>> windows_;

  guint queue_source_ = 0;  // an outstanding wake-up's idle source; under the queue's lock
  UiTaskQueue tasks_{[this] { return wake_loop(); }};
};

}  // namespace tamber::gtk
