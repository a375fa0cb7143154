#pragma once

#include <windows.h>

#include <functional>
#include <optional>

namespace tamber::win32 {

// How the process came to see display scales: per monitor (v2) when this
// program could say so; otherwise as it already was. Something else may
// have decided first (a compatibility setting, the system, Wine, which is
// per-monitor aware from the start), and Windows 10 before 1703 knows no v2:
// neither is a reason not to start, so a refusal leaves things as they are.
enum class DpiAwareness { per_monitor_v2, per_monitor, as_it_was };

// The two ways of saying it, each absent where the system lacks it.
struct DpiAwarenessCalls {
  // SetProcessDpiAwarenessContext(PER_MONITOR_AWARE_V2): 0, or the error.
  std::function<DWORD()> per_monitor_v2;
  // SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE) of Windows 8.1.
  std::function<HRESULT()> per_monitor;
};

// The system's own, looked up in user32 and shcore.
DpiAwarenessCalls system_dpi_awareness_calls();

// Run first thing, before any window exists.
DpiAwareness become_dpi_aware(const DpiAwarenessCalls& calls = system_dpi_awareness_calls());

}  // namespace tamber::win32
