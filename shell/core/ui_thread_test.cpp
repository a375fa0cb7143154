/*
 * Tests run_on_ui in its three outcomes: called directly on the UI thread, carried to the UI
 * thread from a worker and back, and failed when the post is refused or the queued task is dropped
 * unrun.
 */
#include "ui_thread.h"

#include <thread>

#include <gtest/gtest.h>

#include "fake_window_shell.h"

namespace tamber {
namespace {

using testing::FakeWindowShell;

TEST(RunOnUi, RunsDirectlyWhenAlreadyOnTheUiThread) {
  FakeWindowShell shell;
  const std::thread::id here = std::this_thread::get_id();
  Result<std::thread::id> ran = run_on_ui(shell, [&]() -> Result<std::thread::id> { return std::this_thread::get_id(); });
  EXPECT_EQ(*ran, here);
  // Running directly queues nothing.
  EXPECT_EQ(shell.queued_tasks(), 0u);
}

TEST(RunOnUi, FromAWorkerRunsOnTheUiThreadAndCarriesTheResultBack) {
  // In threaded mode the fake shell runs its own UI thread, so a worker's post is answered without
  // the test draining.
  FakeWindowShell shell(FakeWindowShell::UiMode::threaded);
  Result<bool> ran = fail("not run");
  Status failed;
  std::thread([&] {
    ran = run_on_ui(shell, [&]() -> Result<bool> { return shell.is_ui_thread(); });
    failed = run_on_ui(shell, []() -> Status { return fail("boom"); });
  }).join();
  EXPECT_EQ(ran, Result<bool>(true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "boom");
}

TEST(RunOnUi, ReportsARefusedPost) {
  FakeWindowShell shell(FakeWindowShell::UiMode::threaded);
  shell.stop_accepting();
  bool called = false;
  Status result;
  std::thread([&] { result = run_on_ui(shell, [&]() -> Status { called = true; return ok(); }); }).join();
  EXPECT_FALSE(called);
  EXPECT_EQ(result.error(), "the event loop no longer accepts requests");
}

TEST(RunOnUi, AnswersInsteadOfHangingWhenTheLoopDropsTheTask) {
  FakeWindowShell shell;  // manual: nothing runs until drained
  Status result;
  std::thread worker([&] { result = run_on_ui(shell, []() -> Status { return ok(); }); });
  while (shell.queued_tasks() == 0) std::this_thread::yield();
  // Once the fake discards the task, the worker's Handoff loses its last owner, and its destructor
  // answers ui_task_dropped_error, so the join returns.
  shell.discard_queued_tasks();
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ui_task_dropped_error);
}

}  // namespace
}  // namespace tamber
