#pragma once

#include <chrono>

namespace tamber::service {

// Invite expiry and rate limits read time through this seam so tests can
// move time forward without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace tamber::service
