#include "window_shell_gtk.h"

#include <memory>
#include <string>
#include <utility>

#include "bridge_message.h"
#include "config.h"
#include "crash_notice_gtk.h"
#include "labels.h"
#include "page_zoom_gtk.h"
#include "reload_budget.h"
#include "resize_band_gtk.h"
#include "web_context_gtk.h"
#include "widget_menu_gtk.h"

namespace tamber::gtk {

// The name the bridge script posts to; see bridge.js.
constexpr const char* kChannel = "tamber";
constexpr int kWorkerThreads = 4;

struct GtkWindowShell::Window {
  GtkWindowShell* shell = nullptr;
  std::string label;
  std::string token;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::function<bool(std::string_view)> navigation_filter;
  // What the window loads, at its start and after a crash.
  std::string page_uri;
  // The address of the document now shown, as of its commit. While a new
  // load is pending the view's own address is already the new one, but
  // every message still comes from the document committed here.
  std::string committed_uri;
  ReloadBudget reloads;
  // Set once the window has given up on its page: the view is no longer in
  // the window and is released by us.
  bool gave_up = false;
};

// Signal handlers, kept together so that the shell's privates stay private.
struct WindowSignals {
  using Window = GtkWindowShell::Window;

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr || !window->navigation_filter || !window->navigation_filter(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<Window*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    window->committed_uri = uri ? uri : "";
  }

  // A crashed web process leaves a blank window with no controls of its own;
  // loading the page again brings it back with what it had stored. A page
  // that crashes again and again gets a short native message instead. A
  // termination we asked for is left alone.
  static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* window = static_cast<Window*>(data);
    // The dead document sends nothing more.
    window->committed_uri.clear();
    if (window->reloads.allow_reload(ReloadBudget::Clock::now())) {
      // The page itself, not a reload: a process that died before its
      // first commit leaves nothing to reload.
      webkit_web_view_load_uri(view, window->page_uri.c_str());
      return;
    }
    // Not from inside the view's own signal: the view leaves the window.
    GtkWindowShell* shell = window->shell;
    shell->tasks_.push([shell, label = window->label, window] {
      if (shell->find(label) == window) give_up(*window);
    });
  }

  static void give_up(Window& window) {
    if (window.gave_up) return;
    window.gave_up = true;
    // Ours from here on: released with the window.
    g_object_ref(window.view);
    show_crash_notice(window.window, GTK_WIDGET(window.view));
  }

  // window.open and friends: no second view is ever made by the page.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // TRUE: the reply is ours now and is answered exactly once, perhaps later.
  static gboolean message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->shell->on_page_message(*window, value, reply);
    return TRUE;
  }

  static void destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->shell->forget(window);
  }

  // Only a WebDriver session asks a view to close; the page's own way out is
  // close_window.
  static void view_close(WebKitWebView*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    gtk_widget_destroy(GTK_WIDGET(window->window));
  }
};

namespace {

struct Task {
  std::function<void()> run;
};

void run_worker_task(gpointer data, gpointer) {
  std::unique_ptr<Task> task(static_cast<Task*>(data));
  task->run();
}

// The answer to one page call. Shared by every copy of the Responder, so
// that the page hears exactly once whoever calls it and from whichever thread.
struct PendingReply {
  std::atomic<bool> answered{false};
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;

  ~PendingReply() { release(); }

  void release() {
    if (reply != nullptr) webkit_script_message_reply_unref(reply);
    reply = nullptr;
    g_clear_object(&js);
  }
};

// UI thread only. Releases the WebKit objects here as well, so that they
// never die on whichever thread happens to drop the last Responder copy.
void deliver(PendingReply& pending, const Status& status) {
  if (status) {
    JSCValue* null_value = jsc_value_new_null(pending.js);
    webkit_script_message_reply_return_value(pending.reply, null_value);
    g_object_unref(null_value);
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, status.error().c_str());
  }
  pending.release();
}

}  // namespace

GtkWindowShell::GtkWindowShell(WebContext& web, std::string bridge_function,
                               PageCallSink on_page_call)
    : web_(web),
      bridge_function_(std::move(bridge_function)),
      on_page_call_(std::move(on_page_call)),
      ui_thread_(std::this_thread::get_id()) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  workers_ = g_thread_pool_new(run_worker_task, nullptr, kWorkerThreads, FALSE, nullptr);
  web_.set_automation_view([this]() -> WebKitWebView* {
    auto it = windows_.find(std::string_view("main"));
    if (it == windows_.end()) it = windows_.begin();
    return it == windows_.end() ? nullptr : it->second->view;
  });
}

GtkWindowShell::~GtkWindowShell() {
  stop_accepting();
  web_.set_automation_view(nullptr);
  auto windows = std::move(windows_);
  windows_.clear();
  for (auto& [label, window] : windows) {
    GtkWidget* widget = GTK_WIDGET(window->window);
    release(window);
    gtk_widget_destroy(widget);
  }
  g_main_loop_unref(loop_);
}

