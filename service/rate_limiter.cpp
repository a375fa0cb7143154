#include "service/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tamber::service {

RateLimiter::RateLimiter(double per_minute, double burst, std::size_t max_clients)
    : per_second_(per_minute / 60.0),
      burst_(std::max(burst, 1.0)),
      max_clients_(std::max<std::size_t>(max_clients, 1)) {}

double RateLimiter::refill(Bucket& bucket, Clock::time_point now) const {
  double elapsed = std::chrono::duration<double>(now - bucket.last).count();
  if (elapsed > 0) {
    bucket.tokens = std::min(burst_, bucket.tokens + elapsed * per_second_);
    bucket.last = now;
  }
  return bucket.tokens;
}

void RateLimiter::make_room(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    it = refill(it->second, now) >= burst_ ? buckets_.erase(it) : std::next(it);
  }
  if (buckets_.size() < max_clients_) return;
  auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](auto& a, auto& b) {
    return a.second.last < b.second.last;
  });
  buckets_.erase(oldest);
}

std::optional<int> RateLimiter::admit(const std::string& address, Clock::time_point now) {
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_clients_) make_room(now);
    it = buckets_.emplace(address, Bucket{burst_, now}).first;
  }
  double tokens = refill(it->second, now);
  if (tokens >= 1.0) {
    it->second.tokens -= 1.0;
    return std::nullopt;
  }
  if (per_second_ <= 0) return 60;
  return std::max(1, static_cast<int>(std::ceil((1.0 - tokens) / per_second_)));
}

}  // namespace tamber::service
