#include "dpi_awareness.h"

namespace tamber::win32 {

DpiAwarenessCalls system_dpi_awareness_calls() {
  DpiAwarenessCalls calls;
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
    if (auto set = reinterpret_cast<SetContext>(
            reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
      calls.per_monitor_v2 = [set]() -> DWORD {
        return set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ? ERROR_SUCCESS : GetLastError();
      };
    }
  }
  using SetProcess = HRESULT(WINAPI*)(int);
  // Loaded for the one call; the module stays, as the process's awareness does.
  if (HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    if (auto set = reinterpret_cast<SetProcess>(reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")))) {
      constexpr int process_per_monitor_dpi_aware = 2;
      calls.per_monitor = [set] { return set(process_per_monitor_dpi_aware); };
    }
  }
  return calls;
}

DpiAwareness become_dpi_aware(const DpiAwarenessCalls& calls) {
  // Where v2 exists, its refusal means the awareness is settled already
  // (or v2 is not understood, as under Wine): the older call would be
  // refused for the same reason, so it is not tried.
  if (calls.per_monitor_v2)
    return calls.per_monitor_v2() == ERROR_SUCCESS ? DpiAwareness::per_monitor_v2 : DpiAwareness::as_it_was;
  if (calls.per_monitor && SUCCEEDED(calls.per_monitor())) return DpiAwareness::per_monitor;
  return DpiAwareness::as_it_was;
}

}  // namespace tamber::win32
