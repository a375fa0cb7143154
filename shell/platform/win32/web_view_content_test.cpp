#include "web_view_content.h"

#include <gtest/gtest.h>

#include "fake_web_view.h"

namespace tamber {
const AssetTable& fixture_assets();
}

namespace tamber::win32 {
namespace {

using testing::FakeWebView;
using testing::FakeWebViewEnvironment;
using testing::FakeWebViewLog;

HostSetup setup() {
  HostSetup s;
  s.label = "main";
  s.page = "index.html";
  s.bridge_script = "/*bridge*/";
  s.init_script = "/*init*/";
  s.navigation_filter = [](std::string_view) { return true; };
  s.assets = &fixture_assets();
  s.is_ui_thread = [] { return true; };
  s.post_to_ui = [](std::function<void()> task) -> Status {
    task();
    return ok();
  };
  return s;
}

struct Rig {
  FakeWebViewEnvironment environment;
  std::vector<std::string> gave_up;
  int parent = 0;
  Result<std::unique_ptr<WebViewContent>> make() {
    return WebViewContent::make(environment, &parent, setup(),
                                [this](std::string error) { gave_up.push_back(std::move(error)); });
  }
};

TEST(WebViewContent, TheViewArrivingLaterGetsTheWindowsSizeAndLoadsThePage) {
  Rig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  ASSERT_EQ(rig.environment.parents, std::vector<void*>{&rig.parent});
  (*content)->resize(392, 560);
  (*content)->moved();  // nothing to tell yet, and nothing breaks

  auto log = std::make_shared<FakeWebViewLog>();
  rig.environment.pending[0](std::unique_ptr<WebViewApi>(new FakeWebView(log)));
  EXPECT_EQ(log->width, 392);
  EXPECT_EQ(log->height, 560);
  EXPECT_EQ(log->calls.back(), "navigate http://tamber.localhost/index.html");

  (*content)->resize(500, 600);
  (*content)->focused();
  EXPECT_EQ(log->width, 500);
  EXPECT_EQ(log->calls.back(), "take_focus");
  EXPECT_TRUE(rig.gave_up.empty());
  (*content)->close();
  EXPECT_TRUE(log->closed);
}

TEST(WebViewContent, AViewThatCannotBeMadeOrSetUpGivesTheWindowUp) {
  Rig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  rig.environment.pending[0](fail("0x80004005"));
  EXPECT_EQ(rig.gave_up, std::vector<std::string>{"cannot create the web view: 0x80004005"});

  Rig refused;
  auto second = refused.make();
  auto log = std::make_shared<FakeWebViewLog>();
  log->fail_call = "navigate";
  refused.environment.pending[0](std::unique_ptr<WebViewApi>(new FakeWebView(log)));
  EXPECT_EQ(refused.gave_up, std::vector<std::string>{"cannot set up the web view: navigate failed"});
}

TEST(WebViewContent, AViewArrivingAfterTheWindowWentIsLetGo) {
  Rig rig;
  auto content = rig.make();
  ASSERT_TRUE(content);
  content->reset();
  auto log = std::make_shared<FakeWebViewLog>();
  rig.environment.pending[0](std::unique_ptr<WebViewApi>(new FakeWebView(log)));
  EXPECT_TRUE(log->closed);
  EXPECT_TRUE(log->calls.empty()) << "nothing is loaded into a window that is gone";
  EXPECT_TRUE(rig.gave_up.empty());
}

TEST(WebViewContent, AnEnvironmentThatRefusesAtOnceFailsTheWindow) {
  Rig rig;
  rig.environment.refuse = "the environment is closed";
  auto content = rig.make();
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error(), "cannot create the web view: the environment is closed");
}

}  // namespace
}  // namespace tamber::win32
