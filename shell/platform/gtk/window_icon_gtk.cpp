/*
 * Converts image files into tightly packed 8-bit RGBA rows and back into pixbufs. decode_rgba
 * feeds the bytes through a GdkPixbufLoader, gives images without alpha an opaque channel and
 * copies row by row to drop the decoder's row padding. load_icon finds the embedded /icon.png,
 * decompresses it and decodes it. pixbuf_from_rgba checks that the byte count matches the
 * dimensions and builds a pixbuf over a copy of the pixels.
 */
#include "window_icon_gtk.h"

#include <cstring>

#include "asset_server.h"
#include "asset_table.h"

namespace tamber::gtk {

std::optional<RgbaImage> decode_rgba(std::span<const std::uint8_t> file) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The pixbuf is taken only when both write and close succeed; close is where the loader reports
  // a file that ended early.
  const bool written = gdk_pixbuf_loader_write(loader, file.data(), file.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<RgbaImage> image;
  // Only 8-bit RGB decodes are accepted; any other colour space or depth gives none.
  if (decoded != nullptr && gdk_pixbuf_get_colorspace(decoded) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(decoded) == 8) {
    // Images without alpha come out as RGB; give them an opaque channel so
    // that every image has the one layout.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    if (rgba != nullptr) {
      RgbaImage out;
      out.width = gdk_pixbuf_get_width(rgba);
      out.height = gdk_pixbuf_get_height(rgba);
      const int stride = gdk_pixbuf_get_rowstride(rgba);
      const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
      // A row is width × 4 bytes, while the pixbuf's stride may be longer. Copying row by row
      // keeps only the pixels, so 3 pixels give 12 bytes a row.
      const std::size_t row = static_cast<std::size_t>(out.width) * 4;
      out.pixels.resize(row * static_cast<std::size_t>(out.height));
      for (int y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + row * y, pixels + static_cast<std::size_t>(stride) * y, row);
      image = std::move(out);
      g_object_unref(rgba);
    }
  }
  // The decoded pixbuf belongs to the loader and goes with it; `rgba` was released on its own
  // above.
  g_object_unref(loader);
  return image;
}

std::optional<RgbaImage> load_icon(const AssetTable& assets) {
  const AssetEntry* entry = assets.find("/icon.png");
  if (entry == nullptr) return std::nullopt;
  auto bytes = decompress_entry(*entry);
  if (!bytes) return std::nullopt;
  // None when the file is missing, fails to decompress or is not an image.
  return decode_rgba(*bytes);
}

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
  // For example, a 2×2 image needs exactly 16 bytes; a different count is refused.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  // The bytes object holds a copy of the pixels, so the pixbuf does not depend on `image` living
  // on.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace tamber::gtk
