#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app_context.h"

namespace tamber {
struct AssetTable;
}

namespace tamber::gtk {

// Decodes an image file into straight RGBA rows; none when it is not one.
std::optional<RgbaImage> decode_rgba(std::span<const std::uint8_t> file);

// The page's icon from the embedded files, decoded.
std::optional<RgbaImage> load_icon(const AssetTable& assets);

// A pixbuf holding its own copy of the pixels; nullptr for an empty image.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);

}  // namespace tamber::gtk
