#include "ui_task_queue.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tamber {
namespace {

// A loop that only counts its wake-ups; the test plays the UI thread.
struct CountingLoop {
  // The number of wake-up requests; most tests assert it to show exactly when the queue asks
  // again.
  int wakes = 0;
  // The answer returned to each wake request; setting it to a failure makes post refuse.
  Status answer = ok();
  UiTaskQueue::Wake wake() {
    return [this]() -> Status {
      ++wakes;
      return answer;
    };
  }
};

TEST(UiTaskQueue, RunsTasksInTheOrderTheyCame) {
  CountingLoop loop;
  UiTaskQueue queue(loop.wake());
  std::vector<int> ran;
  // Only the first post asks for a wake, because the later ones find it pending; the same holds
  // for the push.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.post([&ran, i] { ran.push_back(i); }));
  queue.push([&ran] { ran.push_back(3); });
  queue.on_wake();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(loop.wakes, 1) << "one wake-up for the batch";
}

TEST(UiTaskQueue, ATaskQueuedByATaskRunsInTheSameDrainAfterTheOthers) {
  CountingLoop loop;
  UiTaskQueue queue(loop.wake());
  std::vector<std::string> ran;
  ASSERT_TRUE(queue.post([&] {
    ran.push_back("first");
    queue.push([&] { ran.push_back("queued by first"); });
  }));
  ASSERT_TRUE(queue.post([&] { ran.push_back("second"); }));
  queue.on_wake();
  // Traced: the first post wakes (1), "second" finds the wake pending, on_wake clears it, and the
  // push made by "first" asks again (2) and goes to the back of the queue.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "queued by first"}));
  EXPECT_EQ(loop.wakes, 2) << "a task that arrives during a drain asks for its own wake-up";
}

TEST(UiTaskQueue, AfterCloseAPostIsRefusedButAnAnswerIsStillTakenAndQueuedWorkStillRuns) {
  CountingLoop loop;
  UiTaskQueue queue(loop.wake());
  std::vector<std::string> ran;
  ASSERT_TRUE(queue.post([&] { ran.push_back("before"); }));
  queue.close();
  EXPECT_FALSE(queue.accepting());
  // A refusal after close queues nothing, so "refused" never appears in `ran`.
  EXPECT_EQ(queue.post([&] { ran.push_back("refused"); }), Status(fail("the event loop no longer accepts requests")));
  queue.push([&] { ran.push_back("answer"); });
  // After close, the guarded function is not called at all.
  EXPECT_EQ(queue.if_accepting([&]() -> Status {
    ran.push_back("refused too");
    return ok();
  }),
            Status(fail("the event loop no longer accepts requests")));
  // drain, not on_wake, runs the queued work, which includes the task pushed after close.
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"before", "answer"}));
}

TEST(UiTaskQueue, WhileAcceptingTheGuardedStepRunsAndItsOutcomeIsPassedOn) {
  CountingLoop loop;
  UiTaskQueue queue(loop.wake());
  EXPECT_EQ(queue.if_accepting([] { return Status(fail("cannot start a worker")); }),
            Status(fail("cannot start a worker")));
  int ran = 0;
  EXPECT_TRUE(queue.if_accepting([&] {
    ++ran;
    return ok();
  }));
  EXPECT_EQ(ran, 1);
}

TEST(UiTaskQueue, ALoopThatCannotBeWokenRefusesThePostAndQueuesNothing) {
  CountingLoop loop;
  // The first post makes wakes 1 and fails, leaving no wake pending, so the later post asks again
  // and makes wakes 2.
  loop.answer = fail("cannot reach the UI thread");
  UiTaskQueue queue(loop.wake());
  bool ran = false;
  EXPECT_EQ(queue.post([&] { ran = true; }), Status(fail("cannot reach the UI thread")));
  queue.drain();
  EXPECT_FALSE(ran);
  // Once the loop answers again, the next post asks for a wake-up of its own.
  loop.answer = ok();
  EXPECT_TRUE(queue.post([&] { ran = true; }));
  queue.on_wake();
  EXPECT_TRUE(ran);
  EXPECT_EQ(loop.wakes, 2);
}

TEST(UiTaskQueue, ADrainAtShutdownLeavesTheOutstandingWakeUpToBeWithdrawn) {
  CountingLoop loop;
  UiTaskQueue queue(loop.wake());
  ASSERT_TRUE(queue.post([] {}));
  // drain leaves wake_pending_ set, which is why the first cancel_wake finds something to withdraw
  // and the second finds nothing.
  queue.drain();  // not the loop's wake-up: that one is still on its way
  int withdrawn = 0;
  queue.cancel_wake([&] { ++withdrawn; });
  queue.cancel_wake([&] { ++withdrawn; });
  EXPECT_EQ(withdrawn, 1);
  ASSERT_TRUE(queue.post([] {}));
  EXPECT_EQ(loop.wakes, 2) << "a withdrawn wake-up is asked for again";
  queue.on_wake();
  queue.cancel_wake([&] { ++withdrawn; });
  EXPECT_EQ(withdrawn, 1) << "nothing outstanding once the loop has answered";
}

TEST(UiTaskQueue, TasksPostedFromOtherThreadsAllRunOnTheDrainingThread) {
  std::atomic<int> wakes = 0;
  // An atomic count, because several poster threads may call wake concurrently.
  UiTaskQueue queue([&]() -> Status {
    ++wakes;
    return ok();
  });
  const std::thread::id ui = std::this_thread::get_id();
  constexpr int kThreads = 4, kEach = 200;
  std::atomic<int> ran = 0, elsewhere = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Each task counts whether it ran off the draining thread; elsewhere must end at 0.
        ASSERT_TRUE(queue.post([&] {
          ++ran;
          if (std::this_thread::get_id() != ui) ++elsewhere;
        }));
      }
    });
  }
  // The UI thread keeps answering while the others post.
  while (ran < kThreads * kEach) {
    // Only this thread ever drains, so every task runs here.
    queue.on_wake();
    std::this_thread::yield();
  }
  for (auto& poster : posters) poster.join();
  // Answers a wake-up possibly still outstanding from the last posts; every task has already run.
  queue.on_wake();
  EXPECT_EQ(ran, kThreads * kEach);
  EXPECT_EQ(elsewhere, 0);
}

}  // namespace
}  // namespace tamber
