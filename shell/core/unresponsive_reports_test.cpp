#include "unresponsive_reports.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamber {
namespace {

using namespace std::chrono_literals;

TEST(UnresponsiveReports, OnlyTheThirdReportWithinTenSecondsCounts) {
  struct Case {
    std::vector<int> report_seconds;
    std::vector<bool> reload;
  };
  const Case cases[] = {
      {{0}, {false}},
      {{0, 5}, {false, false}},
      {{0, 5, 10}, {false, false, true}},
      {{0, 1, 2}, {false, false, true}},
      // The runtime's own rhythm on a busy but living page: never three close enough.
      {{0, 6, 12, 18, 24}, {false, false, false, false, false}},
      {{0, 5, 11}, {false, false, false}},
      {{0, 5, 11, 12}, {false, false, false, true}},
      // After a reload the count starts over.
      {{0, 1, 2, 3, 4}, {false, false, true, false, false}},
      {{0, 1, 2, 3, 4, 5}, {false, false, true, false, false, true}},
  };
  for (const Case& c : cases) {
    UnresponsiveReports reports;
    const auto start = UnresponsiveReports::Clock::time_point{} + 1000s;
    for (std::size_t i = 0; i < c.report_seconds.size(); ++i) {
      EXPECT_EQ(reports.persistent(start + std::chrono::seconds(c.report_seconds[i])), c.reload[i])
          << "report " << i << " at " << c.report_seconds[i] << " s";
    }
  }
}

}  // namespace
}  // namespace tamber
