/*
 * Drives real GTK windows through `run`: each test builds a shell on an embedded-asset
 * `WebContext`, does its window work inside the setup callback, and checks what `run` returns and
 * what the shell still accepts afterwards. Setup runs on the UI thread, and the loop ends once the
 * last window is closed. One test walks a task from a worker back to the UI thread. After the
 * loop, the shell refuses posted and spawned work with a fixed error.
 */
#include "window_shell_gtk.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "asset_table.h"
#include "config.h"
#include "test_display.h"
#include "web_context_gtk.h"

namespace tamber::gtk {
namespace {

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new TestDisplay({.home_prefix = "tamber-gtk-test"}));

// A bridge script that ignores the token, so pages get no bridge and `CommandCall`s never arrive.
constexpr const char* kNoBridge = "(function (token) {})";
// The exact text that `post_to_ui` and `spawn` return once the loop is over; these tests compare
// the whole string.
constexpr const char* kClosed = "the event loop no longer accepts requests";

TEST(GtkWindowShell, RefusedWindowsLeaveNothingAndTheLastCloseEndsTheLoop) {
  WebContext web(embedded_assets());
  GtkWindowShell shell(web, kNoBridge, [](CommandCall) {});
  std::atomic<bool> worker_ran_on_ui{false};

  Status ran = shell.run([&](WindowShell& s) -> Status {
    EXPECT_TRUE(s.is_ui_thread());
    // The label has a space, and the test expects it to be refused with no window left behind.
    auto bad = s.create_window(test_window("peer-a b"));
    EXPECT_FALSE(bad.has_value());
    EXPECT_TRUE(s.window_labels().empty());

    EXPECT_TRUE(s.create_window(test_window("main")).has_value());
    // A second window with an existing label is refused, and the label list keeps its single
    // entry.
    auto again = s.create_window(test_window("main"));
    EXPECT_FALSE(again.has_value());
    EXPECT_EQ(s.window_labels(), std::vector<std::string>{"main"});
    EXPECT_FALSE(s.show("peer-x").has_value());

    auto native = s.native_handle("main");
    EXPECT_TRUE(native && native->kind == NativeHandle::Kind::gtk && native->value != nullptr);

    // The way open_peer works: a worker hands a window step to the UI thread.
    EXPECT_TRUE(s.spawn([&s, &worker_ran_on_ui] {
                   EXPECT_FALSE(s.is_ui_thread());
                   EXPECT_TRUE(s.post_to_ui([&s, &worker_ran_on_ui] {
                                  worker_ran_on_ui = s.is_ui_thread();
                                  // `queue_close` returns before the window is gone; closing this
                                  // last window is what lets `run` return.
                                  EXPECT_TRUE(s.queue_close("main").has_value());
                                  // Queued, not done: the window is still here.
                                  EXPECT_TRUE(s.has_window("main"));
                                }).has_value());
                 }).has_value());
    return ok();
  });

  EXPECT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(worker_ran_on_ui);
  EXPECT_TRUE(shell.window_labels().empty());
  // After `run`, the task must never execute (`ADD_FAILURE` would fire); the call fails with
  // `kClosed` instead.
  auto late = shell.post_to_ui([] { ADD_FAILURE() << "ran after the loop ended"; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), kClosed);
  auto spawned = shell.spawn([] {});
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), kClosed);
}

TEST(GtkWindowShell, FailedSetupEndsTheLoopWithItsError) {
  WebContext web(embedded_assets());
  GtkWindowShell shell(web, kNoBridge, [](CommandCall) {});
  // Setup's error reaches the caller of `run` unchanged, and the loop ends without any window.
  Status ran = shell.run([](WindowShell&) -> Status { return fail("no main window"); });
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "no main window");
}

// Before the page paints, the view shows the page's own dark background
// rather than the engine's white.
TEST(GtkWindowShell, AViewStartsOnThePageBackground) {
  WebContext web(embedded_assets());
  GtkWindowShell shell(web, kNoBridge, [](CommandCall) {});
  Status ran = shell.run([](WindowShell& s) -> Status {
    if (auto made = s.create_window(test_window("main")); !made) return made;
    WebKitWebView* view = view_of(s, "main");
    EXPECT_NE(view, nullptr);
    if (view == nullptr) return fail("no view");
    GdkRGBA colour{};
    webkit_web_view_get_background_color(view, &colour);
    // Channels come back as 0..1 doubles; times 255 plus 0.5 rounds to the nearest byte, e.g.
    // 18/255 gives 18.0 + 0.5 = 18.5, truncated to 18.
    EXPECT_EQ(static_cast<int>(colour.red * 255 + 0.5), config::page_background.red);
    EXPECT_EQ(static_cast<int>(colour.green * 255 + 0.5), config::page_background.green);
    EXPECT_EQ(static_cast<int>(colour.blue * 255 + 0.5), config::page_background.blue);
    EXPECT_EQ(colour.alpha, 1.0);
    // Closing the only window ends the loop, so `run` returns this status.
    return s.queue_close("main");
  });
  EXPECT_TRUE(ran.has_value()) << ran.error();
}

}  // namespace
}  // namespace tamber::gtk
