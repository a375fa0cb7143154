#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace tamber {

// Whether a page its web view reports unresponsive is really stuck. The
// runtime repeats the report every few seconds while a page stays busy, and
// a busy machine alone can cause one; a reload loses whatever the page had
// open or half-typed, so only reports that persist count: the third within
// ten seconds. After that the count starts over, so a page that comes back
// and gets stuck again is judged afresh.
class UnresponsiveReports {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t report_limit = 3;
  static constexpr Clock::duration period = std::chrono::seconds(10);

  // Records a report at `now` (the caller's clock); true when the page
  // should be loaded again.
  bool persistent(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

}  // namespace tamber
