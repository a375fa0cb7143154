/*
 * A token bucket: tokens refill at per_second up to burst, each written line spends one, and
 * refused lines are counted until the next written line reports them.
 */
#include "service/log_throttle.h"

#include <algorithm>
#include <utility>

namespace tamber::service {

LogThrottle::LogThrottle(double per_second, double burst)
    : per_second_(per_second), burst_(std::max(burst, 1.0)), tokens_(burst_) {}

LogThrottle::Verdict LogThrottle::admit(Clock::time_point now) {
  if (last_) {
    double elapsed = std::chrono::duration<double>(now - *last_).count();
    // A time equal to or earlier than the last one adds no tokens.
    if (elapsed > 0) tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
  }
  last_ = now;
  if (tokens_ < 1.0) {
    ++left_out_;
    ++left_out_total_;
    return {};
  }
  tokens_ -= 1.0;
  return {true, std::exchange(left_out_, 0)};
}

}  // namespace tamber::service
