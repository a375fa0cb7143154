/*
 * Loads the application icon resource at the system's icon size and turns its colour bitmap into
 * straight-alpha RGBA rows. IconParts and ScreenDc release the icon, its bitmaps and the screen DC
 * on every return path. read_bits fetches a bitmap as top-down 32-bit BGRA; load_window_icon swaps
 * the channels to RGBA and takes alpha from the colour bitmap or, when all of its alpha bytes are
 * zero, from the mask.
 */
#include "window_icon.h"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace tamber::win32 {
namespace {

int icon_side(MetricReader read_metric, int index) {
  const int value = read_metric(index);
  // A metric of 0 or -5, for example, gives 32.
  return value > 0 ? value : 32;
}

// Releases what GetIconInfo and LoadImage hand out, whichever way we leave.
struct IconParts {
  HICON icon = nullptr;
  ICONINFO info{};
  ~IconParts() {
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    if (icon != nullptr) DestroyIcon(icon);
  }
};

struct ScreenDc {
  HDC dc = GetDC(nullptr);
  ~ScreenDc() {
    if (dc != nullptr) ReleaseDC(nullptr, dc);
  }
};

// Top-down 32-bit BGRA rows of a bitmap, or empty on failure.
std::vector<std::uint8_t> read_bits(HDC dc, HBITMAP bitmap, int width, int height) {
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  format.bmiHeader.biWidth = width;
  // A negative height asks GetDIBits for top-down rows, the first row first.
  format.bmiHeader.biHeight = -height;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(width) * height * 4);
  // Success only when all `height` scan lines were copied; a partial read counts as failure.
  if (GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), bits.data(), &format, DIB_RGB_COLORS) !=
      height) {
    return {};
  }
  return bits;
}

}  // namespace

std::optional<RgbaImage> load_window_icon(MetricReader read_metric) {
  // A captureless lambda converts to the plain function pointer MetricReader.
  if (read_metric == nullptr) read_metric = [](int index) { return GetSystemMetrics(index); };
  const int width = icon_side(read_metric, SM_CXICON);
  const int height = icon_side(read_metric, SM_CYICON);

  IconParts parts;
  parts.icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr),
                                             MAKEINTRESOURCEW(app_icon_resource), IMAGE_ICON,
                                             width, height, LR_DEFAULTCOLOR));
  if (parts.icon == nullptr || !GetIconInfo(parts.icon, &parts.info)) return std::nullopt;
  if (parts.info.hbmColor == nullptr) return std::nullopt;  // monochrome icons carry no colour

  BITMAP shape{};
  if (GetObjectW(parts.info.hbmColor, sizeof shape, &shape) == 0) return std::nullopt;
  // The image takes the bitmap's own size, and read_bits must be given that same size.
  const int w = shape.bmWidth;
  const int h = shape.bmHeight;
  if (w <= 0 || h <= 0) return std::nullopt;

  ScreenDc screen;
  if (screen.dc == nullptr) return std::nullopt;
  std::vector<std::uint8_t> colour = read_bits(screen.dc, parts.info.hbmColor, w, h);
  if (colour.empty()) return std::nullopt;

  bool has_alpha = false;
  // A single nonzero alpha byte is enough to trust the alpha channel; only an all-zero channel
  // falls back to the mask.
  for (std::size_t i = 3; i < colour.size(); i += 4) has_alpha = has_alpha || colour[i] != 0;
  std::vector<std::uint8_t> mask;
  if (!has_alpha) {
    // An icon without an alpha channel keeps its transparency in the mask.
    mask = read_bits(screen.dc, parts.info.hbmMask, w, h);
    if (mask.empty()) return std::nullopt;
  }

  RgbaImage image;
  image.width = w;
  image.height = h;
  image.pixels.resize(colour.size());
  for (std::size_t i = 0; i < colour.size(); i += 4) {
    // BGRA to RGBA: bytes 0 and 2 swap places, green stays where it is.
    image.pixels[i] = colour[i + 2];
    image.pixels[i + 1] = colour[i + 1];
    image.pixels[i + 2] = colour[i];
    // A set mask bit (read back as white) marks a transparent pixel.
    image.pixels[i + 3] = has_alpha ? colour[i + 3] : (mask[i] != 0 ? 0 : 255);
  }
  return image;
}

}  // namespace tamber::win32
