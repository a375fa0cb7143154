#include "view_recovery.h"

#include <algorithm>

namespace tamber::win32 {

ViewRecovery::ViewRecovery(MakeEnvironment make, std::function<Status(std::function<void()>)> post_to_ui,
                           std::function<ReloadBudget::Clock::time_point()> clock)
    : make_(std::move(make)), post_to_ui_(std::move(post_to_ui)), clock_(std::move(clock)) {}

Status ViewRecovery::start(std::function<void(Status)> ready) {
  std::weak_ptr<bool> alive = alive_;
  return make_([this, alive, ready](Result<std::unique_ptr<WebViewEnvironment>> made) {
    if (alive.expired()) return;
    if (!made) return ready(fail(made.error()));
    environment_ = std::move(*made);
    ready(ok());
  });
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
  std::weak_ptr<bool> alive = alive_;
  Status asked = make_([this, alive](Result<std::unique_ptr<WebViewEnvironment>> made) {
    if (alive.expired()) return;
    if (!made) return give_up_all();
    environment_ = std::move(*made);
    recovering_ = false;
    for (const auto& state : live()) (void)WebViewContent::restart(state, *environment_);
  });
  if (!asked) give_up_all();
}

void ViewRecovery::give_up_all() {
  recovering_ = false;
  for (const auto& state : live()) WebViewContent::give_up_with_notice(state);
}

}  // namespace tamber::win32
