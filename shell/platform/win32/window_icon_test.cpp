/*
 * Checks load_window_icon against the program's own icon resource. The size follows each axis's
 * metric and falls back to 32 when a metric is not positive, and the pixels come out in RGBA with
 * a clear corner and an opaque, dark middle.
 */
#include "window_icon.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace tamber::win32 {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

Pixel at(const RgbaImage& image, int x, int y) {
  // Rows are width * 4 bytes; for example, x 1, y 2 in a 32-wide image starts at byte (2 * 32 + 1)
  // * 4 = 260.
  const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

void expect_drawing(const RgbaImage& image, int side) {
  ASSERT_EQ(image.width, side);
  ASSERT_EQ(image.height, side);
  ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(side) * side * 4);
  // Clear corner, dark opaque middle: the mark of the icon file, in RGBA order.
  EXPECT_EQ(at(image, 0, 0)[3], 0);
  const Pixel middle = at(image, side / 2, side / 2);
  EXPECT_EQ(middle[3], 255);
  EXPECT_LT(middle[1], 0x90);
}

TEST(WindowIcon, LoadsAtTheSizeTheSystemReports) {
  const int side = GetSystemMetrics(SM_CXICON);
  ASSERT_GT(side, 0);
  const auto icon = load_window_icon();
  ASSERT_TRUE(icon);
  expect_drawing(*icon, side);
}

TEST(WindowIcon, SizeThatIsNotPositiveBecomes32) {
  // Unary + turns each captureless lambda into a function pointer, so both share the MetricReader
  // type.
  for (MetricReader reader : {+[](int) { return 0; }, +[](int) { return -5; }}) {
    const auto icon = load_window_icon(reader);
    ASSERT_TRUE(icon);
    expect_drawing(*icon, 32);
  }
}

TEST(WindowIcon, EachAxisFollowsItsOwnMetric) {
  // Width comes from SM_CXICON's 48 and height from the 0 fallback, so the two axes differ.
  const auto icon = load_window_icon([](int index) { return index == SM_CXICON ? 48 : 0; });
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 48);
  EXPECT_EQ(icon->height, 32);
}

TEST(WindowIcon, LargestImageKeepsItsExactColoursInRgbaOrder) {
  const auto icon = load_window_icon([](int) { return 256; });
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->width, 256);
  // Exact values at two points, and a clear pixel just left of the second.
  EXPECT_EQ(at(*icon, 128, 128), (Pixel{0x26, 0x34, 0x1D, 0xFF}));
  EXPECT_EQ(at(*icon, 7, 128), (Pixel{0xDD, 0xF8, 0x8B, 0xFF}));
  EXPECT_EQ(at(*icon, 6, 128)[3], 0);
}

}  // namespace
}  // namespace tamber::win32
