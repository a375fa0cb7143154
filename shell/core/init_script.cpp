/*
 * Builds the script a window runs first. Each configured origin form becomes a JSON literal in one
 * OR-ed condition, and the API base and member id are set only inside that condition. Text is
 * sanitized to well-formed UTF-8 before escaping, so every byte copied through belongs to valid
 * characters.
 */
#include "init_script.h"

#include "config.h"
#include "utf8.h"

namespace tamber {

std::string json_string_literal(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::string clean = sanitize_utf8(text);
  std::string out;
  out.reserve(clean.size() + 2);
  out += '"';
  for (char c : clean) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes take the six-character form, with the high nibble then the low
        // nibble read from hex.
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0x0F];
        } else {
          // Non-ASCII bytes pass through unchanged, which is safe because sanitize_utf8 ran first.
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string init_script(std::string_view api_base, std::optional<std::string_view> member_id) {
  std::string condition;
  for (std::string_view form : config::origin_forms) {
    if (!condition.empty()) condition += " || ";
    condition += "location.origin === ";
    condition += json_string_literal(form);
  }
  // Without a member id the page sees the script value null, not a string.
  const std::string peer = member_id ? json_string_literal(*member_id) : "null";
  return "if (" + condition + ") { window.__TAMBER_API__ = " + json_string_literal(api_base) +
         "; window.__TAMBER_PEER__ = " + peer + "; }";
}

}  // namespace tamber
