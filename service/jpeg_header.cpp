/*
 * Asks TurboJPEG to parse only a JPEG's headers and returns their declared width and height, or
 * nullopt for empty bytes, a failed handle or headers that do not parse.
 */
#include "service/jpeg_header.h"

#include <turbojpeg.h>

#include <memory>

namespace tamber::service {

std::optional<JpegSize> jpeg_size(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // The handle is owned with tjDestroy as deleter, so it is freed on every return below.
  std::unique_ptr<void, decltype(&tjDestroy)> reader(tjInitDecompress(), &tjDestroy);
  if (!reader) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(reader.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return std::nullopt;
  }
  return JpegSize{width, height};
}

}  // namespace tamber::service
