/*
 * Looks up the per-monitor DPI functions in user32 once, at construction, and falls back wherever
 * one is missing or answers zero. A window's DPI falls back to the system's, the system's to the
 * screen's LOGPIXELSX, and that to USER_DEFAULT_SCREEN_DPI. Metrics without the per-DPI call are
 * scaled from the system's DPI.
 */
#include "dpi_metrics.h"

namespace tamber::win32 {

namespace {

template <class Function>
Function look_up(HMODULE module, const char* name) {
  // A null module yields a null pointer, so every lookup is null when user32 is not found. The
  // cast goes through void* to reach the function-pointer type.
  return module ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

UINT screen_dpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

}  // namespace

DpiMetrics::DpiMetrics() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  for_window_ = look_up<decltype(for_window_)>(user32, "GetDpiForWindow");
  for_system_ = look_up<decltype(for_system_)>(user32, "GetDpiForSystem");
  metric_for_dpi_ = look_up<decltype(metric_for_dpi_)>(user32, "GetSystemMetricsForDpi");
}

UINT DpiMetrics::of_window(HWND window) const {
  const UINT dpi = for_window_ ? for_window_(window) : 0;
  return dpi > 0 ? dpi : of_system();
}

UINT DpiMetrics::of_system() const {
  const UINT dpi = for_system_ ? for_system_() : 0;
  return dpi > 0 ? dpi : screen_dpi();
}

// Fallback example: a metric of 20 at a system DPI of 96, asked at 144, gives MulDiv(20, 144, 96)
// = 30.
int DpiMetrics::metric(int index, UINT dpi) const {
  if (metric_for_dpi_) return metric_for_dpi_(index, dpi);
  // Without the per-DPI function the system's metrics are at its own DPI.
  return MulDiv(GetSystemMetrics(index), static_cast<int>(dpi), static_cast<int>(of_system()));
}

}  // namespace tamber::win32
