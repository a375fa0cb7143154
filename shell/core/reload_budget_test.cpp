/*
 * Feeds crash times to a fresh ReloadBudget and checks each answer.
 */
#include "reload_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamber {
namespace {

using namespace std::chrono_literals;

// Trace of {0, 40, 70, 90}: at 70 the crash at 0 is dropped, leaving two, so the reload is
// allowed. At 90, the crashes at 40, 70 and 90 lie within 60 seconds, making three, so it is
// refused. At 100 instead, the crash at 40 is exactly 60 seconds old and is dropped.
TEST(ReloadBudget, GivesUpAtTheThirdCrashWithinAMinute) {
  struct Case {
    std::vector<int> crash_seconds;
    std::vector<bool> reload;
  };
  const Case cases[] = {
      {{0}, {true}},
      {{0, 1}, {true, true}},
      {{0, 1, 2}, {true, true, false}},
      {{0, 30, 59}, {true, true, false}},
      // Crashes spread out are each recovered from.
      {{0, 60, 120, 180}, {true, true, true, true}},
      {{0, 40, 70, 90}, {true, true, true, false}},
      {{0, 40, 70, 100}, {true, true, true, true}},
      // Giving up holds only while the crashes stay close together.
      {{0, 1, 2, 200}, {true, true, false, true}},
  };
  for (const Case& c : cases) {
    ReloadBudget budget;
    const auto start = ReloadBudget::Clock::time_point{} + 1000s;
    for (std::size_t i = 0; i < c.crash_seconds.size(); ++i) {
      EXPECT_EQ(budget.allow_reload(start + std::chrono::seconds(c.crash_seconds[i])), c.reload[i])
          << "crash " << i << " at " << c.crash_seconds[i] << " s";
    }
  }
}

}  // namespace
}  // namespace tamber
