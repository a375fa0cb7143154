/*
 * Compares json_string_literal's output against a table of inputs and exact expected literals. It
 * also checks init_script's whole output for the main window, for a widget, and for a member id
 * built to escape its literal. Every table row is parsed back with nlohmann::json, so each literal
 * must be a JSON string as well as match byte for byte.
 */
#include "init_script.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamber {
namespace {

// Each row holds a test name (used as the case's suffix), the input text, and the exact literal
// expected.
struct LiteralCase {
  std::string name;
  std::string text;
  std::string literal;
};

class JsonStringLiteral : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(JsonStringLiteral, EscapesOnlyWhatJsonRequires) {
  const std::string literal = json_string_literal(GetParam().text);
  EXPECT_EQ(literal, GetParam().literal);
  // Whatever it holds, the literal reads back as a JSON string.
  EXPECT_TRUE(nlohmann::json::parse(literal).is_string());
}

// The first rows must be escaped: quote, backslash and control characters. Then come characters
// that must stay as they are: DEL, solidus, a script end tag, non-ASCII, and U+2028 and U+2029.
// The last row shows each ill-formed byte becoming its own U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringLiteral,
    ::testing::Values(
        LiteralCase{"plain", "https://rooms.tamber.app", "\"https://rooms.tamber.app\""},
        LiteralCase{"empty", "", "\"\""},
        LiteralCase{"quote", "a\"b", "\"a\\\"b\""},
        LiteralCase{"backslash", "a\\b", "\"a\\\\b\""},
        LiteralCase{"short_controls", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        LiteralCase{"other_controls", std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        LiteralCase{"delete_stays", "\x7f", "\"\x7f\""},
        LiteralCase{"solidus_stays", "a/b", "\"a/b\""},
        LiteralCase{"script_end_tag_stays", "</script><script>alert(1)</script>",
                    "\"</script><script>alert(1)</script>\""},
        LiteralCase{"non_ascii_stays", "Друг · 友 😀", "\"Друг · 友 😀\""},
        LiteralCase{"line_separators_stay", "\u2028\u2029", "\"\u2028\u2029\""},
        LiteralCase{"ill_formed_utf8", "a\xff\xc3", "\"a\uFFFD\uFFFD\""}),
    [](const auto& info) { return info.param.name; });

// This is the condition expected from config::origin_forms, in their configured order. Changing
// those forms means changing this string.
constexpr std::string_view origin_test =
    "location.origin === \"http://tamber.localhost\" || location.origin === \"https://tamber.localhost\" || "
    "location.origin === \"tamber://localhost\"";

TEST(InitScript, MainWindowGetsNullPeer) {
  EXPECT_EQ(init_script("http://127.0.0.1:8080", std::nullopt),
            "if (" + std::string(origin_test) +
                ") { window.__TAMBER_API__ = \"http://127.0.0.1:8080\"; window.__TAMBER_PEER__ = null; }");
}

TEST(InitScript, WidgetGetsTheMemberIdAsAString) {
  EXPECT_EQ(init_script("https://rooms.tamber.app", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"),
            "if (" + std::string(origin_test) +
                ") { window.__TAMBER_API__ = \"https://rooms.tamber.app\"; "
                "window.__TAMBER_PEER__ = \"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\"; }");
}

// The quotes and the trailing backslash must appear escaped inside the peer literal, and the
// literal must close right before "; }". That way the semicolon and the end tag stay text and
// never become script.
TEST(InitScript, HostileIdStaysInsideItsLiteral) {
  const std::string script = init_script("https://x.test", "\"; alert(1); \"</script>\\");
  EXPECT_NE(script.find("window.__TAMBER_PEER__ = \"\\\"; alert(1); \\\"</script>\\\\\"; }"), std::string::npos)
      << script;
}

}  // namespace
}  // namespace tamber
