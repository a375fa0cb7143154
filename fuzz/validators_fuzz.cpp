// The service's field and photo checks, each against a second reading of
// the same rule: the core's UTF-8 decoder and a plain base64 decoder.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "service/secrets.h"
#include "service/validation.h"
#include "utf8.h"

namespace {

using namespace tamber;

// Code points of well-formed UTF-8, or none.
std::optional<std::u32string> code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = decode_utf8(text, pos);
    if (!cp) return std::nullopt;
    out += *cp;
  }
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Never in a name or title: bidi controls, line and paragraph separators,
// tag characters.
bool is_refused_in_label(char32_t c) {
  return is_control(c) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || (c >= 0xE0000 && c <= 0xE007F);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet, padded, canonical (no stray bits before the padding).
std::optional<std::string> plain_base64(std::string_view text) {
  if (text.empty() || text.size() % 4) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  unsigned buffer = 0;
  int held = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((buffer >> held) & 0xFF);
    }
  }
  if (buffer & ((1u << held) - 1)) return std::nullopt;
  return out;
}

void check_line(std::string_view value, std::size_t max, Status (*check)(std::string_view), const char* code) {
  const Status result = check(value);
  if (!result) FUZZ_CHECK(result.error() == code);
  const auto cps = code_points(value);
  if (result) {
    FUZZ_CHECK(cps && !cps->empty() && cps->size() <= max);
    bool visible = false;
    for (char32_t c : *cps) {
      FUZZ_CHECK(!is_refused_in_label(c));
      if (c != ' ' && c != 0xA0 && c != 0x3000 && c != 0xFEFF && !(c >= 0x2000 && c <= 0x200B)) visible = true;
    }
    FUZZ_CHECK(visible);
  }
  // With one ASCII letter or digit in it the text is visible, and the
  // answer follows from length, encoding and the characters refused alone.
  bool has_alnum = false;
  for (char c : value) has_alnum |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (has_alnum) {
    bool want = cps && cps->size() <= max;
    if (want) {
      for (char32_t c : *cps) want = want && !is_refused_in_label(c);
    }
    FUZZ_CHECK(result.has_value() == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamber::service;
  if (size < 1) return 0;
  const std::string_view value = tamber::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: check_line(value, kMaxNameChars, check_name, "invalid_name"); break;
    case 1: check_line(value, kMaxTitleChars, check_title, "invalid_title"); break;
    case 2: {
      const Status result = check_text(value);
      const auto cps = code_points(value);
      bool want = cps && cps->size() <= kMaxTextChars;
      if (want) {
        for (char32_t c : *cps) want = want && (!is_control(c) || c == '\n' || c == '\r');
      }
      FUZZ_CHECK(result.has_value() == want);
      if (!result) FUZZ_CHECK(result.error() == "invalid_text");
      break;
    }
    case 3: {
      const bool want = value == "here" || value == "busy" || value == "away" || value == "rest";
      FUZZ_CHECK(check_status(value).has_value() == want);
      break;
    }
    case 4: {
      // Photos: a JPEG (FF D8 FF ...) in canonical base64, within the size
      // cap, whose headers the JPEG library reads (which only it can say).
      const Status result = check_photo(std::string(value));
      const auto bytes = plain_base64(value);
      const bool possible = value.size() <= kMaxPhotoChars && bytes && bytes->size() >= 3 &&
                            bytes->starts_with("\xFF\xD8\xFF");
      if (result) FUZZ_CHECK(possible);
      // Every photo taken is shown (what was stored is not checked again
      // for whole base64).
      if (result) FUZZ_CHECK(photo_shown(std::string(value)));
      if (!result) FUZZ_CHECK(result.error() == "invalid_photo");
      FUZZ_CHECK(tamber::service::decode_base64(value) == bytes);
      FUZZ_CHECK(check_photo(std::nullopt).has_value());
      break;
    }
    case 5: {
      bool want = value.size() == 32;
      for (char c : value) {
        want = want && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_');
      }
      FUZZ_CHECK(is_invite_code(value) == want);
      break;
    }
  }
  return 0;
}
