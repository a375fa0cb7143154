/*
 * Converts device-independent sizes to device pixels and derives a frameless window's client box,
 * page box, outer size and hit-test edge, all from one Frame. resizable_frame builds that Frame
 * from the system border and the DPI. outer_extent adds the frame around a page, and client_box
 * and page_box take the same amounts back off. rescaled_outer strips the old frame, scales the
 * page between DPIs and adds the new frame.
 */
#include "frame_geometry.h"

#include <algorithm>

namespace tamber {

int to_device(int dips, int dpi) {
  // Rounded half away from zero, as Windows scales its own metrics.
  const long long scaled = static_cast<long long>(dips) * dpi;
  // Rounds half away from zero, so the result is symmetric about zero. For 5 at 144, 720 + 48
  // gives 768 / 96 = 8. For -3 at 144, the magnitude 432 + 48 gives 480 / 96 = 5, so the result is
  // -5.
  return static_cast<int>(scaled >= 0 ? (scaled + base_dpi / 2) / base_dpi : -((-scaled + base_dpi / 2) / base_dpi));
}

Extent to_device(Extent dips, int dpi) { return Extent{to_device(dips.width, dpi), to_device(dips.height, dpi)}; }

Frame resizable_frame(int system_border, int dpi) {
  // A negative system border is clamped to zero.
  return Frame{std::max(system_border, 0), to_device(resize_band, dpi)};
}

Box client_box(const Box& window, const Frame& frame, bool maximised, const std::optional<Box>& work_area) {
  if (maximised) {
    if (work_area) {
      Box inside{std::max(window.left, work_area->left), std::max(window.top, work_area->top),
                 std::min(window.right, work_area->right), std::min(window.bottom, work_area->bottom)};
      // If the window misses the work area, the intersection is empty and the border comes off
      // every side.
      if (inside.width() > 0 && inside.height() > 0) return inside;
    }
    return Box{window.left + frame.border, window.top + frame.border, window.right - frame.border,
               window.bottom - frame.border};
  }
  // The top is not inset, so the client area reaches the window's top edge.
  return Box{window.left + frame.border, window.top, window.right - frame.border, window.bottom - frame.border};
}

Box page_box(Extent client, const Frame& frame, bool maximised) {
  // The band is clamped to the client height, so the page never gets a negative height.
  const int top = maximised ? 0 : std::min(frame.top_band, client.height);
  return Box{0, top, client.width, client.height};
}

Extent outer_extent(Extent page, const Frame& frame) {
  return Extent{page.width + 2 * frame.border, page.height + frame.top_band + frame.border};
}

Extent rescaled_outer(Extent outer, const Frame& from, int from_dpi, const Frame& to, int to_dpi) {
  // A DPI of zero would divide by zero, so the size is returned unchanged.
  if (from_dpi <= 0 || to_dpi <= 0) return outer;
  auto rescale = [&](int pixels) {
    const long long scaled = static_cast<long long>(pixels) * to_dpi;
    // Rounds half up. A 393 page going from 96 to 144 gives (56592 + 48) / 96 = 590.
    return static_cast<int>((scaled + from_dpi / 2) / from_dpi);
  };
  // If the outer size is smaller than the frame, the page is clamped to zero before scaling.
  const Extent page{std::max(outer.width - 2 * from.border, 0), std::max(outer.height - from.top_band - from.border, 0)};
  return outer_extent(Extent{rescale(page.width), rescale(page.height)}, to);
}

ResizeEdge frame_edge_at(int x, int y, Extent window, const Frame& frame) {
  return edge_at(x, y, window.width, window.height, EdgeBands{frame.border, frame.top_band, frame.border, frame.border});
}

}  // namespace tamber
