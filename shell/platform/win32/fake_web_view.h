#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web_view_api.h"
#include "web_view_host.h"

namespace tamber {
const AssetTable& fixture_assets();
}

namespace tamber::win32::testing {

// A window's setup as the tests need it: the fixture pages, every address
// admitted, and the UI thread being the caller's, running posted work at once.
inline HostSetup plain_host_setup(std::string label = "main") {
  HostSetup s;
  s.label = std::move(label);
  s.page = "index.html";
  s.bridge_script = "/*bridge*/";
  s.init_script = "/*init " + s.label + "*/";
  s.navigation_filter = [](std::string_view) { return true; };
  s.assets = &fixture_assets();
  s.is_ui_thread = [] { return true; };
  s.post_to_ui = [](std::function<void()> task) -> Status {
    task();
    return ok();
  };
  return s;
}

// What a fake web view was asked to do, kept apart from the view itself so a
// test can read it after the host has taken (or dropped) the view.
struct FakeWebViewLog {
  std::vector<std::string> calls;  // "navigate http://…", "add_script …", …
  ViewSettings settings;
  WebViewEvents events;
  std::vector<std::string> posted;  // JSON handed to the page
  std::vector<std::function<void(Status)>> script_done;  // in the order added
  bool finish_scripts_at_once = true;
  std::optional<std::string> fail_call;  // that call's name fails
  ViewBounds bounds{-1, -1, -1, -1};
  std::vector<bool> visible;  // each set_visible in turn
  std::optional<config::Rgb> background;
  bool closed = false;

  int times(std::string_view call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

class FakeWebView final : public WebViewApi {
 public:
  explicit FakeWebView(std::shared_ptr<FakeWebViewLog> log) : log_(std::move(log)) {}

  Status apply_settings(const ViewSettings& settings) override {
    log_->settings = settings;
    return note("apply_settings");
  }
  Status subscribe(WebViewEvents events) override {
    log_->events = std::move(events);
    return note("subscribe");
  }
  Status add_resource_filter(const std::string& pattern) override { return note("add_resource_filter " + pattern); }
  Status add_script(const std::string& script, std::function<void(Status)> done) override {
    if (Status s = note("add_script " + script); !s) return s;
    if (log_->finish_scripts_at_once) {
      done(ok());
    } else {
      log_->script_done.push_back(std::move(done));
    }
    return ok();
  }
  Status navigate(const std::string& url) override { return note("navigate " + url); }
  Status reload() override { return note("reload"); }
  Status post_json(const std::string& json) override {
    log_->posted.push_back(json);
    return ok();
  }
  void set_bounds(const ViewBounds& bounds) override { log_->bounds = bounds; }
  void set_visible(bool visible) override { log_->visible.push_back(visible); }
  void set_background(config::Rgb colour) override {
    log_->background = colour;
    log_->calls.push_back("set_background");
  }
  void parent_moved() override { log_->calls.push_back("parent_moved"); }
  void take_focus() override { log_->calls.push_back("take_focus"); }
  void close() override { log_->closed = true; }

 private:
  Status note(std::string call) {
    const std::string name = call.substr(0, call.find(' '));
    log_->calls.push_back(std::move(call));
    if (log_->fail_call && *log_->fail_call == name) return fail(name + " failed");
    return ok();
  }
  std::shared_ptr<FakeWebViewLog> log_;
};

// A view request that came to nothing, as the runtime reports it.
inline std::unexpected<ViewFailure> refused(std::string detail, bool stale_environment = false) {
  return std::unexpected(ViewFailure{stale_environment, std::move(detail)});
}

// Hands out views when the test says so, as the real environment does later.
class FakeWebViewEnvironment final : public WebViewEnvironment {
 public:
  void create_view(void* parent, ViewReady done) override {
    ++requests;
    if (refuse) return done(refused(*refuse, refuse_stale));
    parents.push_back(parent);
    pending.push_back(std::move(done));
  }
  // Every request is refused at once with this, while it is set.
  std::optional<std::string> refuse;
  bool refuse_stale = false;
  int requests = 0;
  std::vector<void*> parents;
  std::vector<ViewReady> pending;
};

}  // namespace tamber::win32::testing
