#include "resize_band.h"

#include <algorithm>

namespace tamber::win32 {

LRESULT resize_hit(POINT at, int width, int height, int band) {
  if (at.x < 0 || at.y < 0 || at.x >= width || at.y >= height) return HTNOWHERE;
  const int corner = band * 3;
  const bool left = at.x < band;
  const bool right = at.x >= width - band;
  const bool top = at.y < band;
  const bool bottom = at.y >= height - band;
  const bool near_left = at.x < corner;
  const bool near_right = at.x >= width - corner;
  const bool near_top = at.y < corner;
  const bool near_bottom = at.y >= height - corner;
  if ((top && near_left) || (left && near_top)) return HTTOPLEFT;
  if ((top && near_right) || (right && near_top)) return HTTOPRIGHT;
  if ((bottom && near_left) || (left && near_bottom)) return HTBOTTOMLEFT;
  if ((bottom && near_right) || (right && near_bottom)) return HTBOTTOMRIGHT;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  if (top) return HTTOP;
  if (bottom) return HTBOTTOM;
  return HTCLIENT;
}

RECT view_area(int width, int height, bool edges_resize, int band) {
  if (!edges_resize) return RECT{0, 0, width, height};
  return RECT{band, band, std::max(band, width - band), std::max(band, height - band)};
}

}  // namespace tamber::win32
