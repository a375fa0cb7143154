#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "result.h"

namespace tamber {

// The only place that talks to the Brotli decoder, so that a cross build can
// point this one file at a decoder of its own.
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace tamber
