// The window-shell behaviours every backend must show, written once. Each
// test runs a real event loop of the backend under test and closes its last
// window at the end, so "the loop ends" is part of every test.
#include "window_shell_contract.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace tamber::testing {

// Makes a 320 by 240 window whose topmost flag also keeps it off the taskbar; its filter admits
// every URL so navigation never interferes with a test.
WindowOptions contract_window(std::string label, bool always_on_top) {
  WindowOptions o;
  o.label = std::move(label);
  o.page = "index.html";
  o.title = "contract";
  o.width = 320;
  o.height = 240;
  o.min_width = 200;
  o.min_height = 150;
  o.always_on_top = always_on_top;
  o.skip_taskbar = always_on_top;
  o.navigation_filter = [](std::string_view) { return true; };
  return o;
}

namespace {

// The exact error every backend must give from post_to_ui and spawn once its loop has ended.
constexpr const char* kClosed = "the event loop no longer accepts requests";

// Closes every window, so the loop can end.
void close_all(WindowShell& shell) {
  // Closing only queues, so the windows go once the loop runs on; the last close lets run()
  // return.
  for (const std::string& label : shell.window_labels()) EXPECT_TRUE(shell.queue_close(label)) << label;
}

TEST_P(WindowShellContract, RefusedOrTakenLabelsLeaveNothingBehind) {
  Status ran = backend().run([&](WindowShell& shell) -> Status {
    // Each of these labels must be refused and must leave neither a shell entry nor a window the
    // system can see.
    for (const char* bad : {"peer-a b", "", "main!", "peer-{x}", "peer-a\tb"}) {
      auto refused = shell.create_window(contract_window(bad));
      EXPECT_FALSE(refused) << "label `" << bad << "` was accepted";
      EXPECT_TRUE(shell.window_labels().empty()) << bad;
      EXPECT_FALSE(backend().look(bad).exists) << bad;
    }
    EXPECT_TRUE(shell.create_window(contract_window("main")));
    // A second create under a taken label must fail without touching the existing main, which the
    // system reading below confirms as not topmost.
    auto taken = shell.create_window(contract_window("main", true));
    EXPECT_FALSE(taken);
    EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"main"});
    // The window that was there is untouched by the refused second one.
    EXPECT_FALSE(backend().look("main").topmost);
    close_all(shell);
    return ok();
  });
  EXPECT_TRUE(ran) << ran.error();
}

TEST_P(WindowShellContract, ShowRestoreAndFocusBringAMinimisedWindowBack) {
  Status ran = backend().run([&](WindowShell& shell) -> Status {
    EXPECT_TRUE(shell.create_window(contract_window("main")));
    EXPECT_TRUE(shell.create_window(contract_window("peer-1")));
    using Seen = ShellUnderTest::Seen;
    // look_until rereads up to patience() times, for backends whose window manager reports changes
    // late.
    Seen seen = backend().look_until("peer-1", [](const Seen& s) { return s.visible && s.focused; });
    EXPECT_TRUE(seen.exists && seen.visible && !seen.minimized);
    EXPECT_TRUE(seen.focused) << "a new window is shown and focused";

    EXPECT_TRUE(shell.minimize("peer-1"));
    EXPECT_TRUE(backend().look_until("peer-1", [](const Seen& s) { return s.minimized; }).minimized);
    // Showing a minimised window leaves it minimised: restoring is its own step.
    EXPECT_TRUE(shell.show("peer-1"));
    // A single reading is enough here because the state must not change.
    EXPECT_TRUE(backend().look("peer-1").minimized);
    EXPECT_TRUE(shell.restore("peer-1"));
    EXPECT_FALSE(backend().look_until("peer-1", [](const Seen& s) { return !s.minimized; }).minimized);
    EXPECT_TRUE(shell.focus("main"));
    EXPECT_TRUE(backend().look_until("main", [](const Seen& s) { return s.focused; }).focused);
    EXPECT_TRUE(shell.focus("peer-1"));
    seen = backend().look_until("peer-1", [](const Seen& s) { return s.focused; });
    EXPECT_TRUE(seen.focused && seen.visible && !seen.minimized);

    // Each per-window operation on the unknown label peer-2 must return a failing Status.
    for (auto op : {&WindowShell::show, &WindowShell::restore, &WindowShell::focus, &WindowShell::minimize}) {
      auto missing = (shell.*op)("peer-2");
      EXPECT_FALSE(missing);
    }
    close_all(shell);
    return ok();
  });
  EXPECT_TRUE(ran) << ran.error();
}

