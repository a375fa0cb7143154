#include "web_view_host.h"

#include <atomic>
#include <cmath>

#include "asset_server.h"
#include "top_frame_only_js.h"
#include "window_factory.h"

namespace tamber::win32 {

namespace {

constexpr const char* kMalformed = "malformed bridge message";

bool on_page_origin(const std::string& url) { return navigation_allowed(url, page_origin); }

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return status >= 500 ? "Internal Server Error" : "Error";
  }
}

// Shared by every copy of one call's responder: the page hears once.
struct PendingReply {
  std::atomic<bool> answered{false};
  std::weak_ptr<WebViewHost> host;
  nlohmann::json id;
};

// The runtime's names for the items a text field's menu needs.
constexpr std::string_view kEditingItems[] = {"undo", "redo", "cut", "copy", "paste", "pasteAndMatchStyle",
                                              "selectAll"};

// The bridge names each call with a string of its own; a finite number is
// kept too. Anything else, or an id too long to be the bridge's, gets no answer.
bool answerable_id(const nlohmann::json& id) {
  if (id.is_string()) {
    const std::string& text = id.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 64;
  }
  return id.is_number() && std::isfinite(id.get<double>());
}

}  // namespace

std::string top_frame_only(std::string_view script) {
  constexpr std::string_view guard = kTopFrameOnlyJs;
  const std::size_t marker = guard.find("// @script");
  const std::size_t line = guard.rfind('\n', marker) + 1;
  const std::size_t after = guard.find('\n', marker) + 1;
  std::string out(guard.substr(0, line));
  out += script;
  // The script's last line may be a comment: the guard goes on below it.
  out += '\n';
  out += guard.substr(after);
  return out;
}

bool keep_menu_item(std::string_view name) {
  for (std::string_view kept : kEditingItems)
    if (name == kept) return true;
  return false;
}

PermissionAnswer answer_permission(const std::string& origin, PermissionKind kind, bool allow_local_network) {
  if (allow_local_network && kind == PermissionKind::unnamed && on_page_origin(origin))
    return PermissionAnswer::allow;
  return PermissionAnswer::runtime_default;
}

