#pragma once

#include <optional>

#include "resize_edge.h"

namespace tamber {

// Where a frameless window on Windows puts its page, in device pixels at
// the window's DPI. The system's resize border stays outside the client
// area on the left, right and bottom, where Windows 10 and 11 draw nothing.
// At the top that border would belong to the caption, which the compositor
// paints in the title bar's colour: so the client area reaches the window's
// top edge, and a thin band of it above the page resizes from the top. The
// band is the window's own, not the page's: the system web view's window
// takes every mouse message over the page, so a band under the page could
// never start a resize. Maximised, the window has no edges: the client area
// is the monitor's work area and the page fills it.
//
// Pure arithmetic, so that every size and edge can be checked anywhere.

struct Box {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Box&) const = default;
};

struct Extent {
  int width = 0;
  int height = 0;
  bool operator==(const Extent&) const = default;
};

// The DPI at which a device-independent pixel is one device pixel.
inline constexpr int base_dpi = 96;

// `dips` device-independent pixels at `dpi`, to the nearest device pixel.
int to_device(int dips, int dpi);
Extent to_device(Extent dips, int dpi);

// What a window keeps around its page.
struct Frame {
  int border = 0;    // the system's resize border: left, right and bottom, outside the client area
  int top_band = 0;  // inside the client area, above the page
  bool operator==(const Frame&) const = default;
};

// The frame of a window the user may resize, at `dpi`, around the system's
// resize border there (sizing frame and padding, in device pixels). The top
// band is as wide as the other backends' resize band.
Frame resizable_frame(int system_border, int dpi);

// The client area of a window whose outer rectangle is `window`. Maximised,
// Windows hangs the frame over the monitor's edges; the client area is then
// what of the window lies in the work area (when it is known).
Box client_box(const Box& window, const Frame& frame, bool maximised, const std::optional<Box>& work_area);

// The page's place in a client area of size `client` (client coordinates).
Box page_box(Extent client, const Frame& frame, bool maximised);

// The outer size of a window whose page is `page` device pixels.
Extent outer_extent(Extent page, const Frame& frame);
// The outer size that keeps the page's size in device-independent pixels
// when a window of size `outer` moves from `from_dpi` to `to_dpi`.
Extent rescaled_outer(Extent outer, const Frame& from, int from_dpi, const Frame& to, int to_dpi);

// The edge or corner under a point in window coordinates (origin at the
// outer top left): the resize border along the left, right and bottom, the
// top band along the top.
ResizeEdge frame_edge_at(int x, int y, Extent window, const Frame& frame);

}  // namespace tamber
