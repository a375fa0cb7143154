/*
 * Checks RGBA decoding against PNGs encoded at run time. Opaque RGB rows come out without padding
 * and with alpha 255, and an alpha channel survives both decoding and the way back into a pixbuf.
 * Non-images and pixel buffers of the wrong size are refused, and the embedded icon decodes at 256
 * by 256.
 */
#include "window_icon_gtk.h"

#include <vector>

#include <gtest/gtest.h>

#include "asset_table.h"

namespace tamber::gtk {
namespace {

// A PNG encoded on the spot, so the fixture states its own pixels.
std::vector<std::uint8_t> png_of(int width, int height, bool alpha, const guint8 rgba[4]) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  const int channels = alpha ? 4 : 3;
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Every pixel gets the same colour, addressed through the rowstride; without alpha only the
  // first three values are used.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        pixels[y * gdk_pixbuf_get_rowstride(pixbuf) + x * channels + c] = rgba[c];
  gchar* buffer = nullptr;
  gsize size = 0;
  // Encodes with gdk-pixbuf itself, so the decoder sees an ordinary PNG.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

TEST(WindowIcon, DecodesTightRowsWhateverTheDecoderStride) {
  // 3 pixels of RGB make 9-byte rows, which the decoder pads; the result must not.
  const guint8 colour[4] = {10, 20, 30, 0};
  // 3 × 2 pixels at 4 bytes each must give exactly 24 bytes.
  auto image = decode_rgba(png_of(3, 2, false, colour));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(image->height, 2);
  ASSERT_EQ(image->pixels.size(), 3u * 2u * 4u);
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    EXPECT_EQ(image->pixels[i], 10);
    EXPECT_EQ(image->pixels[i + 1], 20);
    EXPECT_EQ(image->pixels[i + 2], 30);
    EXPECT_EQ(image->pixels[i + 3], 255) << "no alpha in the file means opaque";
  }
}

TEST(WindowIcon, KeepsAlpha) {
  const guint8 colour[4] = {200, 100, 50, 77};
  auto image = decode_rgba(png_of(2, 2, true, colour));
  ASSERT_TRUE(image.has_value());
  // Byte 3 is the first pixel's alpha.
  EXPECT_EQ(image->pixels[3], 77);
  GdkPixbuf* pixbuf = pixbuf_from_rgba(*image);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  // Byte 0 is the first pixel's red, carried over from the RgbaImage.
  EXPECT_EQ(gdk_pixbuf_read_pixels(pixbuf)[0], 200);
  g_object_unref(pixbuf);
}

TEST(WindowIcon, RefusesWhatIsNotAnImage) {
  // Starts like a PNG file but is cut short.
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(decode_rgba(junk).has_value());
  // An empty span gives the loader no data at all.
  EXPECT_FALSE(decode_rgba({}).has_value());
  // A 2×2 image needs 16 bytes, and 15 are given.
  EXPECT_EQ(pixbuf_from_rgba(RgbaImage{2, 2, std::vector<std::uint8_t>(15)}), nullptr);
}

TEST(WindowIcon, EmbeddedIconIsTheLargeOne) {
  auto icon = load_icon(embedded_assets());
  ASSERT_TRUE(icon.has_value());
  // The embedded table must hold the 256 by 256 icon.
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->height, 256);
}

}  // namespace
}  // namespace tamber::gtk