Status GtkWindowShell::run(std::function<Status(WindowShell&)> setup) {
  Status setup_result;
  tasks_.push([&] {
    setup_result = setup(*this);
    if (!setup_result) quit();
  });
  g_main_loop_run(loop_);
  stop_accepting();
  return setup_result;
}

void GtkWindowShell::stop_accepting() {
  // Runs again from the destructor: an answer pushed after the loop ended
  // has armed an idle source that points at this shell, so it is drained
  // and withdrawn here rather than left to fire after the shell is gone.
  tasks_.close();
  // Whatever was queued before the door closed still runs, so a worker
  // waiting for its UI step is released; with no windows left those steps
  // fail cleanly. Then the workers finish, and their last answers are
  // released here on the UI thread.
  tasks_.drain();
  if (workers_ != nullptr) {
    g_thread_pool_free(workers_, FALSE, TRUE);
    workers_ = nullptr;
  }
  tasks_.drain();
  tasks_.cancel_wake([this] { g_source_remove(queue_source_); });
}

Status GtkWindowShell::wake_loop() {
  queue_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer self) -> gboolean {
        static_cast<GtkWindowShell*>(self)->tasks_.on_wake();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  return ok();
}

Status GtkWindowShell::post_to_ui(std::function<void()> task) { return tasks_.post(std::move(task)); }

Status GtkWindowShell::spawn(std::function<void()> task) {
  // Under the queue's lock: the pool is not freed while a task goes in.
  return tasks_.if_accepting([&]() -> Status {
    if (workers_ == nullptr) return fail(std::string(ui_loop_closed_error));
    auto* job = new Task{std::move(task)};
    GError* error = nullptr;
    if (!g_thread_pool_push(workers_, job, &error)) {
      delete job;
      std::string text = error ? error->message : "cannot start a worker";
      g_clear_error(&error);
      return fail(text);
    }
    return ok();
  });
}

bool GtkWindowShell::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

std::string_view GtkWindowShell::served_origin() const { return config::page_origin; }

GtkWindowShell::Window* GtkWindowShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<GtkWindowShell::Window*> GtkWindowShell::require(std::string_view label) {
  if (Window* window = find(label)) return window;
  return fail("no window labelled " + std::string(label));
}

void GtkWindowShell::release(Window* window) {
  g_signal_handlers_disconnect_by_data(window->content, window);
  g_signal_handlers_disconnect_by_data(window->view, window);
  g_signal_handlers_disconnect_by_data(window->window, window);
  webkit_user_content_manager_unregister_script_message_handler(window->content, kChannel);
  g_object_unref(window->content);
  if (window->gave_up) {
    gtk_widget_destroy(GTK_WIDGET(window->view));
    g_object_unref(window->view);
  }
  delete window;
}

void GtkWindowShell::forget(Window* window) {
  auto it = windows_.find(window->label);
  if (it != windows_.end() && it->second == window) windows_.erase(it);
  release(window);
  if (windows_.empty()) quit();
}

void GtkWindowShell::quit() {
  // From here on nothing new is taken, even before the loop has returned.
  tasks_.close();
  g_main_loop_quit(loop_);
}

bool GtkWindowShell::has_window(std::string_view label) { return find(label) != nullptr; }

std::vector<std::string> GtkWindowShell::window_labels() {
  std::vector<std::string> labels;
  labels.reserve(windows_.size());
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

Status GtkWindowShell::show(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  gtk_widget_show(GTK_WIDGET((*window)->window));
  return ok();
}

Status GtkWindowShell::restore(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  gtk_window_deiconify((*window)->window);
  return ok();
}

Status GtkWindowShell::focus(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  gtk_window_present((*window)->window);
  return ok();
}

Status GtkWindowShell::set_always_on_top(std::string_view label, bool on) {
  auto window = require(label);
  if (!window) return fail(window.error());
  gtk_window_set_keep_above((*window)->window, on);
  return ok();
}

Status GtkWindowShell::minimize(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  gtk_window_iconify((*window)->window);
  return ok();
}

Status GtkWindowShell::begin_move_drag(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  // A page call carries no input event, so take the pointer from the seat;
  // the window manager follows it until the button goes up.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET((*window)->window));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return fail("no pointer to move the window with");
  // The page asks on a press, but the call may arrive after a quick click
  // is already over; a drag begun then would follow the pointer with no
  // button held. There is nothing to move, and the call still succeeds.
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET((*window)->window));
  GdkModifierType buttons{};
  if (surface != nullptr) gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &buttons);
  if ((buttons & GDK_BUTTON1_MASK) == 0) return ok();
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag((*window)->window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return ok();
}

Status GtkWindowShell::queue_close(std::string_view label) {
  if (!find(label)) return fail("no window labelled " + std::string(label));
  return post_to_ui([this, name = std::string(label)] {
    if (Window* window = find(name)) gtk_widget_destroy(GTK_WIDGET(window->window));
  });
}

