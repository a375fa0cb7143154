#pragma once

#include <windows.h>

#include "resize_edge.h"

namespace tamber::win32 {

// A frameless window keeps Windows' own resize border, as thick as the
// system's sizing frame, outside its client area: the web view covers the
// whole client area, the page gets the full inner size, and the user still
// resizes from every edge and corner. On Windows 10 and 11 that border is
// invisible, as it is around any window. Which edge or corner a point is on
// is the core's rule (`edge_at`), shared with the other backends; this only
// names it the way WM_NCHITTEST answers.

// HTLEFT … HTBOTTOMRIGHT for a point in window coordinates (origin at the
// window's top left) of a width x height window within `border` of an edge,
// HTCLIENT elsewhere inside it, HTNOWHERE outside.
LRESULT resize_hit(POINT at, int width, int height, int border);

}  // namespace tamber::win32
