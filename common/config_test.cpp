/*
 * Checks the exact text of the configured page policy, that it has no script-src of its own, and,
 * when the build supplies the stylesheet path, that the colour constants match the sheet.
 */
#include "config.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tamber {
namespace {

TEST(PagePolicy, ListsTheDirectivesInOrderWithTheDefaultBaseInConnectSrc) {
  const std::string expected =
      "default-src 'self'; "
      "connect-src tamber-ipc://localhost http://ipc.localhost https://ipc.localhost " +
      std::string(config::default_api_base) +
      " http://127.0.0.1:*; "
      "img-src 'self' data:; style-src 'self'; object-src 'none'; base-uri 'none'; "
      "frame-src 'none'; form-action 'none'";
  EXPECT_EQ(config::page_policy(), expected);
}

TEST(PagePolicy, HasNoScriptSrcOfItsOwn) {
  EXPECT_EQ(config::page_policy().find("script-src"), std::string_view::npos);
}

#ifdef TAMBER_STYLE_CSS
// The colours live twice, in the sheet and here; this keeps them one.
TEST(PageBackground, IsThePageSheetsBackgroundColour) {
  std::ifstream sheet(TAMBER_STYLE_CSS);
  ASSERT_TRUE(sheet) << TAMBER_STYLE_CSS;
  std::stringstream text;
  text << sheet.rdbuf();
  const struct {
    const char* name;
    config::Rgb colour;
  } colours[] = {{"--bg", config::page_background}, {"--ink", config::page_ink}};
  for (const auto& c : colours) {
    char declared[32];
    // Builds the exact declaration the sheet must hold. page_background {0x15, 0x17, 0x14} gives
    // "--bg: #151714;", in lowercase hex with one space, so any other spelling in the sheet fails.
    std::snprintf(declared, sizeof declared, "%s: #%02x%02x%02x;", c.name, c.colour.red, c.colour.green,
                  c.colour.blue);
    EXPECT_NE(text.str().find(declared), std::string::npos) << declared;
  }
}
#endif

}  // namespace
}  // namespace tamber
