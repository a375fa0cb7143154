/*
 * Builds JPEG test inputs. jpeg_bytes encodes a patterned RGB image with libjpeg-turbo.
 * jpeg_declaring and jpeg_base64_of_length both start from a 16x16 image: the first rewrites the
 * sizes in its frame header, and the second pads it with comment segments until its base64 has a
 * chosen length.
 */
#include "service/test_photo.h"

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <stdexcept>
#include <vector>

namespace tamber::service::testing {

std::string jpeg_bytes(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 0x80);
  // Each byte is i * 7 cut to eight bits, which gives a pattern rather than one flat colour.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  tjhandle writer = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means rows are packed at width * 3 bytes.
  int rc = tjCompress2(writer, pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 77, 0);
  std::string jpeg = rc == 0 ? std::string(reinterpret_cast<char*>(out), size) : std::string();
  tjFree(out);
  tjDestroy(writer);
  if (jpeg.empty()) throw std::runtime_error("cannot make a JPEG");
  return jpeg;
}

std::string jpeg_declaring(int width, int height) {
  std::string jpeg = jpeg_bytes(16, 16);
  auto sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) throw std::runtime_error("no frame header");
  // After the marker come a 2-byte length and a 1-byte precision, so height sits at offsets 5-6
  // and width at 7-8, big-endian.
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

std::string jpeg_base64_of_length(std::size_t chars) {
  std::string jpeg = jpeg_bytes(16, 16);
  // want is a multiple of 3, so its base64 has no padding and is exactly chars long: 400 chars
  // want 300 bytes.
  const std::size_t want = chars / 4 * 3;
  if (chars % 4 != 0 || want < jpeg.size() + 4) throw std::runtime_error("no such length");
  std::size_t fill = want - jpeg.size();
  std::string comments;
  while (fill > 0) {
    // A segment is its marker, a length counting itself, and at most 65533 bytes.
    std::size_t take = std::min<std::size_t>(fill, 65537);
    // A remainder of 1 to 3 bytes could not hold a 4-byte segment, so this segment shrinks by 4:
    // fill 65539 gives take 65533 and leaves 6.
    if (fill - take != 0 && fill - take < 4) take -= 4;
    const std::size_t length = take - 2;
    comments += "\xFF\xFE";
    comments += static_cast<char>(length >> 8);
    comments += static_cast<char>(length & 0xFF);
    comments += std::string(take - 4, 'c');
    fill -= take;
  }
  // The comments go in after the 2-byte start-of-image marker.
  jpeg.insert(2, comments);
  return base64(jpeg);
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 chars for each started 3 bytes plus a NUL, and the resize drops the
  // NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tamber::service::testing
