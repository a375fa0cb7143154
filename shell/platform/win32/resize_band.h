#pragma once

#include <windows.h>

#include "frame_geometry.h"

namespace tamber::win32 {

// A frameless window keeps Windows' own resize border outside its client
// area on the left, right and bottom, and a thin band of its client area
// above the page for the top edge (frame_geometry.h): the page gets its
// full inner size, and the user still resizes from every edge and corner.
// Which edge or corner a point is on is the core's rule; this only names it
// the way WM_NCHITTEST answers.

// HTLEFT … HTBOTTOMRIGHT for a point in window coordinates (origin at the
// window's top left) on an edge of a `window`-sized window with `frame`,
// HTCLIENT elsewhere inside it, HTNOWHERE outside.
LRESULT resize_hit(POINT at, Extent window, const Frame& frame);

}  // namespace tamber::win32
