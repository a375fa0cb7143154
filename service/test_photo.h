#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamber::service::testing {

// A real JPEG of the given size, made by the JPEG library.
std::string jpeg_bytes(int width, int height);
// The same JPEG with its frame header rewritten to declare another size:
// its headers parse, and a reader that believes them allocates for that size.
std::string jpeg_declaring(int width, int height);
// A real JPEG whose base64 is exactly `chars` long, filled out with comments.
std::string jpeg_base64_of_length(std::size_t chars);
std::string base64(std::string_view bytes);

}  // namespace tamber::service::testing
