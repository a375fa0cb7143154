#pragma once

#include <optional>
#include <string_view>

namespace tamber::service {

struct JpegSize {
  int width = 0;
  int height = 0;
};

// The picture size a JPEG's headers declare, or nullopt when they do not
// parse as a JPEG. Only the headers are read; nothing is decoded.
std::optional<JpegSize> jpeg_size(std::string_view bytes);

}  // namespace tamber::service
