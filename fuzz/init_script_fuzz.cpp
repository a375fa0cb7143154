// The window's initialisation script: any bytes in, a script out whose
// values are single well-formed string literals holding exactly those bytes
// (ill-formed UTF-8 replaced), so nothing given can add script of its own.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"
#include "fuzz_check.h"
#include "init_script.h"
#include "utf8.h"

namespace {

// Reads one double-quoted literal at the front of `rest` the way a script
// engine does and moves past it. A raw line break or control character
// inside would end or break the literal, so it is a failure here.
std::string read_literal(std::string_view& rest) {
  FUZZ_CHECK(!rest.empty() && rest.front() == '"');
  std::size_t i = 1;
  for (;;) {
    FUZZ_CHECK(i < rest.size());
    const auto c = static_cast<unsigned char>(rest[i]);
    FUZZ_CHECK(c >= 0x20);
    if (c == '"') break;
    i += c == '\\' ? 2 : 1;
  }
  std::string literal(rest.substr(0, i + 1));
  rest.remove_prefix(i + 1);
  return literal;
}

std::string value_of(const std::string& literal) {
  const nlohmann::json parsed = nlohmann::json::parse(literal, nullptr, false);
  FUZZ_CHECK(parsed.is_string());
  return parsed.get<std::string>();
}

void expect(std::string_view& rest, std::string_view text) {
  FUZZ_CHECK(rest.starts_with(text));
  rest.remove_prefix(text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamber;
  if (size < 1) return 0;
  const auto parts = fuzz::fields(fuzz::as_text(data + 1, size - 1), 2);
  const std::string_view api_base = parts[0];
  const std::optional<std::string_view> member =
      data[0] & 1 ? std::optional<std::string_view>(parts[1]) : std::nullopt;

  const std::string script = init_script(api_base, member);
  FUZZ_CHECK(sanitize_utf8(script) == script);

  std::string_view rest = script;
  expect(rest, "if (");
  for (std::size_t i = 0; i < config::origin_forms.size(); ++i) {
    if (i > 0) expect(rest, " || ");
    expect(rest, "location.origin === ");
    FUZZ_CHECK(value_of(read_literal(rest)) == config::origin_forms[i]);
  }
  expect(rest, ") { window.__TAMBER_API__ = ");
  FUZZ_CHECK(value_of(read_literal(rest)) == sanitize_utf8(api_base));
  expect(rest, "; window.__TAMBER_PEER__ = ");
  if (member) {
    FUZZ_CHECK(value_of(read_literal(rest)) == sanitize_utf8(*member));
  } else {
    expect(rest, "null");
  }
  expect(rest, "; }");
  FUZZ_CHECK(rest.empty());

  // The literal writer on its own: same text back, escapes only where needed.
  const std::string literal = json_string_literal(api_base);
  std::string_view view = literal;
  FUZZ_CHECK(value_of(read_literal(view)) == sanitize_utf8(api_base));
  FUZZ_CHECK(view.empty());
  return 0;
}
