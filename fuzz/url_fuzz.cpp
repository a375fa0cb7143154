// The URL reader that decides where a navigation goes and whether a page is
// ours, and the percent-decoder shared with asset paths.
#include <cstdint>

#include "fuzz_check.h"
#include "url.h"

namespace {

bool is_lower_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_plain_host(std::string_view host) {
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return !host.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamber;
  const std::string_view input = fuzz::as_text(data, size);

  // Decoding never adds bytes, leaves text without "%" alone, and undoes a
  // full encoding of any bytes in either letter case.
  const std::string decoded = percent_decode(input);
  FUZZ_CHECK(decoded.size() <= input.size());
  if (input.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == input);
  static constexpr char upper[] = "0123456789ABCDEF";
  static constexpr char lower[] = "0123456789abcdef";
  std::string encoded;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto byte = static_cast<unsigned char>(input[i]);
    const char* digits = i % 2 ? lower : upper;
    encoded += '%';
    encoded += digits[byte >> 4];
    encoded += digits[byte & 0x0F];
  }
  FUZZ_CHECK(percent_decode(encoded) == input);

  Result<UrlOrigin> origin = parse_url_origin(input);
  if (!origin) return 0;
  // Scheme: the input's own, lower-cased.
  FUZZ_CHECK(!origin->scheme.empty() && origin->scheme[0] >= 'a' && origin->scheme[0] <= 'z');
  FUZZ_CHECK(input.size() > origin->scheme.size() && input[origin->scheme.size()] == ':');
  for (std::size_t i = 0; i < origin->scheme.size(); ++i) {
    FUZZ_CHECK(is_lower_scheme_char(origin->scheme[i]));
    const char c = input[i];
    FUZZ_CHECK(origin->scheme[i] == ((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
  }
  // Host: never empty, never with an upper-case ASCII letter.
  FUZZ_CHECK(!origin->host.empty());
  for (char c : origin->host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  // A default port is never kept, so equal origins compare equal.
  if (origin->port) {
    FUZZ_CHECK(!(origin->scheme == "http" && *origin->port == 80));
    FUZZ_CHECK(!(origin->scheme == "https" && *origin->port == 443));
  }
  // Written back in its plain form, the origin reads the same again.
  if (is_plain_host(origin->host)) {
    std::string again = origin->scheme + "://" + origin->host;
    if (origin->port) again += ":" + std::to_string(*origin->port);
    again += "/";
    Result<UrlOrigin> reread = parse_url_origin(again);
    FUZZ_CHECK(reread && *reread == *origin);
  }
  return 0;
}
