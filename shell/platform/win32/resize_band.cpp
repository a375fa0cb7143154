/*
 * Rejects points outside the window, then renames the core's edge answer as the matching
 * WM_NCHITTEST code.
 */
#include "resize_band.h"

namespace tamber::win32 {

LRESULT resize_hit(POINT at, Extent window, const Frame& frame) {
  // The bounds are half-open, so x == width lies outside and gives HTNOWHERE.
  if (at.x < 0 || at.y < 0 || at.x >= window.width || at.y >= window.height) return HTNOWHERE;
  switch (frame_edge_at(at.x, at.y, window, frame)) {
    case ResizeEdge::left: return HTLEFT;
    case ResizeEdge::right: return HTRIGHT;
    case ResizeEdge::top: return HTTOP;
    case ResizeEdge::bottom: return HTBOTTOM;
    case ResizeEdge::top_left: return HTTOPLEFT;
    case ResizeEdge::top_right: return HTTOPRIGHT;
    case ResizeEdge::bottom_left: return HTBOTTOMLEFT;
    case ResizeEdge::bottom_right: return HTBOTTOMRIGHT;
    case ResizeEdge::none: break;
  }
  // A point on no edge is client area.
  return HTCLIENT;
}

}  // namespace tamber::win32
