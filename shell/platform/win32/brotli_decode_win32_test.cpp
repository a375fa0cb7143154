// The core's decoder linked against the Brotli built for Windows from
// Debian's source: the same stream must decode to the same bytes here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brotli_decode.h"

namespace tamber {
namespace {

// Made on the build machine with Debian's libbrotlienc (quality 11) from
// the text below.
const std::vector<std::uint8_t> stream = {
    0x1b, 0x44, 0x00, 0xf8, 0x1d, 0xa9, 0x53, 0x1f, 0x5a, 0x5e, 0x42, 0xeb, 0x44,
    0x7b, 0x8c, 0x9d, 0x35, 0x8d, 0xab, 0xa4, 0x84, 0x54, 0x60, 0x01, 0x84, 0x0d,
    0x38, 0xd4, 0x00, 0x38, 0x8c, 0x79, 0xf6, 0x5b, 0x00, 0x25, 0x0e, 0xfa, 0x09,
    0x80, 0xff, 0xb9, 0x10, 0x9a, 0x62, 0x21, 0xe9, 0x14, 0xfe, 0x37, 0x01};
const std::string text = "Перемигалка: the same line, the same line, the same line.\n";

TEST(BrotliOnWindows, DecodesAStreamMadeByTheBuildMachine) {
  const auto decoded = brotli_decompress(stream);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
}

TEST(BrotliOnWindows, TruncatedStreamIsAnError) {
  const std::vector<std::uint8_t> cut(stream.begin(), stream.end() - 5);
  const auto decoded = brotli_decompress(cut);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "brotli: truncated stream");
}

}  // namespace
}  // namespace tamber
