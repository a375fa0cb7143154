/*
 * Maps a point in a window to the resize edge or corner under it, using bands that may differ per
 * edge; corners reach twice the band along each edge.
 */
#include "resize_edge.h"

namespace tamber {

// A band of zero or less yields no edge; otherwise the same band applies to all four sides.
ResizeEdge edge_at(int x, int y, int width, int height, int band) {
  if (band <= 0) return ResizeEdge::none;
  return edge_at(x, y, width, height, EdgeBands{band, band, band, band});
}

ResizeEdge edge_at(int x, int y, int width, int height, const EdgeBands& b) {
  if (x < 0 || y < 0 || x >= width || y >= height) return ResizeEdge::none;
  // In a window too small for two bands, the nearer edge wins.
  const bool left = x < b.left && x < width - x;
  const bool right = !left && width - 1 - x < b.right;
  const bool top = y < b.top && y < height - y;
  const bool bottom = !top && height - 1 - y < b.bottom;
  const bool near_left = x < 2 * b.left && x < width - x;
  const bool near_right = !near_left && width - 1 - x < 2 * b.right;
  const bool near_top = y < 2 * b.top && y < height - y;
  const bool near_bottom = !near_top && height - 1 - y < 2 * b.bottom;

  // With width 392, height 560 and band 5, the point (388, 550) is right (391-388 = 3 < 5) and
  // near the bottom (559-550 = 9 < 10), so it is bottom_right; at y=549 the distance is 10, so it
  // is plain right.
  if ((top && near_left) || (left && near_top)) return ResizeEdge::top_left;
  if ((top && near_right) || (right && near_top)) return ResizeEdge::top_right;
  if ((bottom && near_left) || (left && near_bottom)) return ResizeEdge::bottom_left;
  if ((bottom && near_right) || (right && near_bottom)) return ResizeEdge::bottom_right;
  if (left) return ResizeEdge::left;
  if (right) return ResizeEdge::right;
  if (top) return ResizeEdge::top;
  if (bottom) return ResizeEdge::bottom;
  return ResizeEdge::none;
}

}  // namespace tamber
