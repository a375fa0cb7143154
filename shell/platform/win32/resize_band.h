#pragma once

#include <windows.h>

#include "resize_edge.h"

namespace tamber::win32 {

// A frameless window is resized from a thin band along its edges that the
// web view leaves free (the view answers every hit-test it covers). The band
// shows the window's own background, the page's colour, so it is not seen.
// Which edge or corner a point is on is the core's rule (`edge_at`), shared
// with the other backends; this only names it the way WM_NCHITTEST answers.

// HTLEFT … HTBOTTOMRIGHT for a point in client coordinates of a width x
// height window inside the band, HTCLIENT elsewhere in it, HTNOWHERE outside.
LRESULT resize_hit(POINT at, int width, int height, int band = tamber::resize_band);

// The part of a width x height client area the view covers: all of it, or
// all but the band when the edges resize.
RECT view_area(int width, int height, bool edges_resize, int band = tamber::resize_band);

}  // namespace tamber::win32
