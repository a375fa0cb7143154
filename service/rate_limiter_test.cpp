/*
 * Checks RateLimiter admission per client key at fixed time points: admit gives nullopt when a
 * request is let through, else the whole seconds the client should wait. The later tests check
 * refund against the burst and tracked against the table bound.
 */
#include "service/rate_limiter.h"

#include <gtest/gtest.h>

namespace tamber::service {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, BurstThenRefillAtTheRate) {
  RateLimiter limiter(60, 3);  // one a second
  // A fixed clock point well past the epoch, so results never depend on real time passing.
  auto t = RateLimiter::Clock::time_point{} + 100s;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.admit("a", t), std::nullopt);
  EXPECT_EQ(limiter.admit("a", t), 1);
  EXPECT_EQ(limiter.admit("b", t), std::nullopt);  // other addresses unaffected
  // Half a second still owed at one a second is reported as a wait of 1.
  EXPECT_EQ(limiter.admit("a", t + 500ms), 1);
  EXPECT_EQ(limiter.admit("a", t + 1000ms), std::nullopt);
  EXPECT_EQ(limiter.admit("a", t + 1000ms), 1);
  // Idle time refills up to the burst, not beyond.
  auto later = t + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.admit("a", later), std::nullopt);
  EXPECT_TRUE(limiter.admit("a", later).has_value());
}

TEST(RateLimiter, RetryAfterCoversTheWait) {
  RateLimiter limiter(6, 1);  // one every ten seconds
  auto t = RateLimiter::Clock::time_point{} + 100s;
  EXPECT_EQ(limiter.admit("a", t), std::nullopt);
  EXPECT_EQ(limiter.admit("a", t), 10);
  // Seven of the ten seconds have passed, so 3 remain.
  EXPECT_EQ(limiter.admit("a", t + 7s), 3);
}

TEST(RateLimiter, EightWindowsPollingEvery2400msAreNeverLimitedByDefault) {
  RateLimiter limiter(600, 120);
  auto t = RateLimiter::Clock::time_point{} + 100s;
  for (int tick = 0; tick < 500; ++tick) {
    for (int window = 0; window < 8; ++window) {
      // Eight requests every 2.4 s is 200 a minute, a third of the 600 allowed, so none is ever
      // refused.
      ASSERT_EQ(limiter.admit("10.0.0.1", t + tick * 2400ms), std::nullopt) << tick;
    }
  }
}

TEST(RateLimiter, ARefundGivesBackOneRequestUpToTheBurst) {
  RateLimiter limiter(1, 2);
  auto t = RateLimiter::Clock::time_point{} + 100s;
  EXPECT_EQ(limiter.admit("a", t), std::nullopt);
  EXPECT_EQ(limiter.admit("a", t), std::nullopt);
  EXPECT_TRUE(limiter.admit("a", t).has_value());
  limiter.refund("a", t);
  EXPECT_EQ(limiter.admit("a", t), std::nullopt);
  EXPECT_TRUE(limiter.admit("a", t).has_value());
  // Never past the burst, and a client not tracked gains nothing.
  limiter.refund("a", t);
  limiter.refund("a", t);
  limiter.refund("a", t);
  // Three refunds on an emptied client give back only the burst of 2: two admits, then a refusal.
  EXPECT_EQ(limiter.admit("a", t), std::nullopt);
  EXPECT_EQ(limiter.admit("a", t), std::nullopt);
  EXPECT_TRUE(limiter.admit("a", t).has_value());
  limiter.refund("b", t);
  // Refunding the unknown "b" adds no entry, so only "a" stays tracked.
  EXPECT_EQ(limiter.tracked(), 1u);
}

TEST(RateLimiter, TableStaysBoundedAndAdmitsNewcomers) {
  RateLimiter limiter(60, 2, 4);
  auto t = RateLimiter::Clock::time_point{} + 100s;
  EXPECT_EQ(limiter.admit("busy", t), std::nullopt);
  EXPECT_EQ(limiter.admit("busy", t), std::nullopt);
  for (int i = 0; i < 100; ++i) limiter.admit("client" + std::to_string(i), t + 1ms * i);
  // With a bound of 4, a hundred distinct clients leave at most four entries.
  EXPECT_LE(limiter.tracked(), 4u);
  // Newcomers are admitted even with the table full.
  EXPECT_EQ(limiter.admit("newcomer", t + 1s), std::nullopt);
}

}  // namespace
}  // namespace tamber::service
