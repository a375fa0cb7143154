/*
 * Decodes, encodes and repairs UTF-8. sanitize_utf8 walks the text with decode_utf8, keeping each
 * well-formed sequence's own bytes and appending U+FFFD through append_utf8 for each ill-formed
 * part. decode_utf8 advances the shared position on success and failure alike, so the walk always
 * ends.
 */
#include "utf8.h"

namespace tamber {

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  // The bounds of the second byte exclude overlong forms, surrogates and
  // values beyond U+10FFFF in one step (Unicode table 3-7).
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 can only start overlong forms, and F5 upward only values past U+10FFFF, so those
  // leads fail here just as stray continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    // E0 9F BF would spell U+07FF in three bytes, which is an overlong form.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 80 would give U+D800, a surrogate.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++pos;
    return std::nullopt;
  }
  std::size_t i = pos + 1;
  for (std::size_t n = 1; n < length; ++n, ++i) {
    if (i >= text.size()) {
      pos = i;
      return std::nullopt;
    }
    const unsigned char b = byte(i);
    const unsigned char lo = n == 1 ? low : 0x80;
    const unsigned char hi = n == 1 ? high : 0xBF;
    // The failing byte is not consumed, so it starts the next attempt. E0 80 AF gives three
    // replacements, because 80 and AF each then fail as leads.
    if (b < lo || b > hi) {
      pos = i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Copying the input bytes avoids re-encoding a code point already known to be well formed.
    if (decode_utf8(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, replacement_character);
    }
  }
  return out;
}

}  // namespace tamber
