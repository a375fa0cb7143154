/*
 * Tests the bridge-message helpers: parsing with the token check, the shapes that are refused,
 * which committed addresses count as local, and fresh tokens embedded as literals in the user
 * script.
 */
#include "bridge_message.h"

#include <gtest/gtest.h>

namespace tamber::gtk {
namespace {

TEST(BridgeMessage, ReadsCommandArgsAndToken) {
  auto got = parse_bridge_message(R"({"token":"t0k","cmd":"set_pin","args":"{\"pinned\":true}"})",
                                  "t0k");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->command, "set_pin");
  EXPECT_EQ(got->args, nlohmann::json({{"pinned", true}}));
  EXPECT_TRUE(got->from_top_frame);
}

// Each case differs from the window token "t0k" by absence, value, length, a trailing space or
// type, yet all still parse; only from_top_frame is false.
TEST(BridgeMessage, WithoutTheWindowTokenIsNotFromTheTopFrame) {
  const char* cases[] = {
      R"({"cmd":"minimize","args":"{}"})",
      R"({"token":"other","cmd":"minimize","args":"{}"})",
      R"({"token":"t0","cmd":"minimize","args":"{}"})",
      R"({"token":"t0k ","cmd":"minimize","args":"{}"})",
      R"({"token":7,"cmd":"minimize","args":"{}"})",
  };
  for (const char* text : cases) {
    auto got = parse_bridge_message(text, "t0k");
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_FALSE(got->from_top_frame) << text;
  }
  // A window whose token could not be made trusts nothing.
  auto empty = parse_bridge_message(R"({"token":"","cmd":"minimize","args":"{}"})", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->from_top_frame);
}

// The args text "null" parses to a JSON null rather than failing; rejecting it is left to the
// command.
TEST(BridgeMessage, NonObjectArgsArePassedOnForTheCommandToJudge) {
  auto got = parse_bridge_message(R"({"token":"t","cmd":"set_pin","args":"null"})", "t");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->args.is_null());
}

// Covers empty text, non-object roots, a missing or non-string cmd, missing args, args given as an
// object instead of a string, and args text that is not JSON, all with the same error text.
TEST(BridgeMessage, RefusesShapesTheBridgeNeverSends) {
  const char* cases[] = {
      "", "[]", "\"x\"", R"({"args":"{}"})", R"({"cmd":5,"args":"{}"})",
      R"({"cmd":"minimize"})", R"({"cmd":"minimize","args":{}})",
      R"({"cmd":"minimize","args":"{not json"})",
  };
  for (const char* text : cases) {
    auto got = parse_bridge_message(text, "t");
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), "malformed bridge message") << text;
  }
}

TEST(CommandPageAddress, OnlyTheServedOriginWithTheTokenCounts) {
  struct Case {
    const char* committed;
    bool from_top_frame;
    const char* judged;
  };
  // Matching ignores case in scheme and host, and the address comes back unchanged, fragment and
  // all. Ports, extra host labels, a trailing dot and user info all fail.
  const Case cases[] = {
      {"tamber://localhost/index.html", true, "tamber://localhost/index.html"},
      {"tamber://localhost/", true, "tamber://localhost/"},
      {"TAMBER://LocalHost/index.html#join=x", true, "TAMBER://LocalHost/index.html#join=x"},
      // Without the token, or before anything was committed.
      {"tamber://localhost/index.html", false, ""},
      {"", true, ""},
      // The two private forms this backend never serves.
      {"http://tamber.localhost/", true, ""},
      {"https://tamber.localhost/index.html", true, ""},
      {"http://tamber.localhost:8080/", true, ""},
      // Near misses of the served form.
      {"tamber://tamber.localhost/", true, ""},
      {"tamber://localhost:80/", true, ""},
      {"tamber://localhost./", true, ""},
      {"tamber://evil@localhost.evil.test/", true, ""},
      {"http://127.0.0.1:8080/", true, ""},
      {"about:blank", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_page_address(c.committed, c.from_top_frame), c.judged)
        << c.committed << " " << c.from_top_frame;
    // Navigation admits exactly the addresses whose calls count as local.
    if (c.from_top_frame) EXPECT_EQ(on_served_origin(c.committed), *c.judged != '\0') << c.committed;
  }
  EXPECT_EQ(served_origin_pattern(), "tamber://localhost/*");
}

TEST(BridgeMessage, TokensAreFreshAndScriptEmbedsThemAsLiterals) {
  auto a = new_bridge_token();
  auto b = new_bridge_token();
  // 24 random bytes as two hex digits each give 48 characters.
  EXPECT_EQ(a.size(), 48u);
  EXPECT_NE(a, b);
  // The quote inside the token comes out escaped, so the script stays a single call with one
  // string argument.
  EXPECT_EQ(bridge_user_script("function (t) {}", "ab\"c"), R"((function (t) {})("ab\"c");)");
}

}  // namespace
}  // namespace tamber::gtk
