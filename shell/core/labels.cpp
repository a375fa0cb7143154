/*
 * Validates window labels by decoding UTF-8 one code point at a time. It allows "-", "/", ":" and
 * "_" plus any code point inside the letter-or-digit ranges. Peer labels are the prefix followed
 * by the raw id.
 */
#include "labels.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "utf8.h"

namespace tamber {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange alnum_ranges[] = {
#include "unicode_alnum.inc"
};

// upper_bound finds the first range starting after cp, and only the range before it can hold cp.
// This needs the ranges sorted by first and not overlapping.
bool is_letter_or_digit(char32_t cp) {
  auto it = std::upper_bound(std::begin(alnum_ranges), std::end(alnum_ranges), cp,
                             [](char32_t value, const CodePointRange& r) { return value < r.first; });
  if (it == std::begin(alnum_ranges)) return false;
  --it;
  return cp <= it->last;
}

bool is_label_char(char32_t cp) {
  return cp == '-' || cp == '/' || cp == ':' || cp == '_' || is_letter_or_digit(cp);
}

}  // namespace

std::string peer_label(std::string_view member_id) {
  std::string label(peer_label_prefix);
  label += member_id;
  return label;
}

Status check_label(std::string_view label) {
  if (label.empty()) return fail("window label must not be empty");
  std::size_t pos = 0;
  while (pos < label.size()) {
    // Any undecodable sequence ends the check as a refusal, the same as a disallowed code point.
    std::optional<char32_t> cp = decode_utf8(label, pos);
    if (!cp || !is_label_char(*cp)) {
      return fail("window label `" + std::string(label) +
                  "` may hold only letters, digits, `-`, `/`, `:` and `_`");
    }
  }
  return ok();
}

}  // namespace tamber
