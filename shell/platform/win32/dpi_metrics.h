#pragma once

#include <windows.h>

namespace tamber::win32 {

// A window's DPI and the system's metrics at a DPI. The per-monitor
// functions came with Windows 10 1607; without them every window has the
// screen's DPI and the metrics are the system's own.
class DpiMetrics {
 public:
  DpiMetrics();

  // The DPI of the monitor the window is on.
  UINT of_window(HWND window) const;
  // The DPI of the primary monitor, where the system places a new window.
  UINT of_system() const;
  // GetSystemMetrics(index) as it is at `dpi`.
  int metric(int index, UINT dpi) const;

 private:
  UINT(WINAPI* for_window_)(HWND) = nullptr;
  UINT(WINAPI* for_system_)() = nullptr;
  int(WINAPI* metric_for_dpi_)(int, UINT) = nullptr;
};

}  // namespace tamber::win32
