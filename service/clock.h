#pragma once

#include <chrono>

namespace tamber::service {

// Invite expiry and rate limits read time through this seam so tests can
// move time forward without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // For budgets (rates, log lines): time that never steps back when the
  // wall clock is set.
  virtual std::chrono::steady_clock::time_point steady_now() const { return std::chrono::steady_clock::now(); }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace tamber::service
