#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace tamber {

// Whether a window whose page process died should load its page again. One
// crash now and then is recovered from; a page that keeps taking its process
// down would otherwise be reloaded forever, burning CPU and flashing a blank
// window, so the third crash within a minute is not reloaded. Every crash
// counts, reloaded or not: giving up holds while the crashes stay close.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t crash_limit = 3;
  static constexpr Clock::duration period = std::chrono::seconds(60);

  // Records a crash at `now` (the caller's clock, so tests can set it);
  // true while another reload is worth trying.
  bool allow_reload(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

}  // namespace tamber
