#include "view_recovery.h"

#include <algorithm>

namespace tamber::win32 {

ViewRecovery::ViewRecovery(MakeEnvironment make, std::function<Status(std::function<void()>)> post_to_ui,
                           std::function<ReloadBudget::Clock::time_point()> clock)
    : make_(std::move(make)), post_to_ui_(std::move(post_to_ui)), clock_(std::move(clock)) {}

Status ViewRecovery::make(EnvironmentReady done) {
  const unsigned serial = ++serial_;
  std::weak_ptr<bool> alive = alive_;
  return make_(
      [alive, done = std::move(done)](Result<std::unique_ptr<WebViewEnvironment>> made) {
        if (!alive.expired()) done(std::move(made));
      },
      [this, alive, serial] {
        // An environment replaced since may exit quietly once its views are gone.
        if (!alive.expired() && serial == serial_) browser_exited();
      });
}

Status ViewRecovery::start(std::function<void(Status)> ready) {
  return make([this, ready](Result<std::unique_ptr<WebViewEnvironment>> made) {
    if (!made) return ready(fail(made.error()));
    environment_ = std::move(*made);
    ready(ok());
  });
}

void ViewRecovery::renew(WebViewEnvironment* stale, std::function<void(WebViewEnvironment*)> then) {
  if (environment_ && environment_.get() != stale) return then(environment_.get());
  renew_waiting_.push_back(std::move(then));
  // One under way (this or the recovery after a browser exit) serves them all.
  if (renewing_ || recovering_) return;
  renewing_ = true;
  Status asked = make([this](Result<std::unique_ptr<WebViewEnvironment>> made) {
    renewing_ = false;
    // Views of the stale environment live on: each holds the runtime's own.
    if (made) environment_ = std::move(*made);
    hand_out(made ? environment_.get() : nullptr);
  });
  if (!asked) {
    renewing_ = false;
    hand_out(nullptr);
  }
}

void ViewRecovery::hand_out(WebViewEnvironment* environment) {
  auto waiting = std::move(renew_waiting_);
  renew_waiting_.clear();
  for (auto& then : waiting) then(environment);
}

void ViewRecovery::watch(std::weak_ptr<WebViewContent::State> content) {
  std::erase_if(contents_, [](const auto& c) { return c.expired(); });
  contents_.push_back(std::move(content));
}

std::vector<std::shared_ptr<WebViewContent::State>> ViewRecovery::live() {
  std::vector<std::shared_ptr<WebViewContent::State>> out;
  for (const auto& weak : contents_)
    if (auto state = weak.lock()) out.push_back(std::move(state));
  return out;
}

void ViewRecovery::browser_exited() {
  // Every view reports the one exit; the first report starts the work.
  if (recovering_) return;
  recovering_ = true;
  // Not from inside the dying view's event: the views go after it returns.
  std::weak_ptr<bool> alive = alive_;
  auto work = [this, alive] {
    if (!alive.expired()) recover();
  };
  if (!post_to_ui_ || !post_to_ui_(work)) recovering_ = false;
}

void ViewRecovery::recover() {
  environment_.reset();
  if (!budget_.allow_reload(clock_())) {
    // The browser keeps dying: stop feeding it and say so in every window.
    give_up_all();
    return;
  }
  Status asked = make([this](Result<std::unique_ptr<WebViewEnvironment>> made) {
    if (!made) return give_up_all();
    environment_ = std::move(*made);
    recovering_ = false;
    // Windows still waiting for their first view are asked for anew here too.
    for (const auto& state : live()) (void)WebViewContent::restart(state, *environment_);
    hand_out(environment_.get());
  });
  if (!asked) give_up_all();
}

void ViewRecovery::give_up_all() {
  recovering_ = false;
  for (const auto& state : live()) WebViewContent::give_up_with_notice(state);
  hand_out(nullptr);
}

}  // namespace tamber::win32
