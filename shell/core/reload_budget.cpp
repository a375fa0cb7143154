/*
 * Keeps the recent crash times in a sliding window, allowing a reload while fewer than three fall
 * inside it.
 */
#include "reload_budget.h"

namespace tamber {

bool ReloadBudget::allow_reload(Clock::time_point now) {
  recent_.push_back(now);
  while (!recent_.empty() && now - recent_.front() >= period) recent_.pop_front();
  return recent_.size() < crash_limit;
}

}  // namespace tamber
