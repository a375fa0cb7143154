#include "resize_band.h"

namespace tamber::win32 {

LRESULT resize_hit(POINT at, int width, int height, int border) {
  if (at.x < 0 || at.y < 0 || at.x >= width || at.y >= height) return HTNOWHERE;
  switch (edge_at(at.x, at.y, width, height, border)) {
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
  return HTCLIENT;
}

}  // namespace tamber::win32
