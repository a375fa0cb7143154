#include "web_view_content.h"

namespace tamber::win32 {

struct WebViewContent::State {
  void* parent = nullptr;
  HostSetup setup;
  ContentHooks hooks;
  std::shared_ptr<WebViewHost> host;
  RECT area{};
  double scale = 1.0;
  bool visible = true;
  bool closed = false;
  bool notice = false;
  bool first_answered = false;
  // Views asked for: a view arriving for an earlier request is let go.
  unsigned generation = 0;
  // The request that has had its answer (the deadline no longer applies).
  unsigned answered = 0;
  ViewAttempts attempts;
  WebViewEnvironment* asked_from = nullptr;
};

namespace {

// The first view's outcome goes to the window being made; later failures
// give the window up.
void view_failed(WebViewContent::State& state, std::string error) {
  if (!state.first_answered) {
    state.first_answered = true;
    if (state.hooks.first_view) state.hooks.first_view(fail(std::move(error)));
    return;
  }
  if (state.hooks.give_up) state.hooks.give_up(std::move(error));
}

ViewBounds bounds_of(const RECT& area, double scale) {
  return ViewBounds{area.left, area.top, area.right - area.left, area.bottom - area.top, scale};
}

void ask_for_view(const std::shared_ptr<WebViewContent::State>& state, WebViewEnvironment& environment);

void view_fault(const std::shared_ptr<WebViewContent::State>& state, ViewFault fault, const std::string& detail) {
  const std::string error = "cannot create the web view: " + detail;
  NextTry next = state->attempts.after(fault);
  WebViewEnvironment* environment = state->hooks.environment ? state->hooks.environment() : state->asked_from;
  // No environment right now (a new one is being made): wait for it instead.
  if (next == NextTry::again && environment == nullptr) next = NextTry::after_new_environment;
  switch (next) {
    case NextTry::again:
      return ask_for_view(state, *environment);
    case NextTry::after_new_environment: {
      if (!state->hooks.renew_environment) return view_failed(*state, error);
      std::weak_ptr<WebViewContent::State> weak = state;
      const unsigned generation = state->generation;
      state->hooks.renew_environment(state->asked_from, [weak, generation, error](WebViewEnvironment* renewed) {
        auto state = weak.lock();
        // Moved on meanwhile (closed, or asked anew after a browser exit).
        if (!state || state->closed || state->notice || state->generation != generation) return;
        if (renewed == nullptr) return view_failed(*state, error + "; no new environment could be made");
        ask_for_view(state, *renewed);
      });
      return;
    }
    case NextTry::give_up:
      return view_failed(*state, error);
  }
}

void ask_for_view(const std::shared_ptr<WebViewContent::State>& state, WebViewEnvironment& environment) {
  std::weak_ptr<WebViewContent::State> weak = state;
  const unsigned generation = ++state->generation;
  state->asked_from = &environment;
  if (state->hooks.after) {
    const auto deadline = state->hooks.view_deadline;
    state->hooks.after(deadline, [weak, generation, deadline] {
      auto state = weak.lock();
      if (!state || state->closed || state->notice || state->generation != generation ||
          state->answered == generation)
        return;
      // Given up on: should the view still come, it is let go.
      ++state->generation;
      view_fault(state, ViewFault::failed, "no answer within " + std::to_string(deadline.count()) + " ms");
    });
  }
  environment.create_view(state->parent, [weak, generation](WebViewEnvironment::ViewMade view) {
    auto state = weak.lock();
    if (!state || state->closed || state->notice || state->generation != generation) {
      // The window went (or moved on) before its view arrived: let the view go at once.
      if (view && *view) (*view)->close();
      return;
    }
    state->answered = generation;
    if (!view) {
      return view_fault(state, view.error().stale_environment ? ViewFault::stale_environment : ViewFault::failed,
                        view.error().detail);
    }
    WebViewApi& made = **view;
    made.set_bounds(bounds_of(state->area, state->scale));
    made.set_visible(state->visible);
    state->host = WebViewHost::attach(std::move(*view), state->setup, [weak](Status ready) {
      auto state = weak.lock();
      if (!state || state->closed) return;
      if (!ready) return view_failed(*state, "cannot set up the web view: " + ready.error());
      if (!state->first_answered) {
        state->first_answered = true;
        if (state->hooks.first_view) state->hooks.first_view(ok());
      }
    });
    // The window took the focus before its view existed; the view takes it on.
    if (state->host && state->hooks.window_active && state->hooks.window_active())
      state->host->view().take_focus();
  });
}

void drop_view(WebViewContent::State& state) {
  if (state.host) state.host->close();
  state.host.reset();
}

}  // namespace

Result<std::unique_ptr<WebViewContent>> WebViewContent::make(WebViewEnvironment& environment, void* parent,
                                                             HostSetup setup, ContentHooks hooks) {
  auto state = std::make_shared<State>();
  state->parent = parent;
  state->setup = std::move(setup);
  state->hooks = std::move(hooks);
  std::weak_ptr<State> weak = state;
  // A page that keeps crashing leaves the notice in its window.
  state->setup.gave_up = [weak] {
    if (auto state = weak.lock()) give_up_with_notice(state);
  };
  // Its answer may come before this returns (a request refused at once).
  auto content = std::unique_ptr<WebViewContent>(new WebViewContent(state));
  ask_for_view(state, environment);
  return content;
}

WebViewContent::~WebViewContent() { close(); }

void WebViewContent::resize(const RECT& area, double scale) {
  state_->area = area;
  state_->scale = scale;
  if (state_->host) state_->host->view().set_bounds(bounds_of(area, scale));
  if (state_->notice && state_->hooks.place_notice) state_->hooks.place_notice(area);
}

void WebViewContent::shown(bool visible) {
  if (state_->visible == visible) return;
  state_->visible = visible;
  if (state_->host) state_->host->view().set_visible(visible);
}

void WebViewContent::moved() {
  if (state_->host) state_->host->view().parent_moved();
}

void WebViewContent::focused() {
  if (state_->host) state_->host->view().take_focus();
}

void WebViewContent::close() {
  if (state_->closed) return;
  state_->closed = true;
  drop_view(*state_);
}

Status WebViewContent::restart(WebViewEnvironment& environment) { return restart(state_, environment); }

void WebViewContent::give_up_with_notice() { give_up_with_notice(state_); }

Status WebViewContent::restart(const std::shared_ptr<State>& state, WebViewEnvironment& environment) {
  if (state->closed || state->notice) return ok();
  drop_view(*state);
  state->attempts = ViewAttempts();
  ask_for_view(state, environment);
  return ok();
}

void WebViewContent::give_up_with_notice(const std::shared_ptr<State>& state) {
  if (state->closed || state->notice) return;
  // A window that never showed its page is undone rather than shown with the notice.
  if (!state->first_answered) {
    state->notice = true;  // and no later view either
    drop_view(*state);
    return view_failed(*state, "cannot create the web view: its browser process keeps exiting");
  }
  state->notice = true;
  if (auto host = std::move(state->host)) {
    host->view().set_visible(false);
    // Called from inside the view's own event: the view goes after it returns.
    auto post = state->setup.post_to_ui;
    if (!post || !post([host] { host->close(); })) host->close();
  }
  if (state->hooks.show_notice) state->hooks.show_notice();
}

}  // namespace tamber::win32
