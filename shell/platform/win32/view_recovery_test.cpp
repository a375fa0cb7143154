/*
 * Drives ViewRecovery with the program's side played by RecoveryRig. Each environment request
 * waits in `asked` until a test answers it with make_environment, each task posted to the UI
 * thread waits in `ui_queue` until run_ui, and the reload clock reads `now`. Windows are real
 * WebViewContents whose views come from fake environments. A test can hand out views (deliver),
 * make every live view report a browser exit (browser_exits), or fire an environment's own exit by
 * hand. It then checks which views were closed, remade, failed or given the crash notice.
 */
#include "view_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_web_view.h"

namespace tamber::win32 {
namespace {

using testing::FakeWebView;
using testing::FakeWebViewEnvironment;
using testing::FakeWebViewLog;

// The program's side of recovery: environments made on request, the UI
// queue and the clock in the test's hands, and windows as WebViewContents.
struct RecoveryRig {
  // Requests stay here until make_environment answers the newest one, so a test can count how many
  // recovery asked for before any is answered.
  std::vector<ViewRecovery::EnvironmentReady> asked;  // environment requests, in order
  std::vector<FakeWebViewEnvironment*> environments;
  std::vector<std::function<void()>> ui_queue;
  ReloadBudget::Clock::time_point now{};
  // Indexed like the requests, not the environments made: exits[0] is the first environment's, and
  // calling it after a replacement shows whether an old exit still counts.
  std::vector<std::function<void()>> exits;  // each environment's browser exit, in the order asked
  // Each request records its completion and its exit callback and returns ok(), so no request is
  // refused at once here. The answer comes only from make_environment or from a test calling the
  // completion itself.
  ViewRecovery recovery{[this](ViewRecovery::EnvironmentReady done, std::function<void()> exited) -> Status {
                          asked.push_back(std::move(done));
                          exits.push_back(std::move(exited));
                          return ok();
                        },
                        [this](std::function<void()> task) -> Status {
                          ui_queue.push_back(std::move(task));
                          return ok();
                        },
                        [this] { return now; }};
  struct Window {
    std::unique_ptr<WebViewContent> content;
    std::vector<std::shared_ptr<FakeWebViewLog>> views;
    int notices = 0;
    std::vector<std::string> gave_up;
    std::vector<Status> first_view;
  };
  std::vector<std::unique_ptr<Window>> windows;

