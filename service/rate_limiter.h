#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tamber::service {

// Token buckets per client. The table is bounded and every step costs the
// same whether it is full or not: buckets sit in a list by last use, and a
// newcomer at a full table takes the place of the least recently used one
// (forgetting a bucket only gives that client its full burst again).
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(double per_minute, double burst, std::size_t max_clients = 65536);

  // nullopt when admitted, otherwise whole seconds until one request fits.
  std::optional<int> admit(std::string_view client, Clock::time_point now);
  // Gives back what an admitted request turned out not to use, up to the
  // burst. A client no longer tracked has its full burst already.
  void refund(std::string_view client, Clock::time_point now);
  std::size_t tracked() const { return index_.size(); }

 private:
  struct Bucket {
    std::string client;
    double tokens;
    Clock::time_point last;
  };
  // Clients come from the network: the table's hash is seeded per process,
  // so nobody can choose keys that all land in one hash bucket.
  struct SeededHash {
    std::uint64_t seed;
    std::size_t operator()(std::string_view text) const;
  };
  double refill(Bucket& bucket, Clock::time_point now) const;

  double per_second_;
  double burst_;
  std::size_t max_clients_;
  std::list<Bucket> by_use_;  // most recently used first
  // Keys view the client text held in each list node, which never moves.
  std::unordered_map<std::string_view, std::list<Bucket>::iterator, SeededHash> index_;
};

}  // namespace tamber::service
