#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "reload_budget.h"
#include "web_view_api.h"
#include "web_view_content.h"

namespace tamber::win32 {

// The program's one web view environment, made anew when a runtime update
// leaves it stale (renew), and what happens when its browser process exits (a crash, a runtime update, the process killed): every view
// dies with it and the environment is useless, so a new environment is made
// and every open window gets a new view that loads its page as at first.
// Within the core's reload budget; once that is spent, or when no new
// environment can be made, every window shows the crash notice (a frameless
// window has no other close button). UI thread only.
class ViewRecovery {
 public:
  using EnvironmentReady = std::function<void(Result<std::unique_ptr<WebViewEnvironment>>)>;
  // Starts making an environment; `done` runs later on the UI thread, and
  // `browser_exited` (on the UI thread too) whenever its browser exits.
  using MakeEnvironment = std::function<Status(EnvironmentReady done, std::function<void()> browser_exited)>;

  ViewRecovery(MakeEnvironment make, std::function<Status(std::function<void()>)> post_to_ui,
               std::function<ReloadBudget::Clock::time_point()> clock);

  // Makes the first environment; `ready` hears whether it came.
  Status start(std::function<void(Status)> ready);
  // The environment new windows take their view from; null while there is none.
  WebViewEnvironment* environment() const { return environment_.get(); }
  // A window's content, to be brought back with the others.
  void watch(std::weak_ptr<WebViewContent::State> content);
  // Some view saw the browser process exit (every view reports it), or the
  // environment did (which also reaches windows whose view is still to come).
  void browser_exited();
  // A view request found `stale` unable to make views (a runtime update):
  // `then` gets a new environment once there is one, or null when none can
  // be made. One new environment serves every request that asks meanwhile;
  // one asking after it came gets it at once.
  void renew(WebViewEnvironment* stale, std::function<void(WebViewEnvironment*)> then);

 private:
  Status make(EnvironmentReady done);
  void hand_out(WebViewEnvironment* environment);
  void recover();
  void give_up_all();
  std::vector<std::shared_ptr<WebViewContent::State>> live();

  MakeEnvironment make_;
  std::function<Status(std::function<void()>)> post_to_ui_;
  std::function<ReloadBudget::Clock::time_point()> clock_;
  std::unique_ptr<WebViewEnvironment> environment_;
  std::vector<std::weak_ptr<WebViewContent::State>> contents_;
  ReloadBudget budget_;
  bool recovering_ = false;
  bool renewing_ = false;
  std::vector<std::function<void(WebViewEnvironment*)>> renew_waiting_;
  unsigned serial_ = 0;  // environments asked for; only the latest one's exit counts
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tamber::win32
