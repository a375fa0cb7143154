/*
 * Tests WebViewContent against a fake environment, with ContentRig standing in for the window
 * around it: the rig records every hook call and keeps each deadline task for the test to fire by
 * hand. Each test makes the content, then answers the environment's pending requests in a chosen
 * order, either with a fake view or with a refusal, and checks what the fake view logged and which
 * hooks ran. make asks for a view at once, so the first request is at pending[0] before make
 * returns, and each further request appends the next entry.
 */
#include "web_view_content.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_web_view.h"

namespace tamber::win32 {
namespace {

using testing::FakeWebView;
using testing::FakeWebViewEnvironment;
using testing::FakeWebViewLog;

// The vectors and counters are filled by the hooks make installs; a test reads them after driving
// the requests. When renew is left empty, renew_environment stays unset, so a stale environment
// fails the request instead of waiting for a new one.
struct ContentRig {
  FakeWebViewEnvironment environment;
  // The deadlines asked for, to be fired by the test.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  std::function<void(WebViewEnvironment*, std::function<void(WebViewEnvironment*)>)> renew;
  void fire(std::size_t timer) { timers.at(timer).second(); }
  std::vector<std::string> gave_up;
  std::vector<Status> first_view;
  bool active = false;
  int notices = 0;
  int parent = 0;
  // No environment hook is set, so a retry goes to the environment asked last (asked_from), which
  // here is the rig's own. place_notice is also unset, so resizing under the notice does nothing
  // more.
  Result<std::unique_ptr<WebViewContent>> make() {
    ContentHooks hooks;
    hooks.first_view = [this](Status status) { first_view.push_back(std::move(status)); };
    hooks.give_up = [this](std::string error) { gave_up.push_back(std::move(error)); };
    hooks.window_active = [this] { return active; };
    hooks.show_notice = [this] { ++notices; };
    hooks.after = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      timers.emplace_back(delay, std::move(task));
    };
    if (renew) hooks.renew_environment = renew;
    return WebViewContent::make(environment, &parent, testing::plain_host_setup(), std::move(hooks));
  }
  // Answers request number `request` with a fresh fake view and returns that view's log, which
  // outlives the view, so a test can still check calls or closure after the content has let the
  // view go.
  std::shared_ptr<FakeWebViewLog> deliver(std::size_t request) {
    auto log = std::make_shared<FakeWebViewLog>();
    environment.pending.at(request)(std::unique_ptr<WebViewApi>(new FakeWebView(log)));
    return log;
  }
};


TEST(WebViewContent, TheViewArrivingLaterGetsTheWindowsSizeAndLoadsThePage) {
  ContentRig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  ASSERT_EQ(rig.environment.parents, std::vector<void*>{&rig.parent});
  // A window at 150 %: the page's scale comes with its place.
  (*content)->resize(RECT{0, 8, 588, 848}, 1.5);
  (*content)->shown(false);
  (*content)->moved();  // nothing to tell yet, and nothing breaks

  auto log = rig.deliver(0);
  // The bounds were kept from the resize before the view existed: RECT{0, 8, 588, 848} gives width
  // 588 and height 848 - 8 = 840, at scale 1.5.
  EXPECT_EQ(log->bounds, (ViewBounds{0, 8, 588, 840, 1.5}));
  EXPECT_EQ(log->visible, std::vector<bool>{false}) << "a view arriving in a minimised window starts hidden";
  EXPECT_EQ(log->calls.back(), "navigate http://tamber.localhost/index.html");
  EXPECT_EQ(log->times("take_focus"), 0) << "a window in the background keeps its focus where it is";

  // Moved to a monitor at 100 %.
  (*content)->resize(RECT{0, 5, 500, 605}, 1.0);
  (*content)->shown(true);
  (*content)->focused();
  // From RECT{0, 5, 500, 605}: width 500, height 600.
  EXPECT_EQ(log->bounds, (ViewBounds{0, 5, 500, 600, 1.0}));
  EXPECT_EQ(log->visible, (std::vector<bool>{false, true}));
  EXPECT_EQ(log->calls.back(), "take_focus");
  EXPECT_TRUE(rig.gave_up.empty());
  (*content)->close();
  EXPECT_TRUE(log->closed);
}

// The window being made hears whether its page came: only then is it shown,
// and its creator (the page's open_peer, or the start) gets the error.
TEST(WebViewContent, TheWindowHearsOnceWhetherItsFirstViewCame) {
  ContentRig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  EXPECT_TRUE(rig.first_view.empty()) << "nothing to tell before the view arrives";
  rig.deliver(0);
  ASSERT_EQ(rig.first_view.size(), 1u);
  EXPECT_TRUE(rig.first_view[0]);

  ContentRig broken;
  auto second = broken.make();
  ASSERT_TRUE(second);
  // The first refusal is a ViewFault::failed, which the test expects ViewAttempts to answer with
  // one more request of the same environment, so first_view stays empty until the second refusal.
  broken.environment.pending[0](testing::refused("0x80004005"));
  EXPECT_TRUE(broken.first_view.empty()) << "a failure is asked again once";
  broken.environment.pending.at(1)(testing::refused("0x80004005"));
  ASSERT_EQ(broken.first_view.size(), 1u);
  EXPECT_EQ(broken.first_view[0].error(), "cannot create the web view: 0x80004005");
  EXPECT_TRUE(broken.gave_up.empty()) << "a window never shown is undone by its maker, not closed";

  ContentRig refused;
  auto third = refused.make();
  auto log = std::make_shared<FakeWebViewLog>();
  log->fail_call = "navigate";
  // The view arrives but navigate fails during the host's setup, so the error reaches first_view
  // through the ready callback ("cannot set up") rather than through view_fault.
  refused.environment.pending[0](std::unique_ptr<WebViewApi>(new FakeWebView(log)));
  ASSERT_EQ(refused.first_view.size(), 1u);
  EXPECT_EQ(refused.first_view[0].error(), "cannot set up the web view: navigate failed");
}

TEST(WebViewContent, ALaterViewThatCannotBeMadeGivesTheWindowUp) {
  ContentRig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  rig.deliver(0);
  FakeWebViewEnvironment second;
  // restart resets the attempts, so the new environment gets its own retry; since first_answered
  // is already true, the final failure goes to give_up and first_view is not called again.
  ASSERT_TRUE((*content)->restart(second));
  second.pending[0](testing::refused("0x80004005"));
  EXPECT_TRUE(rig.gave_up.empty()) << "asked again once";
  second.pending.at(1)(testing::refused("0x80004005"));
  EXPECT_EQ(rig.gave_up, std::vector<std::string>{"cannot create the web view: 0x80004005"});
  EXPECT_EQ(rig.first_view.size(), 1u);

  FakeWebViewEnvironment closed;
  closed.refuse = "the environment is closed";
  // This environment refuses during the request itself, so both requests and the give_up happen
  // inside restart, which still returns ok.
  EXPECT_TRUE((*content)->restart(closed));
  EXPECT_EQ(closed.requests, 2);
  EXPECT_EQ(rig.gave_up.back(), "cannot create the web view: the environment is closed");
}

TEST(WebViewContent, ABrowserThatKeepsExitingBeforeTheFirstViewUndoesTheWindow) {
  ContentRig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  (*content)->give_up_with_notice();
  EXPECT_EQ(rig.notices, 0) << "a window never shown gets no notice";
  ASSERT_EQ(rig.first_view.size(), 1u);
  EXPECT_EQ(rig.first_view[0].error(), "cannot create the web view: its browser process keeps exiting");
  auto log = rig.deliver(0);
  EXPECT_TRUE(log->closed) << "a view arriving after that is let go";
}

TEST(WebViewContent, AViewArrivingAfterTheWindowWentIsLetGo) {
  ContentRig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  // Destroying the content closes it and releases the only strong reference to State, so the
  // request's callback finds nothing to lock and closes the view.
  content->reset();
  auto log = std::make_shared<FakeWebViewLog>();
  rig.environment.pending[0](std::unique_ptr<WebViewApi>(new FakeWebView(log)));
  EXPECT_TRUE(log->closed);
  EXPECT_TRUE(log->calls.empty()) << "nothing is loaded into a window that is gone";
  EXPECT_TRUE(rig.gave_up.empty());
}

TEST(WebViewContent, AViewArrivingInTheActiveWindowTakesTheKeyboard) {
  ContentRig rig;
  rig.active = true;
  auto content = rig.make();
  ASSERT_TRUE(content);
  auto log = rig.deliver(0);
  EXPECT_EQ(log->calls.back(), "take_focus");
}

TEST(WebViewContent, ARestartLoadsThePageAgainInANewViewFromTheNewEnvironment) {
  ContentRig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  (*content)->resize(RECT{5, 5, 307, 197}, 2.0);
  auto first = rig.deliver(0);

  FakeWebViewEnvironment second_environment;
  ASSERT_TRUE((*content)->restart(second_environment));
  EXPECT_TRUE(first->closed) << "the dead view is let go";
  ASSERT_EQ(second_environment.pending.size(), 1u);
  auto log = std::make_shared<FakeWebViewLog>();
  second_environment.pending[0](std::unique_ptr<WebViewApi>(new FakeWebView(log)));
  EXPECT_EQ(log->bounds, (ViewBounds{5, 5, 302, 192, 2.0})) << "the new view at the window's scale";
  // HostSetup is kept in State, so the second view gets the same setup and navigation as the
  // first.
  EXPECT_EQ(log->calls, first->calls) << "set up and loaded exactly as the first";

  // A view from the first request arriving late is not taken.
  rig.deliver(0);
  EXPECT_TRUE(rig.gave_up.empty());
}

TEST(WebViewContent, APageThatKeepsCrashingLeavesTheNoticeInItsWindow) {
  ContentRig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  auto log = rig.deliver(0);
  // The test expects the host to reload twice and then call setup.gave_up, which reaches
  // give_up_with_notice: the view is hidden before it is closed, hence the false that follows the
  // true.
  for (int i = 0; i < 3; ++i) log->events.process_failed(ProcessFailure::render_process_exited);
  EXPECT_EQ(log->times("reload"), 2);
  EXPECT_EQ(rig.notices, 1);
  EXPECT_TRUE(log->closed);
  EXPECT_EQ(log->visible, (std::vector<bool>{true, false}));
  FakeWebViewEnvironment later;
  // notice is set, so restart returns ok without asking anything.
  EXPECT_TRUE((*content)->restart(later));
  EXPECT_TRUE(later.pending.empty()) << "a window showing the notice stays so";
}

TEST(WebViewContent, AnEnvironmentThatRefusesAtOnceFailsTheWindowAfterAskingTwice) {
  ContentRig rig;
  rig.environment.refuse = "the environment is closed";
  auto content = rig.make();
  ASSERT_TRUE(content);
  // The refusals arrive during create_view, so the retry and the first_view error both happen
  // before make returns; make builds the content before asking so that this path works.
  EXPECT_EQ(rig.environment.requests, 2);
  ASSERT_EQ(rig.first_view.size(), 1u);
  EXPECT_EQ(rig.first_view[0].error(), "cannot create the web view: the environment is closed");
}

TEST(WebViewContent, AViewThatFailsOnceComesOnTheSecondRequest) {
  ContentRig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  // The retry goes to asked_from, the same environment, which becomes request 1.
  rig.environment.pending[0](testing::refused("0x80004005"));
  ASSERT_EQ(rig.environment.pending.size(), 2u);
  auto log = rig.deliver(1);
  ASSERT_EQ(rig.first_view.size(), 1u);
  EXPECT_TRUE(rig.first_view[0]);
  EXPECT_EQ(log->calls.back(), "navigate http://tamber.localhost/index.html");
}

// A runtime that never answers: the deadline counts as a failure, asked
// again once, then the window fails; views arriving after their request was
// given up on are let go, never shown.
TEST(WebViewContent, AViewThatNeverComesFailsTheWindowAtTheDeadline) {
  ContentRig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  ASSERT_EQ(rig.timers.size(), 1u);
  // view_deadline is left at its default, which the test expects to be 30000 ms.
  EXPECT_EQ(rig.timers[0].first, std::chrono::milliseconds(30000));
  // Timer 0 finds generation 1 unanswered, bumps it to 2 and retries; the retry is generation 3,
  // so the late view from request 0 (generation 1) is closed.
  rig.fire(0);
  ASSERT_EQ(rig.environment.pending.size(), 2u) << "asked again at the deadline";
  EXPECT_TRUE(rig.first_view.empty());
  auto late = rig.deliver(0);
  EXPECT_TRUE(late->closed) << "the first request's view, come late, is let go";
  EXPECT_TRUE(late->calls.empty());
  // Timer 1 finds generation 3 unanswered, bumps it to 4 and gives up, so request 1's view, also
  // late, is closed as well.
  rig.fire(1);
  ASSERT_EQ(rig.first_view.size(), 1u);
  EXPECT_EQ(rig.first_view[0].error(), "cannot create the web view: no answer within 30000 ms");
  EXPECT_TRUE(rig.deliver(1)->closed);
  EXPECT_EQ(rig.environment.pending.size(), 2u) << "nothing more is asked";
}

TEST(WebViewContent, TheDeadlineOfAViewThatCameChangesNothing) {
  ContentRig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  auto log = rig.deliver(0);
  // The delivery set answered to 1, equal to the generation, so the timer returns without acting.
  rig.fire(0);
  EXPECT_FALSE(log->closed);
  EXPECT_EQ(rig.environment.pending.size(), 1u);
  ASSERT_EQ(rig.first_view.size(), 1u);
  EXPECT_TRUE(rig.first_view[0]);
}

// ERROR_INVALID_STATE (a runtime update): asked again of a new environment.
TEST(WebViewContent, AStaleEnvironmentIsReplacedBeforeAskingAgain) {
  ContentRig rig;
  FakeWebViewEnvironment renewed;
  std::vector<std::pair<WebViewEnvironment*, std::function<void(WebViewEnvironment*)>>> renewals;
  rig.renew = [&](WebViewEnvironment* stale, std::function<void(WebViewEnvironment*)> then) {
    renewals.emplace_back(stale, std::move(then));
  };
  auto content = rig.make();
  ASSERT_TRUE(content);
  // The second argument marks the refusal as a stale environment, so view_fault calls
  // renew_environment with asked_from instead of retrying here.
  rig.environment.pending[0](testing::refused("0x8007139f", true));
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].first, &rig.environment);
  EXPECT_EQ(rig.environment.pending.size(), 1u) << "the stale environment is not asked again";
  renewals[0].second(&renewed);
  ASSERT_EQ(renewed.pending.size(), 1u);
  auto log = std::make_shared<FakeWebViewLog>();
  renewed.pending[0](std::unique_ptr<WebViewApi>(new FakeWebView(log)));
  ASSERT_EQ(rig.first_view.size(), 1u);
  EXPECT_TRUE(rig.first_view[0]);

  // Stale again right after a new environment: the window fails.
  ContentRig twice;
  FakeWebViewEnvironment also_stale;
  also_stale.refuse = "0x8007139f";
  also_stale.refuse_stale = true;
  // renew answers at once with another stale environment: the first request is generation 1, the
  // request to also_stale is generation 2, and the second stale refusal gives the window up
  // through first_view.
  twice.renew = [&](WebViewEnvironment*, std::function<void(WebViewEnvironment*)> then) { then(&also_stale); };
  twice.environment.refuse = "0x8007139f";
  twice.environment.refuse_stale = true;
  auto failed = twice.make();
  ASSERT_TRUE(failed);
  ASSERT_EQ(twice.first_view.size(), 1u);
  EXPECT_EQ(twice.first_view[0].error(), "cannot create the web view: 0x8007139f");
}

TEST(WebViewContent, AWindowClosedWhileANewEnvironmentIsMadeAsksNothingMore) {
  ContentRig rig;
  std::function<void(WebViewEnvironment*)> later;
  rig.renew = [&](WebViewEnvironment*, std::function<void(WebViewEnvironment*)> then) { later = std::move(then); };
  auto content = rig.make();
  ASSERT_TRUE(content);
  rig.environment.pending[0](testing::refused("0x8007139f", true));
  ASSERT_TRUE(later);
  // The renewal callback holds only a weak reference, so once the content is destroyed it returns
  // before asking the renewed environment.
  content->reset();
  FakeWebViewEnvironment renewed;
  later(&renewed);
  EXPECT_EQ(renewed.requests, 0);
  EXPECT_TRUE(rig.first_view.empty());
}

}  // namespace
}  // namespace tamber::win32
