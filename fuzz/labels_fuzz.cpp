// Window labels: the check that runs before any window is made.
#include <cstdint>
#include <optional>

#include "fuzz_check.h"
#include "labels.h"
#include "open_peer.h"
#include "utf8.h"

namespace {

bool is_ascii_label_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

// Code points that are neither letters nor digits although they render as
// nothing or move text around: none of them may pass.
bool is_invisible_or_space(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
         cp == 0xFEFF || cp == 0xFFFD;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamber;
  const std::string_view label = fuzz::as_text(data, size);
  const bool accepted = check_label(label).has_value();

  bool ascii = true;
  bool ascii_ok = true;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] >= 0x80) ascii = false;
    else if (!is_ascii_label_char(data[i])) ascii_ok = false;
  }
  // Pure ASCII has an exact answer.
  if (ascii) FUZZ_CHECK(accepted == (!label.empty() && ascii_ok));
  if (!accepted) {
    FUZZ_CHECK(check_label(label).error().starts_with(label.empty() ? "window label must not be empty"
                                                                    : "window label `"));
    return 0;
  }
  // Accepted: well-formed UTF-8 whose ASCII part is from the set and which
  // holds nothing invisible.
  FUZZ_CHECK(!label.empty() && ascii_ok);
  FUZZ_CHECK(sanitize_utf8(label) == label);
  std::size_t pos = 0;
  while (pos < label.size()) {
    std::optional<char32_t> cp = decode_utf8(label, pos);
    FUZZ_CHECK(cp.has_value());
    FUZZ_CHECK(*cp >= 0x80 || is_ascii_label_char(static_cast<unsigned char>(*cp)));
    FUZZ_CHECK(!is_invisible_or_space(*cp));
    FUZZ_CHECK(!(*cp >= 0x80 && *cp < 0xA0));
  }
  // A friend widget's label is its id behind the prefix, unchanged.
  FUZZ_CHECK(peer_label(label) == std::string("peer-") + std::string(label));
  FUZZ_CHECK(check_label(peer_label(label)).has_value());
  return 0;
}