  // Hands out the environment last asked for.
  FakeWebViewEnvironment& make_environment() {
    // The rig keeps only raw pointers; the environment itself passes into `done`.
    auto environment = std::make_unique<FakeWebViewEnvironment>();
    FakeWebViewEnvironment* raw = environment.get();
    environments.push_back(raw);
    // Removed before it runs, so anything `done` asks for next lands in `asked` as a fresh entry.
    auto done = std::move(asked.back());
    asked.pop_back();
    done(std::unique_ptr<WebViewEnvironment>(std::move(environment)));
    return *raw;
  }
  Window& open(std::string label) {
    auto window = std::make_unique<Window>();
    Window* w = window.get();
    HostSetup s = testing::plain_host_setup(std::move(label));
    s.post_to_ui = [this](std::function<void()> task) -> Status {
      ui_queue.push_back(std::move(task));
      return ok();
    };
    // A view's browser-exit report goes straight to the recovery.
    s.browser_exited = [this] { recovery.browser_exited(); };
    ContentHooks hooks;
    hooks.first_view = [w](Status status) { w->first_view.push_back(std::move(status)); };
    hooks.give_up = [w](std::string error) { w->gave_up.push_back(std::move(error)); };
    hooks.show_notice = [w] { ++w->notices; };
    // New views are asked of whatever environment recovery holds now, which is null during a
    // recovery.
    hooks.environment = [this] { return recovery.environment(); };
    hooks.renew_environment = [this](WebViewEnvironment* stale, std::function<void(WebViewEnvironment*)> then) {
      recovery.renew(stale, std::move(then));
    };
    // Needs a current environment, so open is only called after make_environment has answered. The
    // Window itself is passed as the view's parent, which deliver reads back.
    auto content = WebViewContent::make(*recovery.environment(), w, std::move(s), std::move(hooks));
    EXPECT_TRUE(content);
    w->content = std::move(*content);
    // Watched through a weak pointer, so destroying `content` later drops the window from
    // recovery.
    recovery.watch(w->content->state());
    windows.push_back(std::move(window));
    return *w;
  }
  // Gives every window waiting for a view in `environment` its view.
  void deliver(FakeWebViewEnvironment& environment) {
    // `pending` and `parents` run in step, one entry per create_view, so entry i's parent is the
    // Window that asked for it.
    for (std::size_t i = 0; i < environment.pending.size(); ++i) {
      Window* w = static_cast<Window*>(environment.parents.at(i));
      auto log = std::make_shared<FakeWebViewLog>();
      w->views.push_back(log);
      environment.pending[i](std::unique_ptr<WebViewApi>(new FakeWebView(log)));
    }
    environment.pending.clear();
    environment.parents.clear();
  }
  void run_ui() {
    // Loops until the queue stays empty, because a task may post more. Moving the queue out first
    // lets tasks push onto it while the batch runs.
    while (!ui_queue.empty()) {
      auto tasks = std::move(ui_queue);
      ui_queue.clear();
      for (auto& task : tasks) task();
    }
  }
  // The browser process exits: every live view hears it, each in turn.
  void browser_exits() {
    // Only each window's newest view hears the exit, and only if it is not already closed.
    for (auto& w : windows)
      if (!w->views.empty() && !w->views.back()->closed)
        w->views.back()->events.process_failed(ProcessFailure::browser_process_exited);
    // Recovery is posted rather than run inside the view's event, so the posted work runs here.
    run_ui();
  }
};

TEST(ViewRecovery, EveryOpenWindowGetsANewViewFromOneNewEnvironment) {
  RecoveryRig rig;
  std::optional<Status> started;
  // start answers only when the environment comes, so `started` stays empty and environment() null
  // until make_environment.
  ASSERT_TRUE(rig.recovery.start([&](Status s) { started = s; }));
  EXPECT_EQ(rig.recovery.environment(), nullptr);
  FakeWebViewEnvironment& first = rig.make_environment();
  ASSERT_TRUE(started && *started);
  RecoveryRig::Window& main = rig.open("main");
  RecoveryRig::Window& widget = rig.open("peer-1");
  rig.deliver(first);

  rig.browser_exits();
  // Both views report the exit, but only the first report posts a recovery, hence a single
  // request.
  ASSERT_EQ(rig.asked.size(), 1u) << "one new environment for all windows";
  EXPECT_EQ(rig.recovery.environment(), nullptr) << "no window is made in the dead one meanwhile";
  FakeWebViewEnvironment& second = rig.make_environment();
  // Checked after the new environment came: by then the old views are closed.
  EXPECT_TRUE(main.views[0]->closed) << "the dead views are let go";
  EXPECT_TRUE(widget.views[0]->closed);
  EXPECT_EQ(rig.recovery.environment(), &second);
  ASSERT_EQ(second.pending.size(), 2u);
  rig.deliver(second);
  for (RecoveryRig::Window* w : {&main, &widget}) {
    ASSERT_EQ(w->views.size(), 2u);
    EXPECT_EQ(w->views[1]->calls, w->views[0]->calls) << "scripts, filter and page as at first";
    EXPECT_EQ(w->notices, 0);
    EXPECT_TRUE(w->gave_up.empty());
  }
}

TEST(ViewRecovery, ABrowserThatKeepsExitingLeavesTheNoticeInEveryWindow) {
  RecoveryRig rig;
  ASSERT_TRUE(rig.recovery.start([](Status) {}));
  rig.deliver(rig.make_environment());
  RecoveryRig::Window& main = rig.open("main");
  RecoveryRig::Window& widget = rig.open("peer-1");
  rig.deliver(*rig.environments.back());
  // Exits at 5 s and 10 s are each recovered from, and each round gives both windows one more
  // view.
  for (int i = 0; i < 2; ++i) {
    rig.now += std::chrono::seconds(5);
    rig.browser_exits();
    rig.deliver(rig.make_environment());
  }
  // The first view plus one per recovered exit: 1 + 2.
  EXPECT_EQ(main.views.size(), 3u);
  rig.now += std::chrono::seconds(5);
  // The third exit, at 15 s, is refused by the reload budget: no request is made, and each window
  // gets the notice once with its view closed.
  rig.browser_exits();
  EXPECT_TRUE(rig.asked.empty()) << "the third exit within a minute is not recovered from";
  for (RecoveryRig::Window* w : {&main, &widget}) {
    EXPECT_EQ(w->notices, 1);
    EXPECT_TRUE(w->views.back()->closed);
  }
}

TEST(ViewRecovery, NoNewEnvironmentMeansTheNotice) {
  RecoveryRig rig;
  ASSERT_TRUE(rig.recovery.start([](Status) {}));
  rig.make_environment();
  RecoveryRig::Window& main = rig.open("main");
  rig.deliver(*rig.environments.back());
  rig.browser_exits();
  auto done = std::move(rig.asked.back());
  // The recovery's request fails, so recovery gives up and the only window shows the notice.
  done(fail("cannot start the Microsoft Edge WebView2 Runtime: 0x80070002"));
  EXPECT_EQ(main.notices, 1);
}

TEST(ViewRecovery, AWindowClosedMeanwhileIsNotBroughtBack) {
  RecoveryRig rig;
  ASSERT_TRUE(rig.recovery.start([](Status) {}));
  rig.make_environment();
  RecoveryRig::Window& main = rig.open("main");
  RecoveryRig::Window& widget = rig.open("peer-1");
  rig.deliver(*rig.environments.back());
  rig.browser_exits();
  // Closed after the exit but before the new environment came. Its weak entry has expired, so
  // recover's live() skips it and only main asks the new environment for a view.
  widget.content.reset();
  FakeWebViewEnvironment& second = rig.make_environment();
  ASSERT_EQ(second.parents, std::vector<void*>{&main});
}

// A runtime update leaves the environment stale: every window asking for a
// view meanwhile waits for one new environment, and the views already shown
// live on.
TEST(ViewRecovery, AStaleEnvironmentIsReplacedOnceForEveryWindowThatAsks) {
  RecoveryRig rig;
  ASSERT_TRUE(rig.recovery.start([](Status) {}));
  FakeWebViewEnvironment& old_one = rig.make_environment();
  RecoveryRig::Window& main = rig.open("main");
  rig.deliver(old_one);

  RecoveryRig::Window& first = rig.open("peer-1");
  RecoveryRig::Window& second = rig.open("peer-2");
  // Both peer windows' requests are refused as from a stale environment. The first refusal starts
  // a renewal; the second only joins its waiting list.
  old_one.pending[0](testing::refused("0x8007139f", true));
  old_one.pending[1](testing::refused("0x8007139f", true));
  old_one.pending.clear();
  old_one.parents.clear();
  ASSERT_EQ(rig.asked.size(), 1u) << "one new environment for both";
  // A stale environment's refusal is not reported to the window, which waits on renew instead.
  EXPECT_TRUE(first.first_view.empty()) << "still waiting, not failed";
  FakeWebViewEnvironment& renewed = rig.make_environment();
  // Renewal replaces environment_ without closing main's view from the old one.
  EXPECT_EQ(rig.recovery.environment(), &renewed);
  ASSERT_EQ(renewed.parents, (std::vector<void*>{&first, &second}));
  rig.deliver(renewed);
  for (RecoveryRig::Window* w : {&first, &second}) {
    ASSERT_EQ(w->first_view.size(), 1u);
    EXPECT_TRUE(w->first_view[0]);
  }
  EXPECT_FALSE(main.views[0]->closed) << "the main window keeps its view";

  // A later press goes to the new environment straight away.
  RecoveryRig::Window& third = rig.open("peer-3");
  // environment() is now the renewed one, so the new window asks it directly and renew is never
  // reached.
  EXPECT_EQ(renewed.parents, std::vector<void*>{&third});
  EXPECT_TRUE(rig.asked.empty());
}

TEST(ViewRecovery, NoNewEnvironmentFailsTheWindowsWaitingForIt) {
  RecoveryRig rig;
  ASSERT_TRUE(rig.recovery.start([](Status) {}));
  FakeWebViewEnvironment& old_one = rig.make_environment();
  RecoveryRig::Window& widget = rig.open("peer-1");
  // The refusal starts a renewal, whose request is failed below.
  old_one.pending[0](testing::refused("0x8007139f", true));
  auto done = std::move(rig.asked.back());
  rig.asked.pop_back();
  // renew hands null to the waiting window, which reports its own refusal followed by the
  // renewal's failure.
  done(fail("cannot start the Microsoft Edge WebView2 Runtime: 0x80070002"));
  ASSERT_EQ(widget.first_view.size(), 1u);
  EXPECT_EQ(widget.first_view[0].error(),
            "cannot create the web view: 0x8007139f; no new environment could be made");
}

// The browser exits while a window waits for its first view: no view exists
// to hear it, the environment does, and the window is asked for anew.
TEST(ViewRecovery, ABrowserExitWhileAViewIsBeingMadeAsksANewEnvironment) {
  RecoveryRig rig;
  ASSERT_TRUE(rig.recovery.start([](Status) {}));
  FakeWebViewEnvironment& old_one = rig.make_environment();
  RecoveryRig::Window& main = rig.open("main");
  // The runtime holds the request's answer; the environment goes meanwhile.
  auto old_answer = std::move(old_one.pending.at(0));
  // The first environment's own exit event. Its serial matches the latest request, so it counts as
  // a browser exit.
  rig.exits[0]();
  rig.run_ui();
  ASSERT_EQ(rig.asked.size(), 1u);
  // recover restarts main, whose view was still to come, so main asks the new environment.
  FakeWebViewEnvironment& renewed = rig.make_environment();
  ASSERT_EQ(renewed.parents, std::vector<void*>{&main});
  // The old request's answer, should it still come, is let go.
  auto late = std::make_shared<FakeWebViewLog>();
  // Answering the superseded request: its view is closed and main's first_view stays empty.
  old_answer(std::unique_ptr<WebViewApi>(new FakeWebView(late)));
  EXPECT_TRUE(late->closed);
  EXPECT_TRUE(main.first_view.empty());
  rig.deliver(renewed);
  ASSERT_EQ(main.first_view.size(), 1u);
  EXPECT_TRUE(main.first_view[0]);

  // The replaced environment's browser going quietly later changes nothing.
  rig.exits[0]();
  rig.run_ui();
  EXPECT_TRUE(rig.asked.empty());
  EXPECT_FALSE(main.views.back()->closed);
}

}  // namespace
}  // namespace tamber::win32
