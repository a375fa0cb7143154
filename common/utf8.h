#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamber {

inline constexpr char32_t replacement_character = 0xFFFD;

// Decodes one code point at `pos` and moves `pos` past it. An ill-formed
// sequence (overlong, surrogate, beyond U+10FFFF, truncated) gives none and
// moves `pos` past its maximal invalid prefix, at least one byte, as the
// WHATWG decoder does when it substitutes U+FFFD.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace tamber
