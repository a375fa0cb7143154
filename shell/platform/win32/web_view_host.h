#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asset_table.h"
#include "command_call.h"
#include "reload_budget.h"
#include "unresponsive_reports.h"
#include "web_view_api.h"

namespace tamber::win32 {

// Where the windows load the page from: the private host over plain http,
// the form the system web view serves from a resource filter. It is the only
// form admitted and the only one counted as the program's own page: the
// others are served by nobody here, so whatever answered there (loopback
// port 443 for https) is a stranger.
inline constexpr std::string_view page_origin = "http://tamber.localhost";

// Everything one window's web view is set up with.
struct HostSetup {
  std::string label;
  std::string page;          // below the page origin, e.g. "index.html"
  std::string bridge_script;  // defines __SHELL__; runs before init_script
  std::string init_script;
  std::function<bool(std::string_view url)> navigation_filter;
  const AssetTable* assets = nullptr;
  bool developer_build = false;  // dev tools and browser keys only then
  std::function<void(CommandCall)> on_page_call;
  // The shell's UI thread: answers to the page are delivered there.
  std::function<bool()> is_ui_thread;
  std::function<Status(std::function<void()>)> post_to_ui;
  std::function<std::chrono::steady_clock::time_point()> clock;
  // The page keeps crashing: the window shows the crash notice instead.
  std::function<void()> gave_up;
  // The browser process is gone, and with it every view of the program.
  std::function<void()> browser_exited;
  // Local test mode: the page may reach the test service on loopback
  // without the runtime asking the user (only our own page, only that).
  bool allow_local_network = false;
};

// `script` wrapped so that it runs in the window's top-level document only
// (top_frame_only.js): the view adds its document scripts to every frame.
std::string top_frame_only(std::string_view script);

// Whether the view's context menu keeps an item: a widget's menu has the
// editing items only, never navigation, saving, printing or developer items.
bool keep_menu_item(std::string_view name);

// How a window answers a page's permission request: local network access
// for the program's own page in local test mode; everything else as the
// runtime would have it.
PermissionAnswer answer_permission(const std::string& origin, PermissionKind kind, bool allow_local_network);

// One window's web view as the program uses it: settings, the two scripts
// in order, the page served from the asset table, every navigation through
// the filter, no new windows, page calls carried to the program with the
// window's label and the sending document's address, each answered exactly
// once, and a bounded reload after a crash. UI thread only, except the
// responders it hands out.
class WebViewHost : public std::enable_shared_from_this<WebViewHost> {
 public:
  // Sets the view up and starts loading the page; `ready` hears the outcome
  // (once the scripts are in place and the load has been asked for).
  static std::shared_ptr<WebViewHost> attach(std::unique_ptr<WebViewApi> view, HostSetup setup,
                                             std::function<void(Status)> ready);
  ~WebViewHost();

  WebViewApi& view() { return *view_; }
  void close();

 private:
  WebViewHost(std::unique_ptr<WebViewApi> view, HostSetup setup);
  void start(std::function<void(Status)> ready);
  std::optional<WebResponse> serve(const std::string& url) const;
  void receive(const std::string& source, const std::string& json);
  void crashed(ProcessFailure kind);

  std::unique_ptr<WebViewApi> view_;
  HostSetup setup_;
  ReloadBudget reloads_;
  UnresponsiveReports unresponsive_;
  bool closed_ = false;
};

// The bridge's message as JSON text: {"id": "…", "cmd": "...", "args": "<JSON text>"}.
struct PageMessage {
  nlohmann::json id;  // a string (or a finite number), handed back as it came
  std::string command;
  nlohmann::json args;
};
// The id alone is enough to answer; a message without one cannot be answered.
Result<PageMessage> parse_page_message(std::string_view json, std::optional<nlohmann::json>& id);

// The answer the bridge script waits for.
std::string page_reply(const nlohmann::json& id, const Status& status);

}  // namespace tamber::win32
