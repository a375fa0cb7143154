#pragma once

#include <windows.h>

namespace tamber::win32 {

// The control id of the notice's close button; its click closes the window.
inline constexpr int crash_notice_close_id = 0x7A01;

// Replaces a window's dead page by a short native message and a close
// button (a frameless window has no other way to be closed). The controls
// are children of `window`; they go with it.
void show_crash_notice(HWND window);
// Centres the notice's controls in an area of `width` x `height`.
void place_crash_notice(HWND window, int width, int height);

}  // namespace tamber::win32
