#include "frame_geometry.h"

#include <gtest/gtest.h>

namespace tamber {
namespace {

// Windows' resize border (sizing frame and padding) at 100, 150 and 200 %.
struct Scale {
  int dpi;
  int border;
};
constexpr Scale scales[] = {{96, 8}, {144, 12}, {192, 16}};

TEST(FrameGeometry, DeviceIndependentSizesScaleToTheNearestDevicePixel) {
  const struct {
    int dips, dpi, device;
  } cases[] = {
      {392, 96, 392}, {392, 144, 588}, {392, 192, 784}, {560, 144, 840}, {560, 192, 1120}, {312, 144, 468},
      {202, 144, 303}, {5, 120, 6},    {5, 144, 8},     {1, 144, 2},     {3, 144, 5},      {0, 144, 0},
      {-3, 144, -5},   {392, 120, 490}, {202, 120, 253},
  };
  for (const auto& c : cases) EXPECT_EQ(to_device(c.dips, c.dpi), c.device) << c.dips << " at " << c.dpi;
}

// The page keeps its size in device-independent pixels at every scale; the
// client area adds the top band above it; the window adds the border
// left, right and below, and nothing above.
TEST(FrameGeometry, AtEveryScaleThePageHasItsInnerSizeAndTheClientAreaReachesTheTop) {
  const struct {
    Extent dips;
  } kinds[] = {{{392, 560}}, {{312, 202}}};
  for (const Scale& s : scales) {
    const Frame frame = resizable_frame(s.border, s.dpi);
    EXPECT_EQ(frame.top_band, to_device(resize_band, s.dpi));
    for (const auto& kind : kinds) {
      const Extent page = to_device(kind.dips, s.dpi);
      const Extent outer = outer_extent(page, frame);
      const Box window{300, 200, 300 + outer.width, 200 + outer.height};
      const Box client = client_box(window, frame, false, Box{0, 0, 1920, 1040});
      EXPECT_EQ(client.top, window.top) << "no frame above the page at " << s.dpi;
      EXPECT_EQ(client.left - window.left, s.border);
      EXPECT_EQ(window.right - client.right, s.border);
      EXPECT_EQ(window.bottom - client.bottom, s.border);
      const Box placed = page_box(Extent{client.width(), client.height()}, frame, false);
      EXPECT_EQ(placed, (Box{0, frame.top_band, page.width, frame.top_band + page.height})) << s.dpi;
      EXPECT_EQ(page.width * base_dpi, kind.dips.width * s.dpi) << "exact at these scales";
    }
  }
  // The figures a user measures on screen.
  const Frame at150 = resizable_frame(12, 144);
  EXPECT_EQ(outer_extent(to_device(Extent{392, 560}, 144), at150), (Extent{612, 860}));
  const Frame at200 = resizable_frame(16, 192);
  EXPECT_EQ(outer_extent(to_device(Extent{392, 560}, 192), at200), (Extent{816, 1146}));
}

TEST(FrameGeometry, MaximisedTheClientAreaIsTheWorkAreaAndThePageFillsIt) {
  const Box work{0, 0, 1920, 1040};        // a taskbar below
  const Box second{1920, 0, 3840, 2160};  // a monitor to the right, no taskbar
  for (const Scale& s : scales) {
    const Frame frame = resizable_frame(s.border, s.dpi);
    // Windows hangs the frame over every edge of the work area.
    const Box hung{work.left - s.border, work.top - s.border, work.right + s.border, work.bottom + s.border};
    EXPECT_EQ(client_box(hung, frame, true, work), work) << s.dpi;
    const Box hung2{second.left - s.border, -s.border, second.right + s.border, second.bottom + s.border};
    EXPECT_EQ(client_box(hung2, frame, true, second), second) << s.dpi;
    // A frame the system made thicker or thinner than ours leaves no part
    // of the page off screen and no gap either.
    const Box thicker{-s.border - 3, -s.border - 3, 1920 + s.border + 3, 1040 + s.border + 3};
    EXPECT_EQ(client_box(thicker, frame, true, work), work);
    const Box thinner{-1, -1, 1921, 1041};
    EXPECT_EQ(client_box(thinner, frame, true, work), work);
    // No work area known: the frame comes off every side.
    EXPECT_EQ(client_box(hung, frame, true, std::nullopt), work);
    // And the page starts at the top: there are no edges to drag.
    EXPECT_EQ(page_box(Extent{1920, 1040}, frame, true), (Box{0, 0, 1920, 1040}));
  }
}

TEST(FrameGeometry, AWindowMovedToAnotherScaleKeepsItsPageSizeInDeviceIndependentPixels) {
  const Frame at100 = resizable_frame(8, 96);
  const Frame at150 = resizable_frame(12, 144);
  const Frame at200 = resizable_frame(16, 192);
  const Extent main100 = outer_extent(Extent{392, 560}, at100);
  EXPECT_EQ(rescaled_outer(main100, at100, 96, at150, 144), outer_extent(Extent{588, 840}, at150));
  EXPECT_EQ(rescaled_outer(main100, at100, 96, at200, 192), outer_extent(Extent{784, 1120}, at200));
  // There and back again: the same window.
  const Extent main150 = rescaled_outer(main100, at100, 96, at150, 144);
  EXPECT_EQ(rescaled_outer(main150, at150, 144, at100, 96), main100);
  // A page resized by the user to an odd size is rounded, not truncated.
  EXPECT_EQ(rescaled_outer(outer_extent(Extent{393, 561}, at100), at100, 96, at150, 144),
            outer_extent(Extent{590, 842}, at150));
  EXPECT_EQ(rescaled_outer(main100, at100, 0, at150, 144), main100) << "no DPI, no change";
}

// Hit tests along each edge of the main window at each scale, with the
// band and border as a user meets them: a few pixels in from each edge.
TEST(FrameGeometry, EveryEdgeAndCornerResizesAndThePageKeepsEveryOtherPoint) {
  for (const Scale& s : scales) {
    const Frame f = resizable_frame(s.border, s.dpi);
    const Extent w = outer_extent(to_device(Extent{392, 560}, s.dpi), f);
    const int b = f.border;
    const int t = f.top_band;
    const struct {
      int x, y;
      ResizeEdge edge;
    } cases[] = {
        // The top band, inside the client area, along the whole top.
        {w.width / 2, 0, ResizeEdge::top},
        {w.width / 2, t - 1, ResizeEdge::top},
        {w.width / 2, t, ResizeEdge::none},  // the page's first row
        // The border outside the client area, left, right and below.
        {0, w.height / 2, ResizeEdge::left},
        {b - 1, w.height / 2, ResizeEdge::left},
        {b, w.height / 2, ResizeEdge::none},
        {w.width - 1, w.height / 2, ResizeEdge::right},
        {w.width - b, w.height / 2, ResizeEdge::right},
        {w.width - b - 1, w.height / 2, ResizeEdge::none},
        {w.width / 2, w.height - 1, ResizeEdge::bottom},
        {w.width / 2, w.height - b, ResizeEdge::bottom},
        {w.width / 2, w.height - b - 1, ResizeEdge::none},
        // Corners reach twice the band of the edge they lie along.
        {0, 0, ResizeEdge::top_left},
        {2 * b - 1, 0, ResizeEdge::top_left},
        {2 * b, 0, ResizeEdge::top},
        {0, 2 * t - 1, ResizeEdge::top_left},
        {0, 2 * t, ResizeEdge::left},
        {w.width - 1, 0, ResizeEdge::top_right},
        {w.width - 2 * b, t - 1, ResizeEdge::top_right},
        {w.width - 2 * b - 1, t - 1, ResizeEdge::top},
        {0, w.height - 1, ResizeEdge::bottom_left},
        {2 * b - 1, w.height - 1, ResizeEdge::bottom_left},
        {0, w.height - 2 * b, ResizeEdge::bottom_left},
        {0, w.height - 2 * b - 1, ResizeEdge::left},
        {w.width - 1, w.height - 1, ResizeEdge::bottom_right},
        // Inside: the page's.
        {b, t, ResizeEdge::none},
        {w.width - b - 1, w.height - b - 1, ResizeEdge::none},
        {w.width / 2, w.height / 2, ResizeEdge::none},
        // Outside the window: nothing.
        {-1, 0, ResizeEdge::none},
        {0, w.height, ResizeEdge::none},
    };
    for (const auto& c : cases)
      EXPECT_EQ(frame_edge_at(c.x, c.y, w, f), c.edge) << c.x << "," << c.y << " at " << s.dpi << " dpi";
  }
  // A window without edges (maximised, or not resizable) is all page.
  EXPECT_EQ(frame_edge_at(0, 0, Extent{392, 560}, Frame{}), ResizeEdge::none);
}

}  // namespace
}  // namespace tamber
