/*
 * Keeps only the report times within `period` of the latest one, and on the third it signals a
 * reload and clears them.
 */
#include "unresponsive_reports.h"

namespace tamber {

bool UnresponsiveReports::persistent(Clock::time_point now) {
  recent_.push_back(now);
  while (!recent_.empty() && now - recent_.front() > period) recent_.pop_front();
  if (recent_.size() < report_limit) return false;
  recent_.clear();
  return true;
}

}  // namespace tamber
