// The environment, its controllers and their views, as the runtime's
// documentation describes them: every completion and event is posted to the
// UI thread's message loop; a navigation is announced (NavigationStarting)
// before any request of it, the scripts added run before the page's own,
// and the document and each file it names come through WebResourceRequested
// when a filter matches. In scenario mode nothing runs the page: the
// scenario speaks for it. In broker mode each view is a page of a real
// Chromium on the Linux side (standin_broker.h): its navigations, requests,
// messages and crashes come back through the link and are raised, on the
// UI thread, under the same contract (standin_broker_view.cpp).
#include <cstdio>
#include <map>
#include <regex>
#include <vector>

#include "standin_view.h"

#include "standin_args.h"
#include "standin_broker.h"

namespace standin {

bool matches(const std::string& pattern, const std::string& uri) {
  // "*" is the only wildcard the host uses, at the end.
  if (!pattern.empty() && pattern.back() == '*') return uri.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return uri == pattern;
}

namespace {

// Every view ever made, in creation order, so View::index is its position. Nothing here removes
// entries, so closed views keep their index and view_at still finds them; the list holds its own
// reference to each view.
std::vector<View*>& views() {
  static std::vector<View*> all;
  return all;
}

std::string origin_of(const std::string& uri) {
  const auto scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  const auto slash = uri.find('/', scheme + 3);
  return slash == std::string::npos ? uri : uri.substr(0, slash);
}

// Takes a reference to the handler and files it under the view's next token. The counter is shared
// by every event kind, so tokens are unique per view. A null handler or token gets E_POINTER, and
// nothing is stored or recorded.
template <class Handler>
HRESULT add_handler(View* view, std::map<std::int64_t, Handler*>& handlers, Handler* handler,
                    EventRegistrationToken* token, const char* what) {
  if (handler == nullptr || token == nullptr) return E_POINTER;
  handler->lpVtbl->AddRef(handler);
  token->value = view->next_token++;
  handlers[token->value] = handler;
  record(std::string("ICoreWebView2.add_") + what, {{"view", view->index}, {"token", token->value}});
  return S_OK;
}

// The call is recorded even for an unknown token. An unknown or already-removed token returns S_OK
// with no change, so removing twice is accepted.
template <class Handler>
HRESULT remove_handler(View* view, std::map<std::int64_t, Handler*>& handlers, EventRegistrationToken token,
                       const char* what) {
  record(std::string("ICoreWebView2.remove_") + what, {{"view", view->index}, {"token", token.value}});
  auto it = handlers.find(token.value);
  if (it == handlers.end()) return S_OK;
  it->second->lpVtbl->Release(it->second);
  handlers.erase(it);
  return S_OK;
}

// A request of the page, answered by whoever matches it.
void request(View* view, const std::string& uri, std::string* body) {
  // Only a uri that matches some filter reaches the handlers, and the filters' contexts are not
  // consulted. Otherwise the request is logged as unfiltered and `body` is left untouched.
  bool filtered = false;
  for (const auto& f : view->filters) filtered = filtered || matches(f, uri);
  if (!filtered) {
    record("page.request_unfiltered", {{"view", view->index}, {"uri", uri}});
    return;
  }
  // All resource handlers see the same args, and what is recorded is whatever response the args
  // hold after the last handler has run.
  ResourceArgs* args = make_resource_args(uri);
  for (auto* handler : current(view->resource_handlers))
    handler->lpVtbl->Invoke(handler, reinterpret_cast<ICoreWebView2*>(view),
                            reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
  // "answered" is false when no handler set a response. Then no status or body is recorded, and
  // `body` stays as it was.
  nlohmann::json seen = {{"view", view->index}, {"uri", uri}, {"answered", args->response != nullptr}};
  if (args->response) {
    seen["status"] = args->response->status;
    seen["reason"] = args->response->reason;
    seen["headers"] = args->response->headers;
    seen["body_hex_length"] = args->response->body.size();
    // The body is recorded as lowercase hex, high nibble first: bytes 0x41 0x0a give "410a".
    // body_hex_length is the byte count, so here it is 2, half the hex length.
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : args->response->body) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    seen["body_hex"] = hex;
    // Only the document's own request passes a `body` pointer; the files it names pass null.
    if (body) *body = args->response->body;
  }
  record("page.request", seen);
  // The args are dropped only after the response has been read from them.
  drop(args);
}

// The files a document names, in the order it names them.
std::vector<std::string> named_files(const std::string& document, const std::string& base) {
  // The found files are requested in this order, one request each, so duplicates are requested
  // again.
  std::vector<std::string> out;
  // Matches double-quoted src or href attributes only. The capture stops at the first '#', '?' or
  // quote, so src="app.js?v=2" yields "app.js". The '+' makes every capture at least one character
  // long, which name.front() relies on.
  static const std::regex attribute(R"re(\b(?:src|href)="([^"#?]+)[^"]*")re");
  for (auto it = std::sregex_iterator(document.begin(), document.end(), attribute); it != std::sregex_iterator();
       ++it) {
    std::string name = (*it)[1];
    if (name.find("://") != std::string::npos) {
      out.push_back(name);
    } else {
      out.push_back(origin_of(base) + (name.front() == '/' ? "" : "/") + name);
    }
  }
  return out;
}

// One whole navigation, done synchronously in a single turn of the loop: NavigationStarting, the
// document's request, the added scripts, the named files, then loaded. A closed view or a dead
// environment gets nothing, not even NavigationStarting.
void load(View* view, const std::string& uri) {
  if (view->closed || view->environment->dead) return;
  NavigationArgs* args = make_navigation_args(uri);
  for (auto* handler : current(view->navigation_handlers))
    handler->lpVtbl->Invoke(handler, reinterpret_cast<ICoreWebView2*>(view),
                            reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
  // `cancel` is read before the args are dropped. A cancelled navigation leaves `loaded` and
  // `source` as they were.
  const bool cancelled = args->cancel != FALSE;
  drop(args);
  record("page.navigation_starting", {{"view", view->index}, {"uri", uri}, {"cancelled", cancelled}});
  if (cancelled) return;
  // Handlers that run during the document's or the files' requests therefore see view_loaded
  // false.
  view->loaded = false;
  std::string document;
  request(view, uri, &document);
  // `source` is set only after the document's request, so get_Source called from that request's
  // handler still returns the previous uri.
  view->source = uri;
  // The document is created: the added scripts run first, in order.
  for (std::size_t i = 0; i < view->scripts.size(); ++i)
    record("page.script_runs", {{"view", view->index}, {"script", i}});
  // A document no handler answered stays empty, so it names no files and none are requested.
  for (const std::string& file : named_files(document, uri)) request(view, file, nullptr);
  view->loaded = true;
  record("page.loaded", {{"view", view->index}, {"uri", uri}});
}

// -- settings
std::map<std::string, bool>& settings_log() {
  static std::map<std::string, bool> log;
  return log;
}

template <int Id>
HRESULT STDMETHODCALLTYPE put_setting(void* self, BOOL value);

// One object answers every settings interface from the base through version 5, handing back itself
// with an added reference. Any other IID clears `out` and gets E_NOINTERFACE.
HRESULT STDMETHODCALLTYPE settings_query(ICoreWebView2Settings5* self, REFIID riid, void** out) {
  for (const IID* iid : {&IID_IUnknown, &IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                         &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5}) {
    if (IsEqualIID(riid, *iid)) {
      *out = self;
      add_ref(self);
      return S_OK;
    }
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// A captureless lambda, so it converts to the table's function pointer. It records the setting's
// name and value and stores nothing.
#define STANDIN_SETTING(name)                                                         \
  [](ICoreWebView2Settings5* self, BOOL value) -> HRESULT {                            \
    record("ICoreWebView2Settings.put_" #name, {{"value", value != FALSE}});           \
    (void)self;                                                                        \
    return S_OK;                                                                       \
  }

// Built once, at static initialisation. Only the setters below replace entries in the unmodelled
// table.
const ICoreWebView2Settings5Vtbl settings_table = [] {
  auto t = unmodelled_table<ICoreWebView2Settings5Vtbl>();
  t.QueryInterface = settings_query;
  t.put_IsScriptEnabled = STANDIN_SETTING(IsScriptEnabled);
  t.put_IsWebMessageEnabled = STANDIN_SETTING(IsWebMessageEnabled);
  t.put_AreDefaultScriptDialogsEnabled = STANDIN_SETTING(AreDefaultScriptDialogsEnabled);
  t.put_IsStatusBarEnabled = STANDIN_SETTING(IsStatusBarEnabled);
  t.put_AreDevToolsEnabled = STANDIN_SETTING(AreDevToolsEnabled);
  t.put_AreDefaultContextMenusEnabled = STANDIN_SETTING(AreDefaultContextMenusEnabled);
  t.put_AreHostObjectsAllowed = STANDIN_SETTING(AreHostObjectsAllowed);
  t.put_IsZoomControlEnabled = STANDIN_SETTING(IsZoomControlEnabled);
  t.put_AreBrowserAcceleratorKeysEnabled = STANDIN_SETTING(AreBrowserAcceleratorKeysEnabled);
  t.put_IsPinchZoomEnabled = STANDIN_SETTING(IsPinchZoomEnabled);
  return t;
}();

// For objects that hold no references of their own.
void destroy_plain(Object* object) { delete object; }

// -- the view
HRESULT STDMETHODCALLTYPE view_query(ICoreWebView2_11* self, REFIID riid, void** out) {
  // An older runtime, as the scenario may ask: no context-menu event.
  if (IsEqualIID(riid, IID_ICoreWebView2_11) && scenario().value("without_menu_event", false)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Every version from the base through 11 is answered by the same object.
  for (const IID* iid : {&IID_IUnknown, &IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3,
                         &IID_ICoreWebView2_4, &IID_ICoreWebView2_5, &IID_ICoreWebView2_6, &IID_ICoreWebView2_7,
                         &IID_ICoreWebView2_8, &IID_ICoreWebView2_9, &IID_ICoreWebView2_10,
                         &IID_ICoreWebView2_11}) {
    if (IsEqualIID(riid, *iid)) {
      *out = self;
      add_ref(self);
      return S_OK;
    }
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// Valid only for pointers that came from a View, since the interface pointer handed out is the
// View's own address.
View* as_view(void* self) { return static_cast<View*>(static_cast<Object*>(self)); }

// Each add_/remove_ pair below routes to that event's own handler map on the view, through
// add_handler and remove_handler.
const ICoreWebView2_11Vtbl view_table = [] {
  auto t = unmodelled_table<ICoreWebView2_11Vtbl>();
  t.QueryInterface = view_query;
  // Each call adds a reference to the view's single settings object, which the caller must
  // release. The view's own reference is dropped in destroy_view.
  t.get_Settings = [](ICoreWebView2_11* self, ICoreWebView2Settings** out) -> HRESULT {
    View* view = as_view(self);
    record("ICoreWebView2.get_Settings", {{"view", view->index}});
    add_ref(view->settings);
    *out = reinterpret_cast<ICoreWebView2Settings*>(view->settings);
    return S_OK;
  };
  t.add_NavigationStarting = [](ICoreWebView2_11* self, ICoreWebView2NavigationStartingEventHandler* h,
                                EventRegistrationToken* token) {
    return add_handler(as_view(self), as_view(self)->navigation_handlers, h, token, "NavigationStarting");
  };
  t.remove_NavigationStarting = [](ICoreWebView2_11* self, EventRegistrationToken token) {
    return remove_handler(as_view(self), as_view(self)->navigation_handlers, token, "NavigationStarting");
  };
  t.add_NewWindowRequested = [](ICoreWebView2_11* self, ICoreWebView2NewWindowRequestedEventHandler* h,
                                EventRegistrationToken* token) {
    return add_handler(as_view(self), as_view(self)->window_handlers, h, token, "NewWindowRequested");
  };
  t.remove_NewWindowRequested = [](ICoreWebView2_11* self, EventRegistrationToken token) {
    return remove_handler(as_view(self), as_view(self)->window_handlers, token, "NewWindowRequested");
  };
  t.add_WebResourceRequested = [](ICoreWebView2_11* self, ICoreWebView2WebResourceRequestedEventHandler* h,
                                  EventRegistrationToken* token) {
    return add_handler(as_view(self), as_view(self)->resource_handlers, h, token, "WebResourceRequested");
  };
  t.remove_WebResourceRequested = [](ICoreWebView2_11* self, EventRegistrationToken token) {
    return remove_handler(as_view(self), as_view(self)->resource_handlers, token, "WebResourceRequested");
  };
  t.add_WebMessageReceived = [](ICoreWebView2_11* self, ICoreWebView2WebMessageReceivedEventHandler* h,
                                EventRegistrationToken* token) {
    return add_handler(as_view(self), as_view(self)->message_handlers, h, token, "WebMessageReceived");
  };
  t.remove_WebMessageReceived = [](ICoreWebView2_11* self, EventRegistrationToken token) {
    return remove_handler(as_view(self), as_view(self)->message_handlers, token, "WebMessageReceived");
  };
  t.add_ProcessFailed = [](ICoreWebView2_11* self, ICoreWebView2ProcessFailedEventHandler* h,
                           EventRegistrationToken* token) {
    return add_handler(as_view(self), as_view(self)->failure_handlers, h, token, "ProcessFailed");
  };
  t.remove_ProcessFailed = [](ICoreWebView2_11* self, EventRegistrationToken token) {
    return remove_handler(as_view(self), as_view(self)->failure_handlers, token, "ProcessFailed");
  };
  t.add_PermissionRequested = [](ICoreWebView2_11* self, ICoreWebView2PermissionRequestedEventHandler* h,
                                 EventRegistrationToken* token) {
    return add_handler(as_view(self), as_view(self)->permission_handlers, h, token, "PermissionRequested");
  };
  t.remove_PermissionRequested = [](ICoreWebView2_11* self, EventRegistrationToken token) {
    return remove_handler(as_view(self), as_view(self)->permission_handlers, token, "PermissionRequested");
  };
  t.add_ContextMenuRequested = [](ICoreWebView2_11* self, ICoreWebView2ContextMenuRequestedEventHandler* h,
                                  EventRegistrationToken* token) {
    return add_handler(as_view(self), as_view(self)->menu_handlers, h, token, "ContextMenuRequested");
  };
  t.remove_ContextMenuRequested = [](ICoreWebView2_11* self, EventRegistrationToken token) {
    return remove_handler(as_view(self), as_view(self)->menu_handlers, token, "ContextMenuRequested");
  };
  // Filters are only appended, duplicates included. Contexts are kept in a parallel list, but
  // `request` matches on the uri alone.
  t.AddWebResourceRequestedFilter = [](ICoreWebView2_11* self, LPCWSTR uri,
                                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
    View* view = as_view(self);
    record("ICoreWebView2.AddWebResourceRequestedFilter",
           {{"view", view->index}, {"uri", narrow(uri)}, {"context", static_cast<int>(context)}});
    view->filters.push_back(narrow(uri));
    view->filter_contexts.push_back(context);
    return S_OK;
  };
  t.AddScriptToExecuteOnDocumentCreated =
      [](ICoreWebView2_11* self, LPCWSTR script,
         ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) -> HRESULT {
    View* view = as_view(self);
    // The id is the script's position in `scripts`. It names the script "script-<id>" in the
    // completion and is the index that page.script_runs records.
    const std::size_t id = view->scripts.size();
    view->scripts.push_back(narrow(script));
    record("ICoreWebView2.AddScriptToExecuteOnDocumentCreated",
           {{"view", view->index}, {"script", id}, {"text", view->scripts.back()}});
    if (broker_mode()) broker_send({{"op", "script"}, {"view", view->index}, {"text", view->scripts.back()}});
    // The completion is posted, so it arrives only after this call has returned. The reference
    // taken here keeps the handler alive until the posted task has invoked and released it. A null
    // handler is accepted.
    if (handler) {
      handler->lpVtbl->AddRef(handler);
      post([handler, id] {
        const std::wstring name = widen("script-" + std::to_string(id));
        handler->lpVtbl->Invoke(handler, S_OK, name.c_str());
        handler->lpVtbl->Release(handler);
      });
    }
    return S_OK;
  };
  t.Navigate = [](ICoreWebView2_11* self, LPCWSTR uri) -> HRESULT {
    View* view = as_view(self);
    const std::string target = narrow(uri);
    record("ICoreWebView2.Navigate", {{"view", view->index}, {"uri", target}});
    // Checked after recording, so calls on a dead environment still appear in the log.
    if (view->environment->dead) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // In broker mode the linked browser performs the navigation and its events come back through
    // the link, so nothing is loaded here.
    if (broker_mode()) {
      broker_send({{"op", "navigate"}, {"view", view->index}, {"uri", target}});
      return S_OK;
    }
    // The reference keeps the view alive until the posted load has run, even if the caller
    // releases it first. load itself returns early if the view was closed meanwhile.
    add_ref(view);
    post([view, target] {
      load(view, target);
      release(view);
    });
    return S_OK;
  };
  t.Reload = [](ICoreWebView2_11* self) -> HRESULT {
    View* view = as_view(self);
    record("ICoreWebView2.Reload", {{"view", view->index}});
    if (view->environment->dead) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (broker_mode()) {
      broker_send({{"op", "reload"}, {"view", view->index}});
      return S_OK;
    }
    add_ref(view);
    post([view] {
      // `source` is read when the posted task runs, not when Reload was called. Before any
      // navigation it is empty.
      load(view, view->source);
      release(view);
    });
    return S_OK;
  };
  t.PostWebMessageAsJson = [](ICoreWebView2_11* self, LPCWSTR json) -> HRESULT {
    View* view = as_view(self);
    record("ICoreWebView2.PostWebMessageAsJson", {{"view", view->index}, {"json", narrow(json)}});
    if (view->environment->dead) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // Parsed without exceptions. Invalid JSON gets E_INVALIDARG and is not forwarded; valid JSON
    // outside broker mode is only recorded.
    const auto parsed = nlohmann::json::parse(narrow(json), nullptr, false);
    if (parsed.is_discarded()) return E_INVALIDARG;
    if (broker_mode()) broker_send({{"op", "post"}, {"view", view->index}, {"text", narrow(json)}});
    return S_OK;
  };
  t.PostWebMessageAsString = [](ICoreWebView2_11* self, LPCWSTR text) -> HRESULT {
    View* view = as_view(self);
    record("ICoreWebView2.PostWebMessageAsString", {{"view", view->index}, {"text", narrow(text)}});
    if (view->environment->dead) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (broker_mode())
      broker_send({{"op", "post"}, {"view", view->index}, {"text", narrow(text)}, {"as_string", true}});
    return S_OK;
  };
  // The last uri whose document was requested by load.
  t.get_Source = [](ICoreWebView2_11* self, LPWSTR* uri) -> HRESULT {
    *uri = co_string(as_view(self)->source);
    return S_OK;
  };
  return t;
}();

template <class Handler>
void release_all(std::map<std::int64_t, Handler*>& handlers) {
  // Each handler is released once and the map is emptied, so a later remove_ by token finds
  // nothing and returns S_OK.
  for (auto& [token, handler] : handlers) handler->lpVtbl->Release(handler);
  handlers.clear();
}

void destroy_view(Object* object) {
  // Runs when the view's last reference goes. It drops the settings object and the view's
  // reference to its environment.
  View* view = static_cast<View*>(object);
  record("standin.view_destroyed", {{"view", view->index}});
  drop(view->settings);
  release(view->environment);
  delete view;
}

// -- the controller
Controller* as_controller(void* self) { return static_cast<Controller*>(static_cast<Object*>(self)); }

LRESULT CALLBACK child_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // In broker mode every message to the child is forwarded to the link first, then handled as
  // usual.
  if (broker_mode()) forward_input(hwnd, message, wparam, lparam);
  // Asking for all keys and characters keeps the parent's dialog handling from taking Tab, the
  // arrows or Enter away from the view.
  if (message == WM_GETDLGCODE) return DLGC_WANTALLKEYS | DLGC_WANTCHARS;
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

HRESULT STDMETHODCALLTYPE controller_query(ICoreWebView2Controller3* self, REFIID riid, void** out) {
  // The same object answers the controller interfaces through version 3.
  for (const IID* iid : {&IID_IUnknown, &IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                         &IID_ICoreWebView2Controller3}) {
    if (IsEqualIID(riid, *iid)) {
      *out = self;
      add_ref(self);
      return S_OK;
    }
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

void close_view(View* view) {
  // A second close does nothing. Releasing every kind of handler means no further events reach the
  // host, while the view stays in the list.
  if (view->closed) return;
  view->closed = true;
  view->loaded = false;
  release_all(view->navigation_handlers);
  release_all(view->resource_handlers);
  release_all(view->message_handlers);
  release_all(view->failure_handlers);
  release_all(view->permission_handlers);
  release_all(view->menu_handlers);
  release_all(view->window_handlers);
}

// Lays the view out as the runtime does. In raw-pixel mode (the default)
// the bounds are device pixels and the page's CSS size is the bounds over
// the scale; in rasterization-scale mode the bounds are CSS pixels and the
// device size is the bounds times the scale. The page's device pixel ratio
// is the scale either way.
void place(Controller* c) {
  // Only while detection is on, and only when place runs, a change in the parent's DPI replaces
  // the scale: 144 dpi gives 1.5. A DPI of 0 leaves the scale alone.
  if (c->detect_monitor_scale && c->child) {
    const UINT dpi = GetDpiForWindow(GetParent(c->child));
    if (dpi > 0 && dpi != c->monitor_dpi) {
      c->monitor_dpi = dpi;
      c->scale = dpi / 96.0;
    }
  }
  // Until put_Bounds has been called nothing is moved, but a scale update above still applies.
  if (!c->bounded) return;
  const RECT& r = c->bounds;
  // With the default 96 dpi the scale is 1.0, so both modes move the child identically.
  const double device = c->bounds_mode == COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS ? 1.0 : c->scale;
  // Rounds half away from zero: at scale 1.5, 3 becomes 4.5 and then 5, and -3 becomes -4.5 and
  // then -5. Width and height are scaled from the RECT's differences, not from the rounded edges.
  auto px = [device](LONG v) { return static_cast<int>(v * device + (v < 0 ? -0.5 : 0.5)); };
  if (c->child) MoveWindow(c->child, px(r.left), px(r.top), px(r.right - r.left), px(r.bottom - r.top), TRUE);
  // The link gets the unscaled width and height together with the scale and the mode, so the far
  // side does its own conversion.
  if (broker_mode())
    broker_send({{"op", "bounds"}, {"view", c->view->index}, {"width", r.right - r.left}, {"height", r.bottom - r.top},
                 {"scale", c->scale}, {"raw", c->bounds_mode == COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS}});
}

const ICoreWebView2Controller3Vtbl controller_table = [] {
  auto t = unmodelled_table<ICoreWebView2Controller3Vtbl>();
  t.QueryInterface = controller_query;
  t.put_Bounds = [](ICoreWebView2Controller3* self, RECT r) -> HRESULT {
    Controller* c = as_controller(self);
    record("ICoreWebView2Controller.put_Bounds",
           {{"view", c->view->index}, {"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}});
    // Bounds are stored before placing, so get_Bounds returns exactly what was put.
    c->bounds = r;
    c->bounded = true;
    place(c);
    return S_OK;
  };
  t.get_Bounds = [](ICoreWebView2Controller3* self, RECT* r) -> HRESULT {
    if (r == nullptr) return E_POINTER;
    *r = as_controller(self)->bounds;
    return S_OK;
  };
  t.put_RasterizationScale = [](ICoreWebView2Controller3* self, double scale) -> HRESULT {
    Controller* c = as_controller(self);
    record("ICoreWebView2Controller3.put_RasterizationScale", {{"view", c->view->index}, {"value", scale}});
    // Written as !(scale > 0) so that zero, negatives and NaN are all rejected, and the stored
    // scale is left unchanged.
    if (!(scale > 0)) return E_INVALIDARG;
    c->scale = scale;
    place(c);
    return S_OK;
  };
  t.get_RasterizationScale = [](ICoreWebView2Controller3* self, double* scale) -> HRESULT {
    if (scale == nullptr) return E_POINTER;
    *scale = as_controller(self)->scale;
    return S_OK;
  };
  t.put_ShouldDetectMonitorScaleChanges = [](ICoreWebView2Controller3* self, BOOL value) -> HRESULT {
    Controller* c = as_controller(self);
    record("ICoreWebView2Controller3.put_ShouldDetectMonitorScaleChanges",
           {{"view", c->view->index}, {"value", value != FALSE}});
    // Only stored here; it takes effect the next time place runs.
    c->detect_monitor_scale = value != FALSE;
    return S_OK;
  };
  t.get_ShouldDetectMonitorScaleChanges = [](ICoreWebView2Controller3* self, BOOL* value) -> HRESULT {
    if (value == nullptr) return E_POINTER;
    *value = as_controller(self)->detect_monitor_scale;
    return S_OK;
  };
  t.put_BoundsMode = [](ICoreWebView2Controller3* self, COREWEBVIEW2_BOUNDS_MODE mode) -> HRESULT {
    Controller* c = as_controller(self);
    record("ICoreWebView2Controller3.put_BoundsMode", {{"view", c->view->index}, {"value", static_cast<int>(mode)}});
    // Only the two known modes are accepted; any other value is rejected and the mode is left as
    // it was.
    if (mode != COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS && mode != COREWEBVIEW2_BOUNDS_MODE_USE_RASTERIZATION_SCALE)
      return E_INVALIDARG;
    c->bounds_mode = mode;
    place(c);
    return S_OK;
  };
  t.get_BoundsMode = [](ICoreWebView2Controller3* self, COREWEBVIEW2_BOUNDS_MODE* mode) -> HRESULT {
    if (mode == nullptr) return E_POINTER;
    *mode = as_controller(self)->bounds_mode;
    return S_OK;
  };
  t.put_IsVisible = [](ICoreWebView2Controller3* self, BOOL visible) -> HRESULT {
    Controller* c = as_controller(self);
    record("ICoreWebView2Controller.put_IsVisible", {{"view", c->view->index}, {"value", visible != FALSE}});
    // SW_SHOWNA shows the child without activating it.
    if (c->child) ShowWindow(c->child, visible ? SW_SHOWNA : SW_HIDE);
    if (broker_mode()) broker_send({{"op", "visible"}, {"view", c->view->index}, {"value", visible != FALSE}});
    return S_OK;
  };
  t.MoveFocus = [](ICoreWebView2Controller3* self, COREWEBVIEW2_MOVE_FOCUS_REASON reason) -> HRESULT {
    Controller* c = as_controller(self);
    record("ICoreWebView2Controller.MoveFocus", {{"view", c->view->index}, {"reason", static_cast<int>(reason)}});
    if (c->child) SetFocus(c->child);
    if (broker_mode()) broker_send({{"op", "focus"}, {"view", c->view->index}});
    return S_OK;
  };
  t.NotifyParentWindowPositionChanged = [](ICoreWebView2Controller3* self) -> HRESULT {
    record("ICoreWebView2Controller.NotifyParentWindowPositionChanged", {{"view", as_controller(self)->view->index}});
    return S_OK;
  };
  t.put_DefaultBackgroundColor = [](ICoreWebView2Controller3* self, COREWEBVIEW2_COLOR color) -> HRESULT {
    char text[16];
    // Recorded as "#AARRGGBB". Nine characters and the terminator fit in the 16-byte buffer.
    std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", color.A, color.R, color.G, color.B);
    record("ICoreWebView2Controller2.put_DefaultBackgroundColor",
           {{"view", as_controller(self)->view->index}, {"argb", text}});
    // Alpha goes to the link as a fraction from 0 to 1, so 255 is 1.0 and 128 is about 0.502.
    if (broker_mode())
      broker_send({{"op", "background"},
                   {"view", as_controller(self)->view->index},
                   {"color", {{"r", color.R}, {"g", color.G}, {"b", color.B}, {"a", color.A / 255.0}}}});
    return S_OK;
  };
  t.get_CoreWebView2 = [](ICoreWebView2Controller3* self, ICoreWebView2** out) -> HRESULT {
    Controller* c = as_controller(self);
    record("ICoreWebView2Controller.get_CoreWebView2", {{"view", c->view->index}});
    // The caller gets its own reference to the view.
    add_ref(c->view);
    *out = reinterpret_cast<ICoreWebView2*>(c->view);
    return S_OK;
  };
  // The controller and its view stay alive until their last references are released; Close only
  // ends the view's events and window.
  t.Close = [](ICoreWebView2Controller3* self) -> HRESULT {
    Controller* c = as_controller(self);
    record("ICoreWebView2Controller.Close", {{"view", c->view->index}});
    // Checked before close_view sets `closed`, so repeated Close calls send one close over the
    // link.
    if (broker_mode() && !c->view->closed) broker_send({{"op", "close"}, {"view", c->view->index}});
    close_view(c->view);
    // `child` is nulled so that place, put_IsVisible, MoveFocus and destroy_controller no longer
    // touch the destroyed window.
    if (c->child) DestroyWindow(c->child);
    c->child = nullptr;
    return S_OK;
  };
  return t;
}();

void destroy_controller(Object* object) {
  // Destroys the child if Close never did, and drops the view reference the controller took in
  // make_controller.
  Controller* c = static_cast<Controller*>(object);
  if (c->child) DestroyWindow(c->child);
  release(c->view);
  delete c;
}

// -- the environment
int& environments_made() {
  // Counts environments made. Serials come from it, starting at 0.
  static int made = 0;
  return made;
}

Environment* as_environment(void* self) { return static_cast<Environment*>(static_cast<Object*>(self)); }

Controller* make_controller(Environment* environment, HWND parent) {
  // The window class is registered once per process, by the first controller made.
  static const bool registered = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = child_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TamberStandinView";
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    return RegisterClassExW(&window_class) != 0;
  }();
  (void)registered;
  // The view takes the next index, its position in the list.
  auto* view = new View();
  view->vtable = &view_table;
  view->kind = "ICoreWebView2";
  view->destroy = &destroy_view;
  view->index = static_cast<int>(views().size());
  view->environment = environment;
  add_ref(environment);
  auto* settings = new Object();
  settings->vtable = &settings_table;
  settings->kind = "ICoreWebView2Settings";
  settings->destroy = &destroy_plain;
  view->settings = settings;
  views().push_back(view);
  add_ref(view);  // the list's own reference

  auto* controller = new Controller();
  controller->vtable = &controller_table;
  controller->kind = "ICoreWebView2Controller";
  controller->destroy = &destroy_controller;
  controller->view = view;
  // The controller's own reference to its view, dropped in destroy_controller.
  add_ref(view);
  view->controller = controller;
  // The runtime's scale starts as the monitor's.
  controller->monitor_dpi = GetDpiForWindow(parent) > 0 ? GetDpiForWindow(parent) : USER_DEFAULT_SCREEN_DPI;
  controller->scale = controller->monitor_dpi / 96.0;
  controller->child = CreateWindowExW(0, L"TamberStandinView", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent,
                                      nullptr, GetModuleHandleW(nullptr), nullptr);
  // Stores index + 1, so the first view stores 1 and a window's default 0 stays distinct.
  if (controller->child) SetWindowLongPtrW(controller->child, GWLP_USERDATA, view->index + 1);
  // Tells the link about the new view before it is handed to the host.
  if (broker_mode()) broker_send({{"op", "view"}, {"view", view->index}});
  return controller;
}

const ICoreWebView2EnvironmentVtbl environment_table = [] {
  auto t = unmodelled_table<ICoreWebView2EnvironmentVtbl>();
  t.QueryInterface = [](ICoreWebView2Environment* self, REFIID riid, void** out) -> HRESULT {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2Environment)) {
      *out = self;
      add_ref(self);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  };
  t.CreateCoreWebView2Controller = [](ICoreWebView2Environment* self, HWND parent,
                                      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) -> HRESULT {
    Environment* environment = as_environment(self);
    // The scenario may have the runtime fail some requests, counted from 0,
    // leave some unanswered (for ever, or until hang_ms have passed), and
    // update itself at one: every environment made before then answers
    // ERROR_INVALID_STATE from there on, as a runtime replaced under it does.
    static int requests = 0;
    static int stale_below = 0;
    // Requests are numbered across all environments, and a number is used even by a call that then
    // fails.
    const int request = requests++;
    const auto& plan = scenario();
    // True when this request's number appears in the plan's array; a missing key reads as an empty
    // array.
    auto listed = [&](const char* key) {
      for (const auto& n : plan.value(key, nlohmann::json::array()))
        if (n == request) return true;
      return false;
    };
    const bool refused = listed("refuse_controllers");
    const bool hangs = listed("hang_controllers");
    // At that request, every environment made so far, this one included, goes stale, and stays so
    // for good since the counter is static. With environments 0 and 1 made and update_at_request
    // 3, request 3 and every later one on either answer ERROR_INVALID_STATE, while an environment
    // made afterwards works.
    if (plan.value("update_at_request", -1) == request) stale_below = environment_count();
    const bool stale = environment->serial < stale_below;
    record("ICoreWebView2Environment.CreateCoreWebView2Controller",
           {{"parent_is_window", IsWindow(parent) != FALSE}, {"request", request},
            {"environment", environment->serial}});
    // The null and dead checks come after recording, so the request number is both used and
    // logged.
    if (handler == nullptr) return E_POINTER;
    if (environment->dead) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // These references are held until the completion runs; a request hung for good keeps them for
    // good.
    handler->lpVtbl->AddRef(handler);
    add_ref(environment);
    auto complete = [environment, parent, handler, request, refused, stale] {
      // Decided when the completion runs, so a parent destroyed in the meantime counts.
      // Precedence: a made controller, then stale, then refused, and otherwise an invalid parent
      // gets E_INVALIDARG.
      const bool make = IsWindow(parent) && !refused && !stale;
      Controller* controller = make ? make_controller(environment, parent) : nullptr;
      const HRESULT result = controller ? S_OK
                             : stale    ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE)
                             : refused  ? E_FAIL
                                        : E_INVALIDARG;
      record("controller_completed", {{"result", result}, {"request", request},
                                      {"view", controller ? controller->view->index : -1},
                                      {"parent_visible", IsWindowVisible(parent) != FALSE}});
      handler->lpVtbl->Invoke(handler, result, reinterpret_cast<ICoreWebView2Controller*>(controller));
      // The creation reference is dropped right after Invoke, so a host that wants to keep the
      // controller must add its own during Invoke.
      drop(controller);
      handler->lpVtbl->Release(handler);
      release(environment);
    };
    if (hangs) {
      record("controller_hangs", {{"request", request}});
      const int late = plan.value("hang_ms", 0);
      // With hang_ms above 0 the completion comes late; with 0 or no key it never comes.
      if (late > 0) post_after(late, complete);
      return S_OK;  // otherwise the handler is held, unanswered, for ever
    }
    post(complete);
    return S_OK;
  };
  t.CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status, LPCWSTR reason,
                                   LPCWSTR headers, ICoreWebView2WebResourceResponse** out) -> HRESULT {
    // Reads the whole stream, 4096 bytes at a time, until Read fails or returns no bytes. With a
    // null stream the body is empty.
    Response* response = make_response();
    response->status = status;
    response->reason = narrow(reason);
    response->headers = narrow(headers);
    if (content) {
      char chunk[4096];
      ULONG got = 0;
      while (SUCCEEDED(content->lpVtbl->Read(content, chunk, sizeof chunk, &got)) && got > 0)
        response->body.append(chunk, got);
    }
    *out = reinterpret_cast<ICoreWebView2WebResourceResponse*>(response);
    return S_OK;
  };
  t.get_BrowserVersionString = [](ICoreWebView2Environment*, LPWSTR* version) -> HRESULT {
    *version = co_string(scenario().value("version", std::string("0.0.0.0")));
    return S_OK;
  };
  return t;
}();

}  // namespace

int environment_count() { return environments_made(); }

HRESULT make_environment(ICoreWebView2Environment** out) {
  auto* environment = new Environment();
  // The serial is taken before the increment, so the first environment is 0 and environment_count
  // is one more than the newest serial.
  environment->serial = environments_made()++;
  environment->vtable = &environment_table;
  environment->kind = "ICoreWebView2Environment";
  environment->destroy = &destroy_plain;
  *out = reinterpret_cast<ICoreWebView2Environment*>(environment);
  return S_OK;
}

// Any index out of range, -1 included, gives null.
View* view_at(int index) { return index >= 0 && index < view_count() ? views()[index] : nullptr; }
int view_count() { return static_cast<int>(views().size()); }
// Accepts null. A view counts as loaded only while it is loaded, open and its environment is
// alive.
bool view_loaded(View* view) { return view && view->loaded && !view->closed && !view->environment->dead; }

void fail_view(View* view, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  // An unresponsive renderer keeps the page loaded; the kinds that exit mark it unloaded, so
  // scenario steps that need a loaded view wait.
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) view->loaded = false;
  FailureArgs* args = make_failure_args(kind);
  record("page.process_failed", {{"view", view->index}, {"kind", static_cast<int>(kind)}});
  for (auto* handler : current(view->failure_handlers)) {
    // A handler removed by an earlier one in this round is not called.
    bool still = false;
    // Membership is checked by pointer against the live map.
    for (const auto& [token, h] : view->failure_handlers) still = still || h == handler;
    if (still) handler->lpVtbl->Invoke(handler, reinterpret_cast<ICoreWebView2*>(view),
                                       reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
  }
  drop(args);
}

void browser_exits() {
  // Live views are gathered before any environment is marked dead, so a second view on an
  // environment already marked is still included.
  std::vector<View*> live;
  for (View* view : views())
    if (!view->closed && !view->environment->dead) live.push_back(view);
  for (View* view : live) {
    view->environment->dead = true;
    view->loaded = false;
    // Each live view is hidden and marked unloaded at once, before any handler hears of it.
    if (view->controller && view->controller->child) ShowWindow(view->controller->child, SW_HIDE);
  }
  record("page.browser_exits", {{"views", live.size()}});
  // Each view hears it in its own turn of the loop.
  for (View* view : live) {
    // The reference keeps the view alive until its posted failure has been raised.
    add_ref(view);
    post([view] {
      fail_view(view, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
      release(view);
    });
  }
}

std::string ask_local_network(View* view, const std::string& uri) {
  // A newer runtime's kind for it comes after the last one this SDK names.
  const auto kind = static_cast<COREWEBVIEW2_PERMISSION_KIND>(COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE + 1);
  PermissionArgs* args = make_permission_args(uri, kind);
  for (auto* handler : current(view->permission_handlers))
    handler->lpVtbl->Invoke(handler, reinterpret_cast<ICoreWebView2*>(view),
                            reinterpret_cast<ICoreWebView2PermissionRequestedEventArgs*>(args));
  // Any state other than allow or deny, the untouched default included, is reported as "default".
  const std::string state = args->state == COREWEBVIEW2_PERMISSION_STATE_ALLOW  ? "allow"
                            : args->state == COREWEBVIEW2_PERMISSION_STATE_DENY ? "deny"
                                                                                : "default";
  record("page.permission", {{"view", view->index}, {"uri", uri}, {"kind", static_cast<int>(kind)},
                             {"state", state}});
  drop(args);
  return state;
}

void page_posts(View* view, const std::string& json, const std::string& source) {
  // Without a source of its own, the message claims the view's current source.
  MessageArgs* args = make_message_args(source.empty() ? view->source : source, json);
  record("page.posts", {{"view", view->index}, {"json", json}, {"source", args->source}});
  for (auto* handler : current(view->message_handlers))
    handler->lpVtbl->Invoke(handler, reinterpret_cast<ICoreWebView2*>(view),
                            reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
  drop(args);
}

// The same path Navigate takes, but run at once instead of posted.
void page_navigates(View* view, const std::string& url) { load(view, url); }

void open_context_menu(View* view, const nlohmann::json& names) {
  MenuArgs* args = make_menu_args(names.get<std::vector<std::string>>());
  for (auto* handler : current(view->menu_handlers))
    handler->lpVtbl->Invoke(handler, reinterpret_cast<ICoreWebView2*>(view),
                            reinterpret_cast<ICoreWebView2ContextMenuRequestedEventArgs*>(args));
  std::vector<std::string> left;
  // Records the items left after every handler has run, separators as "separator" and the rest by
  // name, along with whether a handler marked the menu handled.
  for (MenuItem* item : args->items->items) left.push_back(item->item_kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR ? "separator" : item->name);
  record("page.context_menu", {{"view", view->index}, {"offered", names}, {"shown", left},
                               {"handled", args->handled != FALSE}});
  drop(args);
}

}  // namespace standin
