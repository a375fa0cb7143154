#include "service/validation.h"

#include <array>
#include <cstdint>
#include <vector>

#include "service/jpeg_header.h"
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

// Marks that reorder the text around them: a name holding one could show
// another member's name reversed or run on into what follows it.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Characters that draw nothing: a label made only of them (and of spaces)
// looks empty. Format characters, fillers, variation selectors and
// other default-ignorable code points.
bool draws_nothing(char32_t c) {
  return is_space(c) || c == 0x00AD || c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x2800 || c == 0x3164 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFFB) ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Names and titles: one line of visible text, shown in the order typed.
Status check_label(std::string_view value, std::size_t max_chars, const char* code) {
  auto cps = decode_utf8(value);
  if (!cps || cps->empty() || cps->size() > max_chars) return fail(code);
  bool visible = false;
  for (char32_t c : *cps) {
    if (is_control(c) || is_bidi_control(c)) return fail(code);
    // Line and paragraph separators break the line; tag characters hide
    // text that some systems show and others do not.
    if (c == 0x2028 || c == 0x2029 || (c >= 0xE0000 && c <= 0xE007F)) return fail(code);
    if (!draws_nothing(c)) visible = true;
  }
  if (!visible) return fail(code);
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

namespace {

bool side_fits(const std::optional<JpegSize>& size) {
  return size && size->width >= 1 && size->height >= 1 && size->width <= kMaxPhotoSide &&
         size->height <= kMaxPhotoSide;
}

}  // namespace

bool photo_shown(const std::string& photo) {
  // Every stored photo was whole base64 when it was saved, so a prefix whose
  // headers parse settles it; anything else falls back to the whole check.
  constexpr std::size_t kPrefix = 8192;  // base64 characters, a multiple of four
  if (photo.size() > kPrefix && photo.size() <= kMaxPhotoChars) {
    auto head = decode_base64(std::string_view(photo).substr(0, kPrefix));
    if (head && head->starts_with("\xFF\xD8\xFF") && side_fits(jpeg_size(*head))) return true;
  }
  return check_photo(photo).has_value();
}

Status check_photo(const std::optional<std::string>& photo) {
  if (!photo) return ok();
  if (photo->size() > kMaxPhotoChars) return fail("invalid_photo");
  auto bytes = decode_base64(*photo);
  if (!bytes || !bytes->starts_with("\xFF\xD8\xFF")) return fail("invalid_photo");
  // Every member's page decodes every photo: a header declaring a huge
  // picture would cost them all the memory to draw it.
  if (!side_fits(jpeg_size(*bytes))) return fail("invalid_photo");
  return ok();
}

}  // namespace tamber::service