Result<NativeHandle> GtkWindowShell::native_handle(std::string_view label) {
  auto window = require(label);
  if (!window) return fail(window.error());
  return NativeHandle{NativeHandle::Kind::gtk, (*window)->window};
}

Status GtkWindowShell::create_window(WindowOptions options) {
  if (!tasks_.accepting()) return fail(std::string(ui_loop_closed_error));
  if (auto valid = check_label(options.label); !valid) return valid;
  if (find(options.label)) return fail("a window labelled " + options.label + " already exists");

  auto window = std::make_unique<Window>();
  window->shell = this;
  window->label = options.label;
  window->navigation_filter = std::move(options.navigation_filter);
  window->token = new_bridge_token();
  if (window->token.empty()) return fail("cannot make the bridge token");

  window->content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(window->content,
                                                                              kChannel, nullptr)) {
    g_object_unref(window->content);
    return fail("cannot register the page bridge");
  }
  auto add_script = [&](const std::string& source, const char* const* allow_list) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(window->content, script);
    webkit_user_script_unref(script);
  };
  // The bridge and its token go only into documents of the origin served
  // here; the initialisation script tests the origin itself.
  const std::string served = served_origin_pattern();
  const char* const bridge_pages[] = {served.c_str(), nullptr};
  add_script(bridge_user_script(bridge_function_, window->token), bridge_pages);
  add_script(options.init_script, nullptr);

  // Every view joins the web process of a view that is already open: one
  // process for all windows instead of one each.
  WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
  window->view = web_.new_view(window->content, related);
  if (window->view == nullptr) {
    webkit_user_content_manager_unregister_script_message_handler(window->content, kChannel);
    g_object_unref(window->content);
    return fail("cannot create the web view");
  }

  window->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* gw = window->window;
  gtk_window_set_title(gw, options.title.c_str());
  gtk_window_set_default_size(gw, options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(gw, options.resizable);
  gtk_window_set_decorated(gw, options.decorations);
  gtk_window_set_keep_above(gw, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, options.skip_taskbar);
  gtk_window_set_position(gw, GTK_WIN_POS_NONE);
  gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(window->view));
  const GdkRGBA background{config::page_background.red / 255.0, config::page_background.green / 255.0,
                           config::page_background.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(window->view, &background);
  attach_widget_menu(window->view);
  hold_page_zoom(window->view);
  // The view takes the pointer over the page; the window itself has it over
  // the crash notice.
  attach_resize_band(gw, GTK_WIDGET(window->view));
  attach_resize_band(gw, GTK_WIDGET(gw));

  Window* raw = window.get();
  g_signal_connect(window->content, ("script-message-with-reply-received::" + std::string(kChannel)).c_str(),
                   G_CALLBACK(WindowSignals::message), raw);
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(WindowSignals::decide_policy), raw);
  g_signal_connect(window->view, "create", G_CALLBACK(WindowSignals::create), raw);
  g_signal_connect(window->view, "load-changed", G_CALLBACK(WindowSignals::load_changed), raw);
  g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(WindowSignals::web_process_terminated),
                   raw);
  if (web_.automated())
    g_signal_connect(window->view, "close", G_CALLBACK(WindowSignals::view_close), raw);
  g_signal_connect(gw, "destroy", G_CALLBACK(WindowSignals::destroyed), raw);

  windows_.emplace(raw->label, window.release());

  raw->page_uri = std::string(config::page_origin) + "/" + options.page;
  webkit_web_view_load_uri(raw->view, raw->page_uri.c_str());
  gtk_widget_show(GTK_WIDGET(raw->view));
  if (options.visible) {
    gtk_widget_show(GTK_WIDGET(gw));
    if (options.focused) gtk_window_present(gw);
  }
  return ok();
}

void GtkWindowShell::on_page_message(Window& window, JSCValue* value,
                                     WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

  char* json = jsc_value_to_json(value, 0);
  auto message = parse_bridge_message(json ? json : "", window.token);
  g_free(json);
  if (!message) {
    pending->answered = true;
    deliver(*pending, fail(message.error()));
    return;
  }

  CommandCall call;
  call.command = std::move(message->command);
  call.args = std::move(message->args);
  call.window_label = window.label;
  call.webview_label = window.label;
  // The address is the committed document's, never one the page reports
  // nor the pending one of a load under way.
  call.page_url = command_page_address(window.committed_uri, message->from_top_frame);
  call.respond = [this, pending](Status status) {
    if (pending->answered.exchange(true)) return;
    if (is_ui_thread()) {
      deliver(*pending, status);
      return;
    }
    tasks_.push([pending, status = std::move(status)] { deliver(*pending, status); });
  };
  on_page_call_(std::move(call));
}

}  // namespace tamber::gtk
