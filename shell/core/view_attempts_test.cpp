/*
 * Checks how ViewAttempts answers a run of view faults. A failure is given one more try, and a
 * stale environment is given one try once a new environment exists. Each kind gets its own single
 * retry; past that the answer is give_up, and it stays give_up. A table pins exact runs, and a
 * seeded random test bounds how often any run asks.
 */
#include "view_attempts.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tamber {
namespace {

using enum ViewFault;
using enum NextTry;

struct Run {
  const char* name;
  std::vector<ViewFault> faults;
  std::vector<NextTry> steps;
};

class ViewAttemptsRun : public ::testing::TestWithParam<Run> {};

TEST_P(ViewAttemptsRun, AsksAgainOnceAndOfANewEnvironmentOnce) {
  ViewAttempts attempts;
  std::vector<NextTry> steps;
  // Each answer comes from the same ViewAttempts, so it depends on every fault fed before it.
  for (ViewFault fault : GetParam().faults) steps.push_back(attempts.after(fault));
  EXPECT_EQ(steps, GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ViewAttemptsRun,
    ::testing::Values(Run{"one_failure", {failed}, {again}},
                      Run{"two_failures", {failed, failed}, {again, give_up}},
                      Run{"stale_then_fine", {stale_environment}, {after_new_environment}},
                      Run{"stale_twice", {stale_environment, stale_environment}, {after_new_environment, give_up}},
                      Run{"failure_then_stale", {failed, stale_environment}, {again, after_new_environment}},
                      Run{"stale_then_failures", {stale_environment, failed, failed},
                          {after_new_environment, again, give_up}},
                      // Once given up, nothing brings the run back.
                      Run{"nothing_after_giving_up", {failed, failed, stale_environment}, {again, give_up, give_up}}),
    [](const auto& info) { return info.param.name; });

// Whatever the runtime does, one run asks at most three times, and never
// again once it gave up.
TEST(ViewAttempts, NoRunOfFaultsAsksMoreThanThreeTimes) {
  // A fixed seed keeps the 2000 runs the same every time.
  std::mt19937 random(33);
  for (int run = 0; run < 2000; ++run) {
    ViewAttempts attempts;
    // Starts at 1 for the first ask, which happens before any fault.
    int asked = 1;
    bool gave_up = false;
    // Each run has 1 to 6 faults, so some runs go past the point of giving up.
    const int faults = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < faults; ++i) {
      const NextTry next = attempts.after(random() % 2 ? failed : stale_environment);
      if (gave_up) {
        ASSERT_EQ(next, give_up);
        continue;
      }
      // At most one again and one after_new_environment come before give_up, so asked can reach 1
      // + 1 + 1 = 3.
      if (next == give_up) gave_up = true;
      else ++asked;
    }
    ASSERT_LE(asked, 3);
  }
}

}  // namespace
}  // namespace tamber
