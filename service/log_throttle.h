#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tamber::service {

// A budget of log lines for what clients can cause at will (refused
// requests, refused connections): a flood of them would otherwise fill the
// disk with one line each. Lines within the budget are written; the others
// are counted, and the next line written says how many were left out.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  LogThrottle(double per_second, double burst);

  struct Verdict {
    bool write = false;
    std::uint64_t left_out = 0;  // lines held back since the last one written
  };
  Verdict admit(Clock::time_point now);
  std::uint64_t left_out_total() const { return left_out_total_; }

 private:
  double per_second_;
  double burst_;
  double tokens_;
  std::optional<Clock::time_point> last_;
  std::uint64_t left_out_ = 0;
  std::uint64_t left_out_total_ = 0;
};

}  // namespace tamber::service
