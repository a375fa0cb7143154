#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "view_attempts.h"
#include "web_view_api.h"
#include "web_view_host.h"
#include "window_content.h"

namespace tamber::win32 {

// What one window's content asks of the program around it.
struct ContentHooks {
  // The first view is set up and loading the page, or could not be made or
  // set up (the error); called once, before any give_up.
  std::function<void(Status)> first_view;
  // A later view (after the browser process went) could not be made or set
  // up: the window goes.
  std::function<void(std::string error)> give_up;
  // Whether the window is the active one, to hand a new view the keyboard.
  std::function<bool()> window_active;
  // Shows the crash notice in the window, in place of its view.
  std::function<void()> show_notice;
  // Lays the notice out again in a new area.
  std::function<void(const RECT& area)> place_notice;
  // The environment to ask again after a failure: the program's current
  // one. Unset: the one asked last.
  std::function<WebViewEnvironment*()> environment;
  // A new environment in place of a stale one (ViewRecovery::renew).
  std::function<void(WebViewEnvironment* stale, std::function<void(WebViewEnvironment*)> then)> renew_environment;
  // Runs `task` on the UI thread once `delay` has passed. Unset: no deadline.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> after;
  // A view that has not come by then counts as failed.
  std::chrono::milliseconds view_deadline = tamber::view_deadline;
};

// One window's content in the program: asks the environment for a web view
// and, once it arrives, hands it to a WebViewHost. A request that fails or
// brings nothing before the deadline is asked again as ViewAttempts says
// (again, or of a new environment when the old one went stale); a view that
// comes after its request was given up on is let go. The view comes later than
// the window, so its place and visibility are kept until then, and the
// window hears through `first_view` whether its page came; a later view that
// cannot be made (or set up) closes the window through `give_up`, so that no
// window stays without its page. After the browser process is gone the
// content gets a new view from a new environment (restart), or the notice.
class WebViewContent final : public WindowContent {
 public:
  static Result<std::unique_ptr<WebViewContent>> make(WebViewEnvironment& environment, void* parent,
                                                      HostSetup setup, ContentHooks hooks);
  ~WebViewContent() override;

  void resize(const RECT& area, double scale) override;
  void shown(bool visible) override;
  void moved() override;
  void focused() override;
  void close() override;

  // Lets the dead view go and asks `environment` for a new one, loaded as
  // the first was; one that cannot be made gives the window up.
  Status restart(WebViewEnvironment& environment);
  // Lets the view go for good and shows the crash notice.
  void give_up_with_notice();

  struct State;
  // Shared with whatever must reach the content later (the recovery).
  std::weak_ptr<State> state() const { return state_; }
  static Status restart(const std::shared_ptr<State>& state, WebViewEnvironment& environment);
  static void give_up_with_notice(const std::shared_ptr<State>& state);

 private:
  explicit WebViewContent(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tamber::win32
