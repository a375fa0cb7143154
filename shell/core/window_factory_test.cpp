/*
 * Checks window_factory against a FakeWindowShell that records each operation with its name and
 * label. The WindowOptions tests pin every field for the main window and the friend widget and
 * probe the navigation filter. The OpenWindow tests cover creating a window, re-activating an
 * existing one, stopping at the first failing step, passing on the shell's label refusal, and
 * calling from a worker. A table checks navigation_allowed for each URL against both served
 * origins.
 */
#include "window_factory.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.h"
#include "fake_window_shell.h"

namespace tamber {
namespace {

using testing::FakeWindowShell;
using ::testing::ElementsAre;

// The same settings serve every test, so init_script(settings.api_base, ...) gives the script each
// window is expected to carry.
const Settings settings{"http://127.0.0.1:8080"};
constexpr std::string_view peer_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Flattens the recorded operations to "name label" strings, for example "show main", so whole
// sequences compare with ElementsAre.
std::vector<std::string> names(const std::vector<FakeWindowShell::Operation>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(op.name + " " + op.label);
  return out;
}

TEST(WindowOptions, MainWindow) {
  const WindowOptions o = window_options(settings, std::nullopt, config::page_origin);
  EXPECT_EQ(o.label, "main");
  EXPECT_EQ(o.page, "index.html");
  EXPECT_EQ(o.title, "Перемигалка");
  EXPECT_EQ(std::tie(o.width, o.height, o.min_width, o.min_height), std::make_tuple(392, 560, 300, 345));
  EXPECT_TRUE(o.resizable);
  EXPECT_FALSE(o.decorations);
  EXPECT_TRUE(o.shadow);
  EXPECT_FALSE(o.always_on_top);
  EXPECT_FALSE(o.skip_taskbar);
  EXPECT_TRUE(o.visible);
  EXPECT_TRUE(o.focused);
  EXPECT_EQ(o.init_script, init_script(settings.api_base, std::nullopt));
  ASSERT_TRUE(o.navigation_filter);
  EXPECT_TRUE(o.navigation_filter("tamber://localhost/index.html"));
  EXPECT_FALSE(o.navigation_filter("http://tamber.localhost/index.html")) << "a form this backend does not serve";
  EXPECT_FALSE(o.navigation_filter("https://example.com/"));
  // The filter keeps its own copy of the origin it was made for.
  std::string served = "http://tamber.localhost";
  const WindowOptions windows = window_options(settings, std::nullopt, served);
  served = "https://example.com";
  EXPECT_TRUE(windows.navigation_filter("http://tamber.localhost/index.html"));
  EXPECT_FALSE(windows.navigation_filter("https://example.com/"));
}

TEST(WindowOptions, FriendWidget) {
  const WindowOptions o = window_options(settings, peer_id, config::page_origin);
  EXPECT_EQ(o.label, "peer-" + std::string(peer_id));
  EXPECT_EQ(o.page, "index.html");
  EXPECT_EQ(o.title, "Tamber \u00B7 Друг");
  EXPECT_EQ(std::tie(o.width, o.height, o.min_width, o.min_height), std::make_tuple(312, 202, 260, 155));
  EXPECT_TRUE(o.resizable);
  EXPECT_FALSE(o.decorations);
  EXPECT_TRUE(o.shadow);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(o.skip_taskbar);
  EXPECT_TRUE(o.visible);
  EXPECT_TRUE(o.focused);
  EXPECT_EQ(o.init_script, init_script(settings.api_base, peer_id));
}

TEST(OpenWindow, CreatesTheMainWindowWhenThereIsNone) {
  FakeWindowShell shell;
  ASSERT_TRUE(open_window(shell, settings, std::nullopt));
  // With no window yet there is one has_window check, then creation, and no show, restore or
  // focus.
  EXPECT_THAT(names(shell.operations()), ElementsAre("has_window main", "create_window main"));
  ASSERT_TRUE(shell.window("main"));
  EXPECT_EQ(shell.window("main")->options.width, 392);
}

TEST(OpenWindow, BringsBackAnOpenWidgetWithoutRebuildingIt) {
  FakeWindowShell shell;
  ASSERT_TRUE(open_window(shell, settings, peer_id));
  const std::string label = "peer-" + std::string(peer_id);
  // Minimising the widget and clearing its topmost flag give re-activation a state to undo and a
  // state it must leave alone.
  ASSERT_TRUE(shell.minimize(label));
  ASSERT_TRUE(shell.set_always_on_top(label, false));

  ASSERT_TRUE(open_window(shell, settings, peer_id));
  const auto ops = names(shell.operations());
  // Only the last four operations belong to the second open: a has_window hit, then show, restore
  // and focus, with no create_window.
  EXPECT_THAT(std::vector(ops.end() - 4, ops.end()),
              ElementsAre("has_window " + label, "show " + label, "restore " + label, "focus " + label));
  const auto window = shell.window(label);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  // always_on_top stays false because re-activation does not reapply the widget's options.
  EXPECT_FALSE(window->always_on_top) << "re-activation keeps the window's own state";
}

// The shell operation that is made to fail, and the full list of operations expected to be
// recorded by then.
struct StopCase {
  std::string failing;
  std::vector<std::string> expected;
};

class ReactivationStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(ReactivationStops, AtTheFirstError) {
  FakeWindowShell shell;
  // A main window that already exists forces the re-activation path, so the failure lands in show,
  // restore or focus.
  shell.add_window("main");
  shell.fail_operation(GetParam().failing, "loop closed");
  const Status result = open_window(shell, settings, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "loop closed");
  // The list ends with the failing operation; for "restore" it is has_window, show, restore, and
  // focus never runs.
  EXPECT_EQ(names(shell.operations()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ReactivationStops,
                         ::testing::Values(StopCase{"show", {"has_window main", "show main"}},
                                           StopCase{"restore", {"has_window main", "show main", "restore main"}},
                                           StopCase{"focus",
                                                    {"has_window main", "show main", "restore main", "focus main"}}));

TEST(OpenWindow, PassesTheShellsRefusalOfALabelOn) {
  FakeWindowShell shell;
  // "a b" gives the label "peer-a b", which the shell refuses; open_window passes that error on
  // word for word, and no window is left.
  const Status result = open_window(shell, settings, std::string_view("a b"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "window label `peer-a b` may hold only letters, digits, `-`, `/`, `:` and `_`");
  EXPECT_TRUE(shell.window_labels().empty());
}

TEST(OpenWindow, FromAWorkerHandsEveryOperationToTheUiThreadInOrder) {
  // In threaded mode each recorded operation notes whether it ran on the UI thread, which the loop
  // below checks.
  FakeWindowShell shell(FakeWindowShell::UiMode::threaded);
  Status created, reopened;
  std::thread worker([&] {
    created = open_window(shell, settings, peer_id);
    reopened = open_window(shell, settings, peer_id);
  });
  worker.join();
  ASSERT_TRUE(created);
  ASSERT_TRUE(reopened);
  const std::string label = "peer-" + std::string(peer_id);
  const auto ops = shell.operations();
  // The first open creates the window; the second finds it and re-activates it, all in one order.
  EXPECT_THAT(names(ops), ElementsAre("has_window " + label, "create_window " + label, "has_window " + label,
                                      "show " + label, "restore " + label, "focus " + label));
  for (const auto& op : ops) EXPECT_TRUE(op.on_ui_thread) << op.name;
}

TEST(OpenWindow, FromAWorkerReportsALoopThatNoLongerAccepts) {
  FakeWindowShell shell(FakeWindowShell::UiMode::threaded);
  // Once the loop stops accepting, the worker's request cannot be handed over, so no operation is
  // ever recorded.
  shell.stop_accepting();
  Status result;
  std::thread([&] { result = open_window(shell, settings, std::nullopt); }).join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the event loop no longer accepts requests");
  EXPECT_TRUE(shell.operations().empty());
}

// The origin each backend serves the page from: Linux and Windows.
constexpr std::string_view linux_origin = "tamber://localhost";
constexpr std::string_view windows_origin = "http://tamber.localhost";

// The expected answer for one URL under each backend's served origin.
struct NavigationCase {
  std::string url;
  bool on_linux;
  bool on_windows;
};

class NavigationAllowed : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(NavigationAllowed, OnlyTheServedFormOfThePrivateOrigin) {
  // Each URL is tried against both origins, so one row states what each backend admits.
  EXPECT_EQ(navigation_allowed(GetParam().url, linux_origin), GetParam().on_linux) << GetParam().url;
  EXPECT_EQ(navigation_allowed(GetParam().url, windows_origin), GetParam().on_windows) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NavigationAllowed,
    ::testing::Values(
        NavigationCase{"tamber://localhost/index.html", true, false}, NavigationCase{"tamber://localhost", true, false},
        NavigationCase{"TAMBER://LOCALHOST/", true, false},
        NavigationCase{"tamber://localhost/index.html?x=1#join=abc", true, false},
        NavigationCase{"http://tamber.localhost/", false, true},
        NavigationCase{"http://tamber.localhost/index.html?x=1#join=abc", false, true},
        NavigationCase{"HTTP://Tamber.LocalHost/", false, true},
        NavigationCase{"http://user:pw@tamber.localhost/", false, true},
        NavigationCase{"http://evil.com@tamber.localhost/", false, true},
        NavigationCase{"http:tamber.localhost/", false, true},
        NavigationCase{"http://tamber%2Elocalhost/", false, true},
        // The private forms neither backend serves: loopback would answer them.
        NavigationCase{"https://tamber.localhost/app", false, false},
        NavigationCase{"tamber://tamber.localhost/index.html", false, false},
        NavigationCase{"http://tamber.localhost:8080/", false, false},
        NavigationCase{"https://tamber.localhost:8443/x", false, false},
        NavigationCase{"tamber://localhost:80/", false, false},
        // Look-alikes and tricks that end up somewhere else.
        NavigationCase{"http://tamber.localhost.evil.com/", false, false},
        NavigationCase{"http://evil-tamber.localhost/", false, false},
        NavigationCase{"http://tamber.localhost@evil.com/", false, false},
        NavigationCase{"http://tamber.localhost:80@evil.com/", false, false},
        NavigationCase{"http://evil.com\\@tamber.localhost/", false, false},
        NavigationCase{"http://evil.com#@tamber.localhost/", false, false},
        NavigationCase{"http://evil.com?@tamber.localhost/", false, false},
        NavigationCase{"http://tamber.localhost./", false, false},
        NavigationCase{"tamber://localhost./", false, false},
        NavigationCase{"tamber://evil@localhost.evil.test/", false, false},
        NavigationCase{"https://localhost/", false, false}, NavigationCase{"http://127.0.0.1:8080/", false, false},
        NavigationCase{"http://tamber.localhost:99999/", false, false},
        NavigationCase{"http://tamber.localhost:80a/", false, false},
        NavigationCase{"tamber://evil.com/", false, false}, NavigationCase{"tamber:localhost", false, false},
        NavigationCase{"tamber-ipc://localhost/", false, false}, NavigationCase{"file:///etc/passwd", false, false},
        NavigationCase{"javascript:alert(1)//tamber.localhost", false, false},
        NavigationCase{"data:text/html,<p>tamber.localhost</p>", false, false},
        NavigationCase{"about:blank", false, false}, NavigationCase{"ftp://tamber.localhost/", false, false},
        NavigationCase{"//tamber.localhost/", false, false}, NavigationCase{"", false, false},
        NavigationCase{"http://", false, false}));

// A backend that names an origin outside the private forms admits nothing,
// not even that origin.
TEST(NavigationAllowed, NothingForAServedOriginThatIsNotPrivate) {
  // example.com and the loopback address are refused even as their own served origin, because
  // neither is a private form.
  EXPECT_FALSE(navigation_allowed("https://example.com/", "https://example.com"));
  EXPECT_FALSE(navigation_allowed("http://127.0.0.1:8080/", "http://127.0.0.1:8080"));
  EXPECT_FALSE(navigation_allowed("tamber://localhost/", ""));
  EXPECT_TRUE(navigation_allowed("https://tamber.localhost/", "https://tamber.localhost"))
      << "the third private form, for a backend that would serve it";
}

}  // namespace
}  // namespace tamber
