#pragma once

#include <windows.h>

namespace tamber::win32 {

// A frameless window is resized from a thin band along its edges that the
// web view leaves free (the view answers every hit-test it covers). The band
// shows the window's own background, the page's colour, so it is not seen.
inline constexpr int resize_band = 5;

// The hit-test answer for a point in client coordinates of a width x height
// window: HTLEFT … HTBOTTOMRIGHT inside the band, HTCLIENT elsewhere. A
// corner takes a little more than the band along each edge, so it can be
// caught without pixel aim.
LRESULT resize_hit(POINT at, int width, int height, int band = resize_band);

// The part of a width x height client area the view covers: all of it, or
// all but the band when the edges resize.
RECT view_area(int width, int height, bool edges_resize, int band = resize_band);

}  // namespace tamber::win32
