/*
 * Checks that 40 tasks run only on pool threads, never on the caller's, and on at most three of
 * them. It also checks that stop runs every queued task, and that a later submit fails.
 */
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace tamber::win32 {
namespace {

TEST(WorkerPool, RunsTasksOffTheCallersThreadAndFinishesQueuedWorkOnStop) {
  std::atomic<int> done{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  const auto caller = std::this_thread::get_id();
  {
    WorkerPool pool(3);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++done;
      }));
    }
    pool.stop();
    EXPECT_EQ(done, 40);
    auto late = pool.submit([&] { ++done; });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "the event loop no longer accepts requests");
  }
  // Still 40 after the destructor's second stop, so the refused late task never ran.
  EXPECT_EQ(done, 40);
  EXPECT_EQ(threads.count(caller), 0u);
  EXPECT_LE(threads.size(), 3u);
}

}  // namespace
}  // namespace tamber::win32
