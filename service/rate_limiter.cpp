/*
 * Keeps one token bucket per client key. admit finds or makes the key's bucket, moves it to the
 * front of the use list, tops it up for elapsed time and spends one token; refund tops it up and
 * gives one back. The map's keys view each list node's own client string, so the map and the list
 * must change together.
 */
#include "service/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace tamber::service {

std::size_t RateLimiter::SeededHash::operator()(std::string_view text) const {
  // Eight bytes at a time through a multiply-and-fold mix keyed by the seed.
  std::uint64_t h = seed ^ (text.size() * 0x9E3779B97F4A7C15ull);
  auto mix = [&h](std::uint64_t word) {
    __uint128_t product = static_cast<__uint128_t>(h ^ word) * 0xD6E8FEB86659FD93ull;
    h = static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    mix(word);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, text.data() + i, text.size() - i);
  mix(tail);
  mix(seed);
  return static_cast<std::size_t>(h);
}

namespace {
std::uint64_t random_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}
}  // namespace

RateLimiter::RateLimiter(double per_minute, double burst, std::size_t max_clients)
    : per_second_(per_minute / 60.0),
      burst_(std::max(burst, 1.0)),
      max_clients_(std::max<std::size_t>(max_clients, 1)),
      index_(0, SeededHash{random_seed()}) {
  // At most 65536 slots are reserved up front, so a huge max_clients does not allocate its whole
  // table at construction.
  index_.reserve(std::min<std::size_t>(max_clients_, 1 << 16));
}

double RateLimiter::refill(Bucket& bucket, Clock::time_point now) const {
  double elapsed = std::chrono::duration<double>(now - bucket.last).count();
  if (elapsed > 0) {
    bucket.tokens = std::min(burst_, bucket.tokens + elapsed * per_second_);
    bucket.last = now;
  }
  return bucket.tokens;
}

std::optional<int> RateLimiter::admit(std::string_view client, Clock::time_point now) {
  auto found = index_.find(client);
  std::list<Bucket>::iterator it;
  if (found != index_.end()) {
    it = found->second;
    by_use_.splice(by_use_.begin(), by_use_, it);
  } else if (index_.size() >= max_clients_) {
    // The least recently used bucket is reused for the newcomer in place.
    it = std::prev(by_use_.end());
    // The old key is erased before the string is overwritten, because the map's key views that
    // very string.
    index_.erase(it->client);
    it->client.assign(client);
    it->tokens = burst_;
    it->last = now;
    by_use_.splice(by_use_.begin(), by_use_, it);
    index_.emplace(it->client, it);
  } else {
    by_use_.push_front(Bucket{std::string(client), burst_, now});
    it = by_use_.begin();
    index_.emplace(it->client, it);
  }
  double tokens = refill(*it, now);
  if (tokens >= 1.0) {
    it->tokens -= 1.0;
    return std::nullopt;
  }
  if (per_second_ <= 0) return 60;
  // At 1 per minute with 0.5 tokens left, the wait is ceil(0.5 / (1/60)) = 30 seconds; the result
  // is never below 1.
  return std::max(1, static_cast<int>(std::ceil((1.0 - tokens) / per_second_)));
}

void RateLimiter::refund(std::string_view client, Clock::time_point now) {
  auto found = index_.find(client);
  if (found == index_.end()) return;
  Bucket& bucket = *found->second;
  bucket.tokens = std::min(burst_, refill(bucket, now) + 1.0);
}

}  // namespace tamber::service
