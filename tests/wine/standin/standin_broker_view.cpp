// Broker mode: what the real page in Chromium did, raised on the views as
// the runtime raises it. Each event arrives on the UI thread through the
// link (standin_broker.h); the answers to requests go back the same way.
#include <deque>
#include <map>
#include <string>

#include "standin_args.h"
#include "standin_broker.h"
#include "standin_view.h"

namespace standin {

namespace {

// Maps the page's resource type name to a WebView2 context. An unknown or empty name falls back to
// OTHER, which only filters registered for ALL or OTHER will match.
COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_of(const std::string& type) {
  static const std::map<std::string, COREWEBVIEW2_WEB_RESOURCE_CONTEXT> contexts = {
      {"Document", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT},
      {"Stylesheet", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET},
      {"Image", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE},
      {"Media", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA},
      {"Font", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT},
      {"Script", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT},
      {"XHR", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST},
      {"Fetch", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
      {"TextTrack", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_TEXT_TRACK},
      {"EventSource", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_EVENT_SOURCE},
      {"WebSocket", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_WEBSOCKET},
      {"Manifest", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MANIFEST},
      {"SignedExchange", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SIGNED_EXCHANGE},
      {"Ping", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_PING},
      {"CSPViolationReport", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_CSP_VIOLATION_REPORT},
  };
  auto it = contexts.find(type);
  return it == contexts.end() ? COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER : it->second;
}

// filters and filter_contexts are parallel lists read at the same index. A request is filtered
// when any pattern matches its uri and that entry's context is ALL or equal to the request's.
bool filtered(const View* view, const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  for (std::size_t i = 0; i < view->filters.size(); ++i) {
    const auto wanted = view->filter_contexts[i];
    if (matches(view->filters[i], uri) &&
        (wanted == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || wanted == context))
      return true;
  }
  return false;
}

// A message without a view defaults to -1. The view is used only when view_at finds it and it is
// neither closed nor in a dead environment, so late events are dropped.
View* live_view(const nlohmann::json& message) {
  View* view = view_at(message.value("view", -1));
  return view && !view->closed && !view->environment->dead ? view : nullptr;
}

// One request of the real page: a top-level document is announced first
// and may be cancelled; then a matching filter hands it to the host, whose
// response (or none) the page gets once every deferral is complete.
void broker_request(View* view, const nlohmann::json& message) {
  const std::string req = message.value("req", "");
  const std::string uri = message.value("uri", "");
  const int index = view->index;
  // Every reply echoes the req id so the broker can pair it with the waiting request. answer adds
  // op, view and req to whatever fields the caller passes.
  auto answer = [index, req](nlohmann::json fields) {
    fields["op"] = "answer";
    fields["view"] = index;
    fields["req"] = req;
    broker_send(fields);
  };
  // All navigation handlers see the same args. If any of them sets cancel, the request is answered
  // with cancel and never reaches the resource filters.
  if (message.value("navigation", false)) {
    NavigationArgs* args = make_navigation_args(uri);
    for (auto* handler : current(view->navigation_handlers))
      handler->lpVtbl->Invoke(handler, reinterpret_cast<ICoreWebView2*>(view),
                              reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
    const bool cancelled = args->cancel != FALSE;
    drop(args);
    record("page.navigation_starting", {{"view", index}, {"uri", uri}, {"cancelled", cancelled}});
    if (cancelled) return answer({{"cancel", true}});
    // A navigation that goes ahead marks the view unloaded until the broker's loaded event
    // arrives.
    view->loaded = false;
  }
  const auto context = context_of(message.value("context", ""));
  // An unfiltered request is answered at once with no response fields, and the host never sees it.
  if (!filtered(view, uri, context)) {
    record("page.request_unfiltered", {{"view", index}, {"uri", uri}});
    return answer(nlohmann::json::object());
  }
  ResourceArgs* args = make_resource_args(uri);
  args->request->method = message.value("method", "GET");
  args->context = context;
  // Builds the reply once the handlers and deferrals are done. A host response is sent with its
  // body in base64, since a JSON line cannot carry arbitrary bytes; no response sends an empty
  // object. Status and byte count are recorded only when a response was given.
  args->finish = [index, answer](ResourceArgs* done) {
    nlohmann::json fields = nlohmann::json::object();
    nlohmann::json seen = {{"view", index}, {"uri", done->request->uri}, {"answered", done->response != nullptr}};
    if (done->response) {
      fields["response"] = {{"status", done->response->status},
                            {"reason", done->response->reason},
                            {"headers", done->response->headers},
                            {"body", base64(done->response->body)}};
      seen["status"] = done->response->status;
      seen["bytes"] = done->response->body.size();
    }
    record("page.request", seen);
    answer(std::move(fields));
  };
  for (auto* handler : current(view->resource_handlers))
    handler->lpVtbl->Invoke(handler, reinterpret_cast<ICoreWebView2*>(view),
                            reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
  // raised is set only after every handler has returned, so a deferral completed inside a handler
  // cannot answer early. finish_when_done answers now if no deferral is still open.
  args->raised = true;
  finish_when_done(args);
  drop(args);
}

// Environment completion handlers that wait for the broker's environment events, answered oldest
// first. Each holds the reference taken in broker_create_environment.
std::deque<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>& waiting_environments() {
  static std::deque<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*> waiting;
  return waiting;
}

// Pops one waiting handler and invokes it with a new environment when ok, or with
// ERROR_FILE_NOT_FOUND otherwise. It then releases the environment and the handler. An event with
// no one waiting is ignored.
void complete_environment(bool ok) {
  auto& waiting = waiting_environments();
  if (waiting.empty()) return;
  auto* handler = waiting.front();
  waiting.pop_front();
  ICoreWebView2Environment* environment = nullptr;
  const HRESULT made = ok ? make_environment(&environment) : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  record("environment_completed", {{"result", made}});
  handler->lpVtbl->Invoke(handler, made, environment);
  if (environment) environment->lpVtbl->Release(environment);
  handler->lpVtbl->Release(handler);
}

// Unknown or missing names map to render process exited.
COREWEBVIEW2_PROCESS_FAILED_KIND kind_named(const std::string& name) {
  if (name == "browser_process_exited") return COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (name == "render_process_unresponsive") return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
  return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
}

// Runs on the UI thread. The environment and browser_exited events concern the whole process;
// every other event needs a live view and is dropped without one. Unknown event names do nothing.
void broker_event(const nlohmann::json& message) {
  const std::string event = message.value("ev", "");
  if (event == "environment") return complete_environment(message.value("ok", false));
  if (event == "browser_exited") {
    record("page.browser_exits_for_real", {{"link_lost", message.value("link_lost", false)}});
    browser_exits();
    // A broker that went away answers no environment any more.
    if (message.value("link_lost", false))
      while (!waiting_environments().empty()) complete_environment(false);
    return;
  }
  View* view = live_view(message);
  if (view == nullptr) return;
  if (event == "request") {
    broker_request(view, message);
  } else if (event == "message") {
    page_posts(view, message.value("json", ""), message.value("source", ""));
  } else if (event == "loaded") {
    // A loaded event without a uri keeps the previous source.
    view->source = message.value("uri", view->source);
    view->loaded = true;
    record("page.loaded", {{"view", view->index}, {"uri", view->source}});
  } else if (event == "process_failed") {
    fail_view(view, kind_named(message.value("kind", "")));
  } else if (event == "permission") {
    // The engine asks before the page reaches loopback; the host decides.
    broker_send({{"op", "permission_answer"}, {"req", message.value("req", 0)},
                 {"state", ask_local_network(view, message.value("uri", ""))}});
  }
}

}  // namespace

// Starts the listener, which does nothing on a second call, and queues the handler with its own
// reference before asking the broker for an environment in the profile folder. If the send fails,
// the failure is completed later on the UI thread, not inside this call, so the caller gets its
// completion asynchronously in both cases.
void broker_create_environment(const std::string& data_folder,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  broker_listen(broker_event);
  handler->lpVtbl->AddRef(handler);
  waiting_environments().push_back(handler);
  if (!broker_send({{"op", "environment"}, {"data_folder", data_folder}}))
    post([] { complete_environment(false); });
}

// The window the page would draw into hands the user's mouse
// and keys to the page, as the runtime's own window does.
void forward_input(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The window's user data holds the view index plus one, so an unset value of zero gives -1 and
  // the input is not forwarded. For example, user data 3 means view 2.
  const int index = static_cast<int>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) - 1;
  if (index < 0) return;
  // The casts through short keep positions left of or above the window negative.
  const int x = static_cast<short>(LOWORD(lparam));
  const int y = static_cast<short>(HIWORD(lparam));
  switch (message) {
    case WM_LBUTTONDOWN:
      broker_send({{"op", "mouse"}, {"view", index}, {"type", "down"}, {"x", x}, {"y", y}});
      break;
    case WM_LBUTTONUP:
      broker_send({{"op", "mouse"}, {"view", index}, {"type", "up"}, {"x", x}, {"y", y}});
      break;
    case WM_MOUSEMOVE:
      broker_send({{"op", "mouse"}, {"view", index}, {"type", "move"}, {"x", x}, {"y", y},
                   {"held", (wparam & MK_LBUTTON) != 0}});
      break;
    case WM_CHAR:
      // Only printable characters go as text: control codes below space and DEL are left out.
      // Enter, Tab, Backspace and Escape are sent as named keys from WM_KEYDOWN instead.
      if (wparam >= 0x20 && wparam != 0x7F) {
        const wchar_t text[2] = {static_cast<wchar_t>(wparam), 0};
        broker_send({{"op", "key"}, {"view", index}, {"text", narrow(text)}});
      }
      break;
    case WM_KEYDOWN: {
      // Keys other than these four are not forwarded.
      const char* key = wparam == VK_RETURN ? "Enter" : wparam == VK_TAB ? "Tab" : wparam == VK_BACK ? "Backspace"
                      : wparam == VK_ESCAPE ? "Escape" : nullptr;
      if (key) broker_send({{"op", "key"}, {"view", index}, {"key", key}, {"code", static_cast<int>(wparam)}});
      break;
    }
    default:
      break;
  }
}

}  // namespace standin