Result<PageMessage> parse_page_message(std::string_view json, std::optional<nlohmann::json>& id) {
  id.reset();
  auto message = nlohmann::json::parse(json, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail(kMalformed);
  auto sent_id = message.find("id");
  if (sent_id == message.end() || !answerable_id(*sent_id)) return fail(kMalformed);
  id = *sent_id;
  auto cmd = message.find("cmd");
  auto args = message.find("args");
  if (cmd == message.end() || !cmd->is_string() || args == message.end() || !args->is_string())
    return fail(kMalformed);
  auto parsed = nlohmann::json::parse(args->get_ref<const std::string&>(), nullptr, false);
  if (parsed.is_discarded()) return fail(kMalformed);
  return PageMessage{*id, cmd->get<std::string>(), std::move(parsed)};
}

std::string page_reply(const nlohmann::json& id, const Status& status) {
  nlohmann::json reply = {{"id", id}, {"ok", status.has_value()}};
  if (!status) reply["error"] = status.error();
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

WebViewHost::WebViewHost(std::unique_ptr<WebViewApi> view, HostSetup setup)
    : view_(std::move(view)), setup_(std::move(setup)) {
  if (!setup_.clock) setup_.clock = [] { return std::chrono::steady_clock::now(); };
}

WebViewHost::~WebViewHost() { close(); }

std::shared_ptr<WebViewHost> WebViewHost::attach(std::unique_ptr<WebViewApi> view, HostSetup setup,
                                                 std::function<void(Status)> ready) {
  std::shared_ptr<WebViewHost> host(new WebViewHost(std::move(view), std::move(setup)));
  host->start(std::move(ready));
  return host;
}

void WebViewHost::close() {
  if (closed_) return;
  closed_ = true;
  view_->close();
}

void WebViewHost::start(std::function<void(Status)> ready) {
  ViewSettings settings;
  settings.dev_tools = setup_.developer_build;
  settings.browser_accelerator_keys = setup_.developer_build;
  if (Status s = view_->apply_settings(settings); !s) return ready(s);
  view_->set_background(config::page_background);

  std::weak_ptr<WebViewHost> weak = weak_from_this();
  WebViewEvents events;
  events.navigation_starting = [weak](const std::string& url) {
    auto host = weak.lock();
    return host && host->setup_.navigation_filter && host->setup_.navigation_filter(url);
  };
  events.keep_menu_item = [](const std::string& name) { return keep_menu_item(name); };
  events.new_window_requested = [](const std::string&) { return true; };
  events.resource_requested = [weak](const std::string& url) -> std::optional<WebResponse> {
    auto host = weak.lock();
    return host ? host->serve(url) : std::nullopt;
  };
  events.web_message = [weak](const std::string& source, const std::string& json) {
    if (auto host = weak.lock()) host->receive(source, json);
  };
  events.permission_requested = [allow = setup_.allow_local_network](const std::string& origin,
                                                                   PermissionKind kind) {
    return answer_permission(origin, kind, allow);
  };
  events.process_failed = [weak](ProcessFailure kind) {
    if (auto host = weak.lock()) host->crashed(kind);
  };
  if (Status s = view_->subscribe(std::move(events)); !s) return ready(s);
  if (Status s = view_->add_resource_filter(std::string(page_origin) + "/*"); !s) return ready(s);

  // The bridge first, then the window's globals, and only then the page:
  // each script is in place before the load that must run it is asked for.
  auto navigate = [weak, ready](Status added) {
    auto host = weak.lock();
    if (!host) return;
    if (!added) return ready(added);
    ready(host->view_->navigate(std::string(page_origin) + "/" + host->setup_.page));
  };
  auto add_init = [weak, ready, navigate](Status added) {
    auto host = weak.lock();
    if (!host) return;
    if (!added) return ready(added);
    if (Status s = host->view_->add_script(top_frame_only(host->setup_.init_script), navigate); !s) ready(s);
  };
  if (Status s = view_->add_script(top_frame_only(setup_.bridge_script), add_init); !s) ready(s);
}

std::optional<WebResponse> WebViewHost::serve(const std::string& url) const {
  if (setup_.assets == nullptr || !on_page_origin(url)) return std::nullopt;
  AssetResponse asset = serve_asset(*setup_.assets, url, page_origin);
  WebResponse response;
  response.status = asset.status;
  response.reason = reason_phrase(asset.status);
  for (const HttpHeader& header : asset.headers) {
    if (!response.headers.empty()) response.headers += "\r\n";
    response.headers += header.name + ": " + header.value;
  }
  response.body = std::move(asset.body);
  return response;
}

void WebViewHost::receive(const std::string& source, const std::string& json) {
  std::optional<nlohmann::json> id;
  Result<PageMessage> message = parse_page_message(json, id);
  if (!message) {
    // Only the bridge posts here; what it never sends is answered if it can be.
    if (id) view_->post_json(page_reply(*id, fail(message.error())));
    return;
  }
  auto pending = std::make_shared<PendingReply>();
  pending->host = weak_from_this();
  pending->id = message->id;

  CommandCall call;
  call.command = std::move(message->command);
  call.args = std::move(message->args);
  call.window_label = setup_.label;
  call.webview_label = setup_.label;
  // The sending document's address as the view reports it, never one the
  // page names itself: the permission check judges the call by it. A
  // document on any origin but the served one is a remote page.
  if (on_page_origin(source)) call.page_url = source;
  auto is_ui_thread = setup_.is_ui_thread;
  auto post_to_ui = setup_.post_to_ui;
  call.respond = [pending, is_ui_thread, post_to_ui](Status status) {
    if (pending->answered.exchange(true)) return;
    auto deliver = [pending, status = std::move(status)] {
      // A window closed meanwhile has nobody left to tell.
      if (auto host = pending->host.lock(); host && !host->closed_)
        host->view_->post_json(page_reply(pending->id, status));
    };
    if (is_ui_thread && is_ui_thread()) {
      deliver();
    } else if (post_to_ui) {
      post_to_ui(std::move(deliver));  // refused only once the loop has ended
    }
  };
  if (setup_.on_page_call) {
    setup_.on_page_call(std::move(call));
  } else {
    call.respond(fail("no command handler"));
  }
}

void WebViewHost::crashed(ProcessFailure kind) {
  if (closed_) return;
  if (kind == ProcessFailure::browser_process_exited) {
    // Every view went with it; only a new environment brings them back.
    if (setup_.browser_exited) setup_.browser_exited();
    return;
  }
  // Only a page's own process can be brought back by loading it again.
  if (kind != ProcessFailure::render_process_exited &&
      kind != ProcessFailure::render_process_unresponsive)
    return;
  const auto now = setup_.clock();
  if (kind == ProcessFailure::render_process_unresponsive && !unresponsive_.persistent(now)) return;
  // A page that keeps crashing gets the notice rather than spinning the machine.
  if (!reloads_.allow_reload(now)) {
    if (setup_.gave_up) setup_.gave_up();
    return;
  }
  view_->reload();
}

}  // namespace tamber::win32
