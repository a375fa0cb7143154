#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace tamber::gtk {

// Whether a window whose web process died should load its page again. One
// crash now and then is recovered from; a page that keeps taking its process
// down would otherwise be reloaded forever, burning CPU and flashing a blank
// window, so after `limit` crashes within `period` the window gives up.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  ReloadBudget(std::size_t limit, Clock::duration period) : limit_(limit), period_(period) {}

  // Records a crash at `now`; true while another reload is worth trying.
  bool allow_reload(Clock::time_point now);

 private:
  std::size_t limit_;
  Clock::duration period_;
  std::deque<Clock::time_point> recent_;
};

}  // namespace tamber::gtk
