#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace tamber::service {

// Token buckets per client address. The table is bounded: when it is full,
// buckets that have refilled completely are forgotten (they carry no state
// worth keeping), and failing that the longest-idle one.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(double per_minute, double burst, std::size_t max_clients = 65536);

  // nullopt when admitted, otherwise whole seconds until one request fits.
  std::optional<int> admit(const std::string& address, Clock::time_point now);
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  double refill(Bucket& bucket, Clock::time_point now) const;
  void make_room(Clock::time_point now);

  double per_second_;
  double burst_;
  std::size_t max_clients_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace tamber::service
