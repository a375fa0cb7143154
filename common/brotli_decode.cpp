/*
 * Decompresses one complete Brotli stream into a vector, starting from a size guess and doubling
 * the buffer whenever the decoder asks for more room. A truncated stream, bytes left after the
 * stream ends, or any decoder error becomes a failure text. The decoder state is released on every
 * return.
 */
#include "brotli_decode.h"

#include <memory>

#include <brotli/decode.h>

namespace tamber {

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail("brotli: out of memory");

  std::vector<std::uint8_t> out;
  // Text assets compress roughly four to one; start there and grow.
  out.resize(compressed.size() * 4 + 64);
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::size_t written = 0;
  for (;;) {
    std::size_t available_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder advances next_out, so the total written is worked out from what space is left.
    // Pointers are rebuilt from written on each pass, because resizing may move the buffer. For
    // example, 100 input bytes start with 464 bytes of room, then 928.
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return fail("brotli: trailing bytes after the stream");
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return fail("brotli: truncated stream");
      default:
        return fail(std::string("brotli: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

}  // namespace tamber
