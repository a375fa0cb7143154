#pragma once

namespace tamber {

// Which edge or corner of a frameless window a point is on, for starting the
// system's own resize. On Linux the page covers the whole window and the
// backend carves this band out of it; on Windows the left, right and bottom
// bands are the system's own resize border, kept outside the page, and the
// top one is a band inside the window above the page (frame_geometry.h).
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

// How far each edge's band reaches into the window, in pixels.
struct EdgeBands {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// The same rule with a band of its own along each edge: a corner reaches
// twice the band of the edge it lies along.
ResizeEdge edge_at(int x, int y, int width, int height, const EdgeBands& bands);

}  // namespace tamber
