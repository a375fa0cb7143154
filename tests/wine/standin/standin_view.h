#pragma once
// The stand-in's environment, controllers and views, shared by the runtime
// objects (standin_view.cpp) and what broker mode raises on them
// (standin_broker_view.cpp).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "standin.h"

namespace standin {

struct Environment : Object {
  bool dead = false;
  int serial = 0;  // environments made before this one
};

struct Controller;

struct View : Object {
  int index = 0;
  Environment* environment = nullptr;
  Controller* controller = nullptr;
  std::string source;  // the document's address
  bool loaded = false;
  bool closed = false;
  std::vector<std::string> filters;
  std::vector<COREWEBVIEW2_WEB_RESOURCE_CONTEXT> filter_contexts;
  std::vector<std::string> scripts;
  std::int64_t next_token = 1;
  std::map<std::int64_t, ICoreWebView2NavigationStartingEventHandler*> navigation_handlers;
  std::map<std::int64_t, ICoreWebView2WebResourceRequestedEventHandler*> resource_handlers;
  std::map<std::int64_t, ICoreWebView2WebMessageReceivedEventHandler*> message_handlers;
  std::map<std::int64_t, ICoreWebView2ProcessFailedEventHandler*> failure_handlers;
  std::map<std::int64_t, ICoreWebView2PermissionRequestedEventHandler*> permission_handlers;
  std::map<std::int64_t, ICoreWebView2ContextMenuRequestedEventHandler*> menu_handlers;
  std::map<std::int64_t, ICoreWebView2NewWindowRequestedEventHandler*> window_handlers;
  Object* settings = nullptr;
};

struct Controller : Object {
  View* view = nullptr;
  HWND child = nullptr;  // what the browser would draw into
  // As the runtime keeps them: the bounds, and the scale, which is the
  // monitor's until the host sets its own and follows the monitor while
  // the host lets it detect changes.
  RECT bounds{};
  bool bounded = false;
  double scale = 1.0;
  UINT monitor_dpi = USER_DEFAULT_SCREEN_DPI;
  bool detect_monitor_scale = true;
  COREWEBVIEW2_BOUNDS_MODE bounds_mode = COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS;
};

// How many environments have been made so far.
int environment_count();

// Whether a filter's pattern takes `uri`; "*" is the only wildcard, at the end.
bool matches(const std::string& pattern, const std::string& uri);

// Broker mode: the user's mouse and keys on a view's window, for its page.
void forward_input(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// The handlers of an event as they stand when it is raised.
template <class Handler>
std::vector<Handler*> current(const std::map<std::int64_t, Handler*>& handlers) {
  std::vector<Handler*> out;
  for (const auto& [token, handler] : handlers) out.push_back(handler);
  return out;
}

}  // namespace standin
