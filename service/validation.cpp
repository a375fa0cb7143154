#include "service/validation.h"

#include <array>
#include <cstdint>
#include <vector>

#include "service/secrets.h"

namespace tamber::service {
namespace {

// Strict UTF-8 decoding: overlong forms, surrogates and values past U+10FFFF
// are refused, so a length in code points means what the user typed.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::array<char32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Names and titles: one line of visible text.
Status check_label(std::string_view value, std::size_t max_chars, const char* code) {
  auto cps = decode_utf8(value);
  if (!cps || cps->empty() || cps->size() > max_chars) return fail(code);
  bool blank = true;
  for (char32_t c : *cps) {
    if (is_control(c)) return fail(code);
    if (!is_space(c)) blank = false;
  }
  if (blank) return fail(code);
  return ok();
}

}  // namespace

Status check_name(std::string_view name) {
  return check_label(name, kMaxNameChars, "invalid_name");
}

Status check_title(std::string_view title) {
  return check_label(title, kMaxTitleChars, "invalid_title");
}

Status check_text(std::string_view text) {
  auto cps = decode_utf8(text);
  if (!cps || cps->size() > kMaxTextChars) return fail("invalid_text");
  for (char32_t c : *cps) {
    if (is_control(c) && c != '\n' && c != '\r') return fail("invalid_text");
  }
  return ok();
}

Status check_status(std::string_view status) {
  if (status == "here" || status == "busy" || status == "away" || status == "rest") {
    return ok();
  }
  return fail("invalid_status");
}

Status check_photo(const std::optional<std::string>& photo) {
  if (!photo) return ok();
  if (photo->size() > kMaxPhotoChars) return fail("invalid_photo");
  auto bytes = decode_base64(*photo);
  if (!bytes || bytes->size() < 3 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
      static_cast<unsigned char>((*bytes)[1]) != 0xD8 ||
      static_cast<unsigned char>((*bytes)[2]) != 0xFF) {
    return fail("invalid_photo");
  }
  return ok();
}

}  // namespace tamber::service
