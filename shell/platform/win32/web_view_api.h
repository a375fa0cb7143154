#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "result.h"

namespace tamber::win32 {

// The few things this program does with one system web view, in our own
// terms. web_view_com.cpp forwards each to the real WebView2 objects; the
// tests put a fake in their place, so everything decided on our side runs
// where no web view exists.

struct WebResponse {
  int status = 200;
  std::string reason;
  std::string headers;  // "Name: value" lines joined by CR LF
  std::vector<std::uint8_t> body;
};

struct ViewSettings {
  bool scripts = true;
  bool web_messages = true;
  bool default_script_dialogs = true;
  bool dev_tools = false;
  bool browser_accelerator_keys = false;
  bool status_bar = false;
  bool host_objects = false;
  // Ctrl+wheel, Ctrl+plus/minus and pinch would zoom every window at once
  // (they share one profile); a widget has nothing to zoom.
  bool zoom_control = false;
  bool pinch_zoom = false;
};

// Where the view sits inside its window, in device pixels, and how many
// device pixels make one of the page's CSS pixels there (the window's DPI
// over 96): at 150 % a view 588 pixels wide shows a page 392 wide.
struct ViewBounds {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  bool operator==(const ViewBounds&) const = default;
};

enum class ProcessFailure { render_process_exited, render_process_unresponsive, browser_process_exited, other };

// A page's request for a permission. Local network access (a page reaching
// loopback or the local network) has no kind of its own in the SDK we build
// against: the runtime reports it as a kind the SDK does not name.
enum class PermissionKind { named, unnamed };
enum class PermissionAnswer { runtime_default, allow, deny };

// What the view tells us. Every handler runs on the UI thread.
struct WebViewEvents {
  // Top-level navigations, the first load included; false cancels it.
  std::function<bool(const std::string& url)> navigation_starting;
  // A page asks for a new window; true means it has been dealt with (refused).
  std::function<bool(const std::string& url)> new_window_requested;
  // A request matching a resource filter; none lets the view go on by itself.
  std::function<std::optional<WebResponse>(const std::string& url)> resource_requested;
  // A message posted by the top-level document whose address is `source`.
  std::function<void(const std::string& source, const std::string& json)> web_message;
  std::function<void(ProcessFailure)> process_failed;
  // The top document of `origin` asks for a permission; the default leaves
  // it to the runtime (its prompt, or its own rule).
  std::function<PermissionAnswer(const std::string& origin, PermissionKind kind)> permission_requested;
  // Whether the view's own context menu keeps the item it names (the
  // runtime's item names, e.g. "copy", "back"); a menu left empty is not shown.
  std::function<bool(const std::string& name)> keep_menu_item;
};

class WebViewApi {
 public:
  virtual ~WebViewApi() = default;
  virtual Status apply_settings(const ViewSettings& settings) = 0;
  virtual Status subscribe(WebViewEvents events) = 0;
  // Every request whose address matches `pattern` ("*" as wildcard) comes
  // to resource_requested.
  virtual Status add_resource_filter(const std::string& pattern) = 0;
  // Runs `script` in the top-level document on every load, before the
  // page's own scripts; `done` runs once the view has taken it.
  virtual Status add_script(const std::string& script, std::function<void(Status)> done) = 0;
  virtual Status navigate(const std::string& url) = 0;
  virtual Status reload() = 0;
  virtual Status post_json(const std::string& json) = 0;
  virtual void set_bounds(const ViewBounds& bounds) = 0;
  // A hidden (minimised) view stops rendering and timers slow down.
  virtual void set_visible(bool visible) = 0;
  // What shows before the page paints, opaque.
  virtual void set_background(config::Rgb colour) = 0;
  virtual void parent_moved() = 0;
  virtual void take_focus() = 0;
  virtual void close() = 0;
};

// Why a view did not come. Most failures may pass when asked again; a stale
// environment (the runtime was updated, or its browser is gone) makes no
// more views at all, and only a new environment does.
struct ViewFailure {
  bool stale_environment = false;
  std::string detail;
};

// Makes web views: one per process, with one profile for every window.
class WebViewEnvironment {
 public:
  virtual ~WebViewEnvironment() = default;
  using ViewMade = std::expected<std::unique_ptr<WebViewApi>, ViewFailure>;
  using ViewReady = std::function<void(ViewMade)>;
  // Starts making a view that fills the window `parent` (an HWND); `done`
  // runs on the UI thread: later, or before this returns when the request
  // is refused at once. It may also never run (a runtime that hangs).
  virtual void create_view(void* parent, ViewReady done) = 0;
};

}  // namespace tamber::win32
