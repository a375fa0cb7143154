#pragma once

namespace tamber {

// Which edge or corner of a frameless window a point is on, for starting the
// system's own resize. On Linux the page covers the whole window and the
// backend carves this band out of it; on Windows the band is the system's
// own resize border, kept outside the page.
enum class ResizeEdge {
  none,
  left,
  right,
  top,
  bottom,
  top_left,
  top_right,
  bottom_left,
  bottom_right,
};

// Width in pixels of the band along every edge of a window that resizes it.
inline constexpr int resize_band = 5;

// The edge under (x, y), in window coordinates with the origin at the top
// left of a window of `width` x `height`. A point within `band` of an edge is
// on that edge; a corner reaches twice the band along both of its edges, so
// that it is not a single few-pixel square to hit. Points outside the window
// are on no edge.
ResizeEdge edge_at(int x, int y, int width, int height, int band = resize_band);

}  // namespace tamber