TEST_P(WindowShellContract, KeepOnTopTurnsOnAndOff) {
  Status ran = backend().run([&](WindowShell& shell) -> Status {
    EXPECT_TRUE(shell.create_window(contract_window("main")));
    EXPECT_TRUE(shell.create_window(contract_window("peer-1", true)));
    using Seen = ShellUnderTest::Seen;
    auto on_top = [](const Seen& s) { return s.topmost; };
    auto not_on_top = [](const Seen& s) { return s.exists && !s.topmost; };
    EXPECT_TRUE(backend().look_until("peer-1", on_top).topmost);
    EXPECT_FALSE(backend().look("main").topmost);

    EXPECT_TRUE(shell.set_always_on_top("main", true));
    EXPECT_TRUE(backend().look_until("main", on_top).topmost);
    // Setting the state the window already has must still succeed.
    EXPECT_TRUE(shell.set_always_on_top("main", true)) << "the same state twice";
    EXPECT_TRUE(backend().look_until("main", on_top).topmost);
    EXPECT_TRUE(shell.set_always_on_top("main", false));
    EXPECT_FALSE(backend().look_until("main", not_on_top).topmost);
    // Only the window asked about changes.
    EXPECT_TRUE(backend().look("peer-1").topmost);
    EXPECT_FALSE(shell.set_always_on_top("peer-2", true));
    close_all(shell);
    return ok();
  });
  EXPECT_TRUE(ran) << ran.error();
}

TEST_P(WindowShellContract, QueuedCloseHappensLaterAndTheLastCloseEndsTheLoop) {
  bool first_gone_later = false;
  Status ran = backend().run([&](WindowShell& shell) -> Status {
    EXPECT_TRUE(shell.create_window(contract_window("main")));
    EXPECT_TRUE(shell.create_window(contract_window("peer-1")));
    // main is closed while peer-1 is still open, so the loop must keep running.
    EXPECT_TRUE(shell.queue_close("main"));
    // Queued, not done: the window is still there when the call returns.
    EXPECT_TRUE(shell.has_window("main"));
    EXPECT_FALSE(shell.queue_close("peer-2"));
    // The test requires this task to run after the queued close was handled; it then sees main
    // gone and peer-1 still there, and closes peer-1 to end the loop.
    EXPECT_TRUE(shell.post_to_ui([&] {
      first_gone_later = !shell.has_window("main") && !backend().look("main").exists &&
                         shell.has_window("peer-1");
      EXPECT_TRUE(shell.queue_close("peer-1"));
    }));
    return ok();
  });
  EXPECT_TRUE(ran) << ran.error();
  EXPECT_TRUE(first_gone_later) << "closing one of two windows must leave the other and the loop running";
  // run() returned only after the last window went, so no label may be left.
  EXPECT_TRUE(backend().shell().window_labels().empty());
}

TEST_P(WindowShellContract, WorkFromWorkersReachesTheUiThreadInOrder) {
  std::mutex mutex;
  std::vector<int> order;
  // Counts posted tasks that ran off the UI thread; it must end at 0.
  std::atomic<int> off_ui{0};
  std::atomic<bool> worker_on_ui{true};
  Status ran = backend().run([&](WindowShell& shell) -> Status {
    EXPECT_TRUE(shell.is_ui_thread());
    EXPECT_TRUE(shell.create_window(contract_window("main")));
    EXPECT_TRUE(shell.spawn([&] {
      worker_on_ui = shell.is_ui_thread();
      for (int i = 0; i < 50; ++i) {
        // All 50 tasks come from one worker in index order, and the UI thread must run them in
        // that order.
        EXPECT_TRUE(shell.post_to_ui([&, i] {
          if (!shell.is_ui_thread()) ++off_ui;
          std::lock_guard lock(mutex);
          order.push_back(i);
        }));
      }
      // Posted after every numbered task, so all of them have run before the windows close and the
      // loop ends.
      EXPECT_TRUE(shell.post_to_ui([&] { close_all(shell); }));
    }));
    return ok();
  });
  EXPECT_TRUE(ran) << ran.error();
  // Set by the spawned task; false shows that spawn ran it away from the UI thread.
  EXPECT_FALSE(worker_on_ui);
  EXPECT_EQ(off_ui, 0);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST_P(WindowShellContract, WorkIsRefusedOnceTheLoopHasEnded) {
  Status ran = backend().run([&](WindowShell& shell) -> Status {
    EXPECT_TRUE(shell.create_window(contract_window("main")));
    close_all(shell);
    return ok();
  });
  EXPECT_TRUE(ran) << ran.error();
  // The shell outlives its loop, so posting and spawning can still be called but must fail with
  // kClosed and never run the task.
  WindowShell& shell = backend().shell();
  auto posted = shell.post_to_ui([] { ADD_FAILURE() << "ran after the loop ended"; });
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), kClosed);
  auto spawned = shell.spawn([] { ADD_FAILURE() << "ran after the loop ended"; });
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), kClosed);
}

TEST_P(WindowShellContract, AFailedSetupEndsTheLoopWithItsError) {
  // A setup that fails before making any window must end run() with that same error.
  Status ran = backend().run([](WindowShell&) -> Status { return fail("no main window"); });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "no main window");
}

}  // namespace
}  // namespace tamber::testing
