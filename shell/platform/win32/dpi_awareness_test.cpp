#include "dpi_awareness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamber::win32 {
namespace {

// Each way the system may answer, and what the program then is: never a
// reason not to start.
TEST(DpiAwareness, PerMonitorV2WhereTheSystemTakesItAndOtherwiseAsItWas) {
  struct Case {
    const char* name;
    std::optional<DWORD> v2;         // none: no such function
    std::optional<HRESULT> process;  // none: no such function
    DpiAwareness expected;
    std::vector<std::string> tried;
  };
  const Case cases[] = {
      {"Windows 10 1703 and later", ERROR_SUCCESS, S_OK, DpiAwareness::per_monitor_v2, {"v2"}},
      {"already settled (a compatibility setting)", ERROR_ACCESS_DENIED, S_OK, DpiAwareness::as_it_was, {"v2"}},
      {"v2 not understood (Wine 8)", ERROR_INVALID_PARAMETER, S_OK, DpiAwareness::as_it_was, {"v2"}},
      {"Windows 10 before 1703", std::nullopt, S_OK, DpiAwareness::per_monitor, {"process"}},
      {"before 1703, already settled", std::nullopt, E_ACCESSDENIED, DpiAwareness::as_it_was, {"process"}},
      {"neither call exists", std::nullopt, std::nullopt, DpiAwareness::as_it_was, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> tried;
    DpiAwarenessCalls calls;
    if (c.v2) calls.per_monitor_v2 = [&tried, answer = *c.v2] {
      tried.push_back("v2");
      return answer;
    };
    if (c.process) calls.per_monitor = [&tried, answer = *c.process] {
      tried.push_back("process");
      return answer;
    };
    EXPECT_EQ(become_dpi_aware(calls), c.expected) << c.name;
    EXPECT_EQ(tried, c.tried) << c.name;
  }
}

// The system's own: both are found (Windows 10 1703 and Wine 8 have both),
// and whatever they answer, the process is per-monitor aware afterwards.
TEST(DpiAwareness, TheSystemCallsAreFoundAndLeaveTheProcessPerMonitorAware) {
  const DpiAwarenessCalls calls = system_dpi_awareness_calls();
  EXPECT_TRUE(calls.per_monitor_v2);
  EXPECT_TRUE(calls.per_monitor);
  become_dpi_aware(calls);
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

}  // namespace
}  // namespace tamber::win32
